// Removal: in process for the files, and through "--uninstall" in sessions
// of their own for everything that reaches the keyring.
#include <cstddef>
#include <filesystem>
#include <map>
#include <string>
#include <tuple>
#include <memory>

#include <gtest/gtest.h>

#include "base/failure.h"
#include "base/origins.h"
#include "install/installer.h"
#include "storage/vault_store.h"
#include "testing/keyring.h"
#include "testing/process.h"
#include "testing/test_session.h"

namespace vireko::testing {
namespace {
namespace fs = std::filesystem;

const std::string identifierA(32, 'a');
const std::string identifierB(32, 'b');
const std::string manifestName = "app.vireko.secure_storage.json";

TEST(Removal, NothingInstalledIsNotAnError) {
  TemporaryDirectory home;
  NativeHost::remove(home.path(), false);
  NativeHost::remove(home.path(), false);
  EXPECT_TRUE(fs::is_empty(home.path()));
}

// Removal takes away the manifests, the install directory and the folders
// the installer made that are left empty; a browser's own folders, folders
// that were there before and folders holding anything else stay.
TEST(Removal, DeletesWhatTheInstallerMadeAndNothingElse) {
  TemporaryDirectory home;
  const fs::path chrome = home.path() / ".config/google-chrome/NativeMessagingHosts";
  const fs::path brave = home.path() / ".config/BraveSoftware/Brave-Browser/NativeMessagingHosts";
  const fs::path vivaldi = home.path() / ".config/vivaldi/NativeMessagingHosts";
  fs::create_directories(brave.parent_path());
  fs::create_directories(vivaldi);
  const fs::path documents = home.path() / "Documents";
  fs::create_directories(documents);
  NativeHost::install(identifierA, home.path());
  ASSERT_TRUE(fs::exists(brave / manifestName));
  writeFile(chrome / "another.host.json", "{}");
  const fs::path installDirectory = home.path() / ".local/share/VirekoSecureStorage";
  writeFile(installDirectory / "note", "anything else in it");
  // A record that names a folder no installation makes does not make
  // removal take it.
  const fs::path record = installDirectory / "created-folders.json";
  auto folders = nlohmann::json::parse(readWholeText(record));
  folders.push_back(documents.string());
  writeFile(record, folders.dump());

  NativeHost::remove(home.path(), false);
  EXPECT_FALSE(fs::exists(home.path() / ".local"));
  EXPECT_FALSE(fs::exists(chrome / manifestName));
  EXPECT_TRUE(fs::exists(chrome / "another.host.json"));
  EXPECT_FALSE(fs::exists(brave));
  EXPECT_TRUE(fs::is_directory(brave.parent_path()));
  EXPECT_FALSE(fs::exists(vivaldi / manifestName));
  EXPECT_TRUE(fs::is_directory(vivaldi));
  EXPECT_TRUE(fs::is_directory(documents));
}

const std::string keptLine = "Vireko Secure Storage was removed. Saved accounts were kept.\n";
const std::string purgedLine = "Vireko Secure Storage and all saved accounts were removed.\n";
const std::string failedLine = "Could not remove Vireko Secure Storage.\n";
const std::string recycleBinLine =
    "KeePassXC keeps the deleted accounts, with their keys, in its database's Recycle Bin until "
    "you empty it there.\n";

std::size_t count(const std::string& text, std::string_view part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// What a purge prints on the session's provider: KeePassXC keeps what is
// deleted through the Secret Service in its Recycle Bin, and the user is
// told so.
std::string purgedLines(const IsolatedSession& session) {
  return session.provider() == "keepassxc" ? purgedLine + recycleBinLine : purgedLine;
}

class UninstallCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_PRIVATE_SESSION();
    session.emplace();
    ASSERT_EQ(run({"--install", identifierA}).exitStatus, 0);
    ASSERT_EQ(run({"--install", identifierB}).exitStatus, 0);
  }

  ProcessResult run(std::vector<std::string> arguments) const {
    arguments.insert(arguments.begin(), hostExecutable().string());
    return session->run(arguments);
  }
  fs::path installDirectory() const { return session->home() / ".local/share/VirekoSecureStorage"; }
  fs::path hosts() const { return session->home() / ".config/google-chrome/NativeMessagingHosts"; }
  bool installed() const {
    return fs::exists(installDirectory() / "VirekoSecureStorage") &&
           fs::exists(installDirectory() / std::string(allowedOriginsFileName)) &&
           fs::exists(hosts() / manifestName);
  }

