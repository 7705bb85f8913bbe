// --check, through the real executable in sessions of their own: each
// brings a home, a bus and a keyring that the test may break.
#include "check/diagnostics.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <future>
#include <chrono>
#include <map>
#include <sstream>

#include <gtest/gtest.h>

#include "base/native_build.h"
#include "base/origins.h"
#include "storage/vault_store.h"
#include "testing/keyring.h"
#include "testing/process.h"
#include "testing/running_process.h"
#include "testing/test_session.h"

namespace vireko::testing {
namespace {
namespace fs = std::filesystem;

const std::string identifier(32, 'a');
const std::string manifestName = "app.vireko.secure_storage.json";

// Every file under `root` with its content.
std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    files[entry.path().string()] =
        entry.is_regular_file() ? readWholeText(entry.path()) : std::string("<not a file>");
  }
  return files;
}

std::size_t count(const std::string& text, std::string_view part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

class Check : public ::testing::Test {
 public:
 protected:
  void SetUp() override {
    REQUIRE_PRIVATE_SESSION();
    session.emplace();
    ASSERT_EQ(run({"--install", identifier}).exitStatus, 0);
  }

  ProcessResult run(std::vector<std::string> arguments) const {
    arguments.insert(arguments.begin(), hostExecutable().string());
    return session->run(arguments);
  }
  fs::path chromeManifest() const {
    return session->home() / ".config/google-chrome/NativeMessagingHosts" / manifestName;
  }

  // Runs --check and returns its output after checking the form every
  // report has: one "ok:" or "problem:" line per finding, then a summary.
  std::string check(int expectedStatus) {
    const auto result = run({"--check"});
    EXPECT_EQ(result.exitStatus, expectedStatus) << result.out;
    EXPECT_EQ(result.err, "");
    std::istringstream lines(result.out);
    std::vector<std::string> all;
    for (std::string line; std::getline(lines, line);) all.push_back(line);
    EXPECT_GE(all.size(), 2u);
    for (std::size_t i = 0; i + 1 < all.size(); ++i) {
      EXPECT_TRUE(all[i].starts_with("ok: ") || all[i].starts_with("problem: ")) << all[i];
    }
    if (!all.empty()) {
      EXPECT_TRUE(all.back().starts_with("summary: ")) << all.back();
    }
    return result.out;
  }

  std::optional<IsolatedSession> session;
};

TEST_F(Check, AfterInstallNothingIsWrongAndNothingChanges) {
  session->storeItem(std::string(liveService), extensionOrigin(identifier) + "|v1");
  session->storeItem(std::string(liveService), extensionOrigin(identifier) + "|v2");
  const auto before = snapshot(session->home() / ".local/share/VirekoSecureStorage");
  const auto configBefore = snapshot(session->home() / ".config");

  const std::string out = check(0);
  EXPECT_EQ(count(out, "problem: "), 0u) << out;
  EXPECT_NE(out.find("ok: Chrome: the host manifest points at the installed program and lists "
                     "the same 1 extension."),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("ok: The allowed-extensions file lists 1 extension."), std::string::npos);
  EXPECT_NE(out.find("ok: The installed program is version 0.3.8"), std::string::npos) << out;
  EXPECT_NE(out.find("ok: The Secret Service is provided by " + session->providerProgram()),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("ok: The keyring holds 2 saved vaults of Vireko Secure Storage."),
            std::string::npos)
      << out;
  EXPECT_TRUE(out.ends_with("summary: the extension can use the installed host in Chrome.\n"))
      << out;
  // The items' content never shows.
  EXPECT_EQ(out.find("locked\":"), std::string::npos);

  EXPECT_EQ(snapshot(session->home() / ".local/share/VirekoSecureStorage"), before);
  EXPECT_EQ(snapshot(session->home() / ".config"), configBefore);
  EXPECT_EQ(session->countItems(std::string(liveService)), 2u);
}

// Each way the extension can lose the host, one at a time: the report
// names it, and the exit status says the extension cannot use the host.
TEST_F(Check, ChromeManifestDeleted) {
  fs::remove(chromeManifest());
  const std::string out = check(1);
  EXPECT_NE(out.find("problem: Chrome: no host manifest at \"" + chromeManifest().string() +
                     "\". Run VirekoSecureStorage --install."),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("summary: 1 problem keeps the extension from using the installed host"),
            std::string::npos)
      << out;
}

TEST_F(Check, ChromeManifestPointsElsewhere) {
  std::string manifest = readWholeText(chromeManifest());
  const std::string installed =
      (session->home() / ".local/share/VirekoSecureStorage/VirekoSecureStorage").string();
  manifest.replace(manifest.find(installed), installed.size(), "/opt/old/VirekoSecureStorage");
  writeFile(chromeManifest(), manifest);
  const std::string out = check(1);
  EXPECT_NE(out.find("problem: Chrome: the host manifest points at "
                     "\"/opt/old/VirekoSecureStorage\", not at the installed program"),
            std::string::npos)
      << out;
}

TEST_F(Check, ChromeManifestListsOtherExtensions) {
  std::string manifest = readWholeText(chromeManifest());
  manifest.replace(manifest.find(identifier), identifier.size(), std::string(32, 'b'));
  writeFile(chromeManifest(), manifest);
  const std::string out = check(1);
  EXPECT_NE(out.find("problem: Chrome: the host manifest lists other extensions than the "
                     "allowed-extensions file."),
            std::string::npos)
      << out;
}

TEST_F(Check, KeyringDaemonStopped) {
  session->stopKeyring();
  const std::string out = check(1);
  EXPECT_NE(out.find("problem: No Secret Service is running"), std::string::npos) << out;
  // Looking did not start one (the bus could start gnome-keyring on demand).
  const auto owner =
      session->run({"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus",
                    "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner",
                    "string:org.freedesktop.secrets"});
  EXPECT_NE(owner.out.find("boolean false"), std::string::npos) << owner.out;
}

// Locked, the keyring is looked at, never searched: a search would make
// KeePassXC show its unlock dialog. Each provider's own advice.
TEST_F(Check, KeyringLocked) {
  session->lockKeyring();
  const std::string out = check(1);
  const std::map<std::string, std::string> advice = {
      {"gnome-keyring", "problem: The default keyring is locked. Unlock it in your keyring manager"},
      {"keepassxc", "problem: The KeePassXC database that serves the Secret Service is locked. "
                    "Unlock it in KeePassXC"},
      {"kwallet", "problem: The KWallet wallet that serves the Secret Service is closed. Open it"},
  };
  EXPECT_NE(out.find(advice.at(session->provider())), std::string::npos) << out;
  EXPECT_EQ(out.find("saved vault"), std::string::npos) << out;
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(session->unlockDialog(), "") << "--check made the keyring ask for its password";
}

TEST_F(Check, NoInstallation) {
  // Chrome has run, so its folder stays when the installation goes.
  writeFile(session->home() / ".config/google-chrome/Local State", "{}");
  ASSERT_EQ(run({"--uninstall"}).exitStatus, 0);
  const std::string out = check(1);
  EXPECT_NE(out.find("problem: The host is not installed"), std::string::npos) << out;
  EXPECT_NE(out.find("problem: No allowed-extensions file"), std::string::npos) << out;
  EXPECT_NE(out.find("problem: Chrome: no host manifest"), std::string::npos) << out;
}

TEST_F(Check, DamagedInstallation) {
  const fs::path directory = session->home() / ".local/share/VirekoSecureStorage";
  fs::permissions(directory / "VirekoSecureStorage", fs::perms::owner_read);
  writeFile(directory / "allowed-origins.json", "[\"chrome-extension://x/\"]");
  const std::string out = check(1);
  EXPECT_NE(out.find("has mode 0400, not 0700."), std::string::npos) << out;
  EXPECT_NE(out.find("is not a valid list of extension origins. Delete it"), std::string::npos)
      << out;
}

// Sandboxed browsers are reported, but a working Chrome still serves the
// extension. A Flatpak browser is usable once the installer has put a copy
// in its folder; a Snap browser never is.
TEST_F(Check, FlatpakAndSnapBrowsersAreReported) {
  fs::create_directories(session->home() / ".var/app/com.brave.Browser/config");
  fs::create_directories(session->home() / "snap/chromium/common");
  std::string out = check(0);
  EXPECT_NE(out.find("problem: Brave installed as Flatpak (com.brave.Browser): its sandbox cannot "
                     "start the host outside it, and no copy is installed in its own folder"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("problem: Chromium installed as Snap (chromium) reads its own folder"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("summary: the extension can use the installed host in Chrome. 2 problems "
                     "above do not stop it."),
            std::string::npos)
      << out;

  ASSERT_EQ(run({"--install", identifier}).exitStatus, 0);
  out = check(0);
  EXPECT_NE(out.find("ok: Brave installed as Flatpak (com.brave.Browser): the host manifest "
                     "points at the installed program and lists the same 1 extension."),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("summary: the extension can use the installed host in Chrome, Brave "
                     "(Flatpak). 1 problem above does not stop it."),
            std::string::npos)
      << out;

  // A copy left at an older version is found out.
  const fs::path copy =
      session->home() / ".var/app/com.brave.Browser/data/VirekoSecureStorage/VirekoSecureStorage";
  std::ofstream(copy, std::ios::app) << "older";
  out = check(0);
  EXPECT_NE(out.find("is not the same as the installed program."), std::string::npos) << out;
}

// An administrator's policy that blocks every host, in Chrome's managed
// policy folder: --check names the policy and its file, and the extension
// cannot use the host in Chrome. The folder is a throw-away one, mounted
// over /etc/opt in a mount namespace of the check's own.
TEST_F(Check, ABlockingPolicyIsNamedWithItsFile) {
  if (::geteuid() != 0) GTEST_SKIP() << "a mount namespace of its own needs root";
  TemporaryDirectory etcOpt;
  const fs::path policy = etcOpt.path() / "chrome/policies/managed/no-hosts.json";
  fs::create_directories(policy.parent_path());
  writeFile(policy, R"({"NativeMessagingBlocklist": ["*"]})");
  const auto result = session->run(
      {"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh", "-c",
       "mount --bind \"$1\" /etc/opt && exec \"$2\" --check", "sh", etcOpt.path().string(),
       hostExecutable().string()});
  EXPECT_EQ(result.exitStatus, 1) << result.out << result.err;
  EXPECT_NE(result.out.find("problem: Chrome may not start the host: NativeMessagingBlocklist "
                            "in \"/etc/opt/chrome/policies/managed/no-hosts.json\" blocks it."),
            std::string::npos)
      << result.out;
  EXPECT_NE(result.out.find("summary: 1 problem keeps the extension from using the installed "
                            "host"),
            std::string::npos)
      << result.out;
}

// Other browsers whose folders exist get their own line each.
TEST_F(Check, EveryBrowserWithAFolderIsChecked) {
  fs::create_directories(session->home() / ".config/BraveSoftware/Brave-Browser");
  fs::create_directories(session->home() / ".config/vivaldi");
  ASSERT_EQ(run({"--install", identifier}).exitStatus, 0);
  fs::create_directories(session->home() / ".config/chromium");
  const std::string out = check(1);
  EXPECT_NE(out.find("ok: Brave: the host manifest points at the installed program"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("ok: Vivaldi: the host manifest points at the installed program"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("problem: Chromium: no host manifest"), std::string::npos) << out;
}

// A process that has gone, or that has ended and only waits to be reaped.
bool ended(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return true;
  const auto state = text.rfind(')');
  return state != std::string::npos && text.size() > state + 2 && text[state + 2] == 'Z';
}

// Programs at the installed path that never finish answering --version as
// they should. Each gets a home of its own on the session's bus, so all run
// at once. --check reports within 10 seconds, and when it returns nothing
// the program started is still running, its children included.
TEST_F(Check, AnInstalledProgramThatDoesNotAnswerCannotHoldItUp) {
  const std::string versionLine = "VirekoSecureStorage " + std::string(NativeBuild::version);
  struct Case {
    const char* name;
    std::string script;    // after the line that records the shell's pid
    bool answers = false;  // its answer counts: it printed the line and ended
  };
  const Case cases[] = {
      {"sleeps", "exec sleep 60"},
      {"prints the version, then sleeps", "echo '" + versionLine + "'; exec sleep 60"},
      {"closes its output, then sleeps", "exec >&-; exec sleep 60"},
      {"prints 300 bytes, then sleeps", "printf '%0300d' 0; exec sleep 60"},
      {"prints the version and closes its output, then sleeps",
       "echo '" + versionLine + "'; exec >&-; exec sleep 60"},
      {"writes without end", "exec yes"},
      {"leaves a child behind that holds its output",
       "sleep 60 & echo $! >> \"$PIDS\"; echo '" + versionLine + "'", true},
  };
  // Every program is written before any run starts: a run's process must
  // not inherit a descriptor that still writes another's program, which
  // could then not be executed.
  std::vector<std::unique_ptr<TemporaryDirectory>> homes;
  for (const auto& c : cases) {
    const fs::path home = homes.emplace_back(std::make_unique<TemporaryDirectory>())->path();
    const fs::path program = home / ".local/share/VirekoSecureStorage/VirekoSecureStorage";
    fs::create_directories(program.parent_path());
    writeFile(program, "#!/bin/sh\necho $$ >> \"$PIDS\"\n" + c.script + "\n");
    fs::permissions(program, fs::perms::owner_all);
  }
  std::vector<std::future<ProcessResult>> runs;
  for (const auto& home : homes) {
    ProcessOptions options;
    options.arguments = {hostExecutable().string(), "--check"};
    options.environment = session->environment();
    options.environment["HOME"] = home->path().string();
    options.environment["XDG_CONFIG_HOME"] = (home->path() / ".config").string();
    options.environment["PIDS"] = (home->path() / "pids").string();
    options.timeout = std::chrono::seconds(10);
    runs.push_back(
        std::async(std::launch::async, [options] { return vireko::testing::run(options); }));
  }
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    const ProcessResult result = runs[i].get();
    EXPECT_FALSE(result.timedOut);
    EXPECT_NE(result.out.find(cases[i].answers
                                  ? "ok: The installed program is version " +
                                        std::string(NativeBuild::version) + ", as this program is."
                                  : "problem: Could not tell the installed program's version."),
              std::string::npos)
        << result.out;
    EXPECT_NE(result.out.find("summary: "), std::string::npos) << result.out;

    std::ifstream pids(homes[i]->path() / "pids");
    std::size_t started = 0;
    for (pid_t pid; pids >> pid; ++started) {
      EXPECT_TRUE(eventually([&] { return ended(pid); }, std::chrono::seconds(5))) << pid;
      if (!ended(pid)) ::kill(pid, SIGKILL);
    }
    EXPECT_EQ(started, cases[i].answers ? 2u : 1u);
  }
}

// The installed program is compared with this one a block at a time: a
// huge file there costs no memory to speak of.
TEST_F(Check, AHugeFileAtTheInstalledPathIsNotReadWhole) {
  const fs::path program = session->home() / ".local/share/VirekoSecureStorage/VirekoSecureStorage";
  fs::remove(program);
  { std::ofstream file(program); }
  fs::resize_file(program, std::uintmax_t(1) << 30);  // sparse: no disk space taken
  fs::permissions(program, fs::perms::owner_all);

  // Started through env, which hands its process over to the program, so
  // the peak memory measured is the program's own.
  std::vector<std::string> arguments = {"/usr/bin/env"};
  for (const auto& [name, value] : session->environment()) {
    if (!value) arguments.insert(arguments.begin() + 1, {"-u", name});
  }
  for (const auto& [name, value] : session->environment()) {
    if (value) arguments.push_back(name + "=" + *value);
  }
  arguments.push_back(hostExecutable().string());
  arguments.push_back("--check");
  RunningProcess check(arguments);
  const double peakMegabytes = check.finish();
  EXPECT_GT(peakMegabytes, 0);
  EXPECT_LT(peakMegabytes, 50);
}

}  // namespace
}  // namespace vireko::testing