  std::optional<IsolatedSession> session;
};

TEST_F(UninstallCommand, KeepsTheAccountsWithoutAskingTheKeyring) {
  session->storeItem(std::string(liveService), extensionOrigin(identifierA) + "|v1");
  // No Secret Service reachable at all: removal without the accounts never
  // notices.
  ProcessOptions options;
  options.arguments = {hostExecutable().string(), "--uninstall"};
  options.environment = session->environment();
  options.environment["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=/nonexistent/bus";
  const auto result = vireko::testing::run(options);
  EXPECT_EQ(result.exitStatus, 0);
  EXPECT_EQ(result.out, keptLine);
  EXPECT_EQ(result.err, "");
  EXPECT_FALSE(fs::exists(installDirectory()));
  EXPECT_FALSE(fs::exists(hosts() / manifestName));
  EXPECT_FALSE(fs::exists(hosts()));  // the installer made it
  EXPECT_EQ(session->countItems(std::string(liveService)), 1u);
}

TEST_F(UninstallCommand, PurgeDeletesTheItemsOfEveryOriginAndNoOtherService) {
  const std::string otherService = "app.vireko.secure-storage.test.kept";
  session->storeItem(std::string(liveService), extensionOrigin(identifierA) + "|v1");
  session->storeItem(std::string(liveService), extensionOrigin(identifierB) + "|v2");
  session->storeItem(otherService, extensionOrigin(identifierA) + "|v1");

  const auto result = run({"--uninstall", "--purge"});
  EXPECT_EQ(result.exitStatus, 0);
  EXPECT_EQ(result.out, purgedLines(*session));
  EXPECT_EQ(result.err, "");
  EXPECT_FALSE(fs::exists(installDirectory()));
  EXPECT_FALSE(fs::exists(hosts() / manifestName));
  EXPECT_EQ(session->countItems(std::string(liveService)), 0u);
  EXPECT_EQ(session->countItems(otherService), 1u);

  // Once more with nothing left: still a success.
  EXPECT_EQ(run({"--purge", "--uninstall"}).out, purgedLines(*session));

  if (session->provider() != "keepassxc") return;
  // What the line says: the deleted items are in the database's Recycle
  // Bin, where the Secret Service no longer shows them.
  session->stopKeyring();
  const auto listed =
      session->run({"keepassxc-cli", "ls", "--recursive", "--flatten",
                    (session->home() / ".keyring-provider/keepassxc/session.kdbx").string()},
                   std::string(session->keyringPassword()) + "\n");
  EXPECT_EQ(count(listed.out, "Recycle Bin/Vireko Secure Storage vault"), 2u)
      << listed.out << listed.err;
}

// The browser passes the origin first; whatever follows it is not ours to
// act on, so a launch like this one is a messaging session like any other.
TEST_F(UninstallCommand, AfterTheOriginIsIgnored) {
  session->storeItem(std::string(liveService), extensionOrigin(identifierA) + "|v1");
  const auto result = session->run({(installDirectory() / "VirekoSecureStorage").string(),
                                    extensionOrigin(identifierA), "--uninstall", "--purge"},
                                   frameMessage({{"type", "status"}}));
  EXPECT_EQ(result.exitStatus, 0);
  EXPECT_EQ(result.err, "");
  const auto replies = unframe(result.out);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(replies[0])["result"]["platform"], "Linux");
  EXPECT_TRUE(installed());
  EXPECT_EQ(session->countItems(std::string(liveService)), 1u);
}

TEST_F(UninstallCommand, PurgeThatTheKeyringRefusesLeavesEveryFile) {
  session->storeItem(std::string(liveService), extensionOrigin(identifierA) + "|v1");
  session->lockKeyring();
  // Without a display GNOME Keyring refuses to unlock at once; KeePassXC and
  // KWallet always have their window, and the user cancels their dialog.
  BackgroundProcess purge({hostExecutable().string(), "--uninstall", "--purge"},
                          session->environment());
  if (session->provider() != "gnome-keyring") {
    std::string dialog;
    ASSERT_TRUE(eventually([&] { return !(dialog = session->unlockDialog()).empty(); }));
    session->runOnKeyringDisplay({"xdotool", "windowfocus", "--sync", dialog, "key", "Escape"});
  }
  const auto locked = purge.wait(std::chrono::seconds(30));
  EXPECT_EQ(locked.exitStatus, 1);
  EXPECT_EQ(locked.out, "");
  EXPECT_EQ(locked.err, failedLine);
  EXPECT_TRUE(installed());

  ProcessOptions options;
  options.arguments = {hostExecutable().string(), "--uninstall", "--purge"};
  options.environment = session->environment();
  options.environment["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=/nonexistent/bus";
  const auto noService = vireko::testing::run(options);
  EXPECT_EQ(noService.exitStatus, 1);
  EXPECT_EQ(noService.err, failedLine);
  EXPECT_TRUE(installed());
}

// Removal with the accounts also takes away the vaults' lock folder, where
// it is: in the runtime folder, or without one (as under su -) in the
// cache folder.
TEST_F(UninstallCommand, PurgeRemovesTheLockFolder) {
  const std::string runtime = *session->environment().at("XDG_RUNTIME_DIR");
  for (const bool withRuntime : {true, false}) {
    SCOPED_TRACE(withRuntime ? "runtime folder" : "no runtime folder");
    ASSERT_EQ(run({"--install", identifierA}).exitStatus, 0);
    ProcessOptions options;
    options.environment = session->environment();
    if (!withRuntime) options.environment["XDG_RUNTIME_DIR"] = std::nullopt;
    // A delete takes the vault's lock.
    options.arguments = {(installDirectory() / "VirekoSecureStorage").string(),
                         extensionOrigin(identifierA)};
    options.input = frameMessage({{"type", "delete"}, {"id", newUuid()}});
    ASSERT_EQ(vireko::testing::run(options).exitStatus, 0);
    const fs::path folder = withRuntime ? fs::path(runtime) / "vireko-secure-storage"
                                        : session->home() / ".cache/vireko-secure-storage-locks";
    ASSERT_TRUE(fs::is_directory(folder));

    options.arguments = {hostExecutable().string(), "--uninstall", "--purge"};
    options.input.clear();
    const auto result = vireko::testing::run(options);
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    EXPECT_FALSE(fs::exists(folder));
  }
}

// Everything under `folder`: each path below it, with a file's content.
std::map<std::string, std::string> tree(const fs::path& folder) {
  std::map<std::string, std::string> found;
  if (!fs::exists(folder)) return found;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(folder)) {
    found[fs::relative(entry.path(), folder).string()] =
        entry.is_regular_file() ? readWholeText(entry.path()) : "(folder)";
  }
  return found;
}

// Three browsers installed as Flatpak and two outside a sandbox: installing
// reaches all five and says so, and removal with the accounts leaves their
// folders as they were, the browsers' own files included.
TEST_F(UninstallCommand, PurgeLeavesEveryBrowsersFolderAsItWas) {
  ASSERT_EQ(run({"--uninstall"}).exitStatus, 0);
  const fs::path home = session->home();
  const std::pair<const char*, const char*> flatpaks[] = {
      {"com.google.Chrome", "google-chrome"},
      {"org.chromium.Chromium", "chromium"},
      {"com.brave.Browser", "BraveSoftware/Brave-Browser"}};
  for (const auto& [app, browser] : flatpaks) {
    fs::create_directories(home / ".var/app" / app / "config" / browser);
    writeFile(home / ".var/app" / app / "config" / browser / "Local State", app);
  }
  for (const char* browser : {"google-chrome", "chromium"}) {
    fs::create_directories(home / ".config" / browser);
    writeFile(home / ".config" / browser / "Local State", browser);
  }
  const auto before = std::make_tuple(tree(home / ".var"), tree(home / ".config/google-chrome"),
                                      tree(home / ".config/chromium"));

  const ProcessResult installed = run({"--install", identifierA});
  EXPECT_EQ(installed.exitStatus, 0) << installed.err;
  EXPECT_EQ(installed.out,
            "Vireko Secure Storage installed. Return to the extension and choose Use installed "
            "system storage.\nInstalled for Chrome, Chromium, Chrome (Flatpak), Chromium (Flatpak) "
            "and Brave (Flatpak).\n");
  ASSERT_NE(tree(home / ".var"), std::get<0>(before));

  const ProcessResult purged = run({"--uninstall", "--purge"});
  EXPECT_EQ(purged.exitStatus, 0) << purged.err;
  EXPECT_EQ(std::make_tuple(tree(home / ".var"), tree(home / ".config/google-chrome"),
                            tree(home / ".config/chromium")),
            before);
  EXPECT_FALSE(fs::exists(home / ".local/share/VirekoSecureStorage"));
}

// Removals at once, each deleting every item of the live service: an item
// another removal deleted since this one searched counts as deleted, so
// every one of them succeeds.
TEST_F(UninstallCommand, ConcurrentPurgesAllSucceed) {
  if (session->provider() == "keepassxc") {
    GTEST_SKIP() << "KeePassXC 2.7.4 itself crashes (SIGSEGV) when several clients it must "
                    "ask its user about delete at once";
  }
  ASSERT_EQ(run({"--uninstall"}).exitStatus, 0);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    for (int i = 0; i < 30; ++i) {
      session->storeItem(std::string(liveService),
                         extensionOrigin(identifierA) + "|" + std::to_string(round * 100 + i));
    }
    std::vector<std::unique_ptr<BackgroundProcess>> purges;
    for (int i = 0; i < 4; ++i) {
      purges.push_back(std::make_unique<BackgroundProcess>(
          std::vector<std::string>{hostExecutable().string(), "--uninstall", "--purge"},
          session->environment()));
    }
    for (auto& purge : purges) {
      const auto result = purge->wait();
      EXPECT_EQ(result.exitStatus, 0) << result.err;
    }
    EXPECT_EQ(session->countItems(std::string(liveService)), 0u);
  }
}

}  // namespace
}  // namespace vireko::testing
