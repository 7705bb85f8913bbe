// The installer window as a user meets it: the program opened from its
// application folder on a display of its own, read through the
// accessibility bus and answered with the mouse and keyboard.
#include <unistd.h>

#include <filesystem>
#include <optional>

#include <gtest/gtest.h>

#include "base/native_build.h"
#include "base/origins.h"
#include "storage/vault_store.h"
#include "testing/build_paths.h"
#include "testing/keyring.h"
#include "testing/process.h"
#include "testing/test_screen.h"
#include "testing/test_session.h"

namespace vireko::testing {
namespace {
namespace fs = std::filesystem;

const std::string application = fs::path(VIREKO_APP_DIRECTORY) / "VirekoSecureStorage";
const std::string identifierA(32, 'a');
const std::string identifierB(32, 'b');
const std::string mainInformation =
    "Install or update protected storage for Vireko in Chrome. Existing accounts stay saved.\n\n"
    "After installation, return to the extension and choose Use installed system storage."
    "\n\nDevelopment build: copy the extension ID from Security settings.";
const std::string failureText =
    "Close active Vireko windows and try again. For a development build, check the extension ID. "
    "Your phone accounts are unchanged.";

std::vector<std::string> labels(const Dialog& dialog) {
  std::vector<std::string> result;
  for (const auto& b : dialog.buttons) result.push_back(b.label);
  return result;
}

std::vector<std::string> defaults(const Dialog& dialog) {
  std::vector<std::string> result;
  for (const auto& b : dialog.buttons) {
    if (b.isDefault) result.push_back(b.label);
  }
  return result;
}

class InstallerWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_PRIVATE_SESSION();
    if (!NativeBuild::extensionID.empty()) GTEST_SKIP() << "the window of a development build";
    session.emplace(SessionOptions{.display = true});
  }

  fs::path installDirectory() const { return session->home() / ".local/share/VirekoSecureStorage"; }
  fs::path hostsDirectory() const {
    return session->home() / ".config/google-chrome/NativeMessagingHosts";
  }
  fs::path manifest() const { return hostsDirectory() / "app.vireko.secure_storage.json"; }

  // The main alert of a newly opened application.
  Dialog openMainAlert() {
    program.emplace(std::vector<std::string>{application}, session->environment());
    screen.emplace(*session, program->pid());
    auto main = screen->waitForDialog("Vireko Secure Storage");
    if (!main) throw std::runtime_error("the main alert did not appear");
    return *main;
  }

  // Presses `label` in `dialog`, then waits for the dialog with `message`.
  Dialog press(const Dialog& dialog, const std::string& label, const std::string& message) {
    const DialogButton* button = dialog.button(label);
    if (button == nullptr) throw std::runtime_error("no button " + label);
    screen->click(button->area);
    auto next = screen->waitForDialog(message);
    if (!next) throw std::runtime_error("no dialog \"" + message + "\" after " + label);
    return *next;
  }

  // Presses `label` and expects the program to end with status 0 and no
  // further dialog.
  void pressToEnd(const Dialog& dialog, const std::string& label) {
    screen->click(dialog.button(label)->area);
    const auto result = program->wait();
    EXPECT_FALSE(result.timedOut) << "a further dialog stayed open";
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(toolkitComplaints(result.err), "") << result.err;
  }

  std::optional<IsolatedSession> session;
  std::optional<BackgroundProcess> program;
  std::optional<Screen> screen;
};

TEST_F(InstallerWindowTest, MainAlertAndCancel) {
  const Dialog main = openMainAlert();
  // As the window opens, with the keyboard on it: the default button has
  // the focus, so the empty field shows its placeholder (GTK hides it in
  // a focused field).
  screen->screenshot(main, "main-alert");
  ASSERT_TRUE(main.button("Install"));
  EXPECT_TRUE(main.button("Install")->focused);

  EXPECT_EQ(main.information, mainInformation);
  // The default action sits at the right, the way out at the left.
  EXPECT_EQ(labels(main), (std::vector<std::string>{"Cancel", "Remove\u2026", "Install"}));
  EXPECT_EQ(defaults(main), std::vector<std::string>{"Install"});
  ASSERT_TRUE(main.field);
  EXPECT_EQ(main.field->placeholder, "Development extension ID");
  EXPECT_EQ(main.field->text, "");
  EXPECT_FALSE(main.field->focused);
  EXPECT_EQ(main.field->area.width, 360);
  EXPECT_EQ(main.field->area.height, 28);
  EXPECT_EQ(main.windowsShowing, 1u);

  pressToEnd(main, "Cancel");
  EXPECT_FALSE(fs::exists(installDirectory()));
  EXPECT_FALSE(fs::exists(hostsDirectory()));
}

// The system installation's program (the Debian package's), opened as its
// desktop entry opens it: the same window, saying that the host is
// installed for every user. The program sees /usr/lib through an overlay in
// a mount namespace of its own, so the machine's own is left untouched.
TEST_F(InstallerWindowTest, TheSystemInstallationsWindowSaysItServesEveryone) {
  if (::geteuid() != 0) GTEST_SKIP() << "a mount namespace of its own needs root";
  TemporaryDirectory overlay;
  const fs::path folder = overlay.path() / "upper/vireko-secure-storage";
  fs::create_directories(folder);
  fs::create_directories(overlay.path() / "work");
  fs::copy_file(application, folder / "VirekoSecureStorage");
  fs::permissions(folder / "VirekoSecureStorage", fs::perms(0755));
  // unshare and sh each make way for the next program: the process is the
  // program's.
  program.emplace(
      std::vector<std::string>{
          "/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh", "-c",
          "mount -t overlay overlay -o \"lowerdir=/usr/lib,upperdir=$1/upper,workdir=$1/work\" "
          "/usr/lib && exec /usr/lib/vireko-secure-storage/VirekoSecureStorage",
          "sh", overlay.path().string()},
      session->environment());
  screen.emplace(*session, program->pid());
  const auto main = screen->waitForDialog("Vireko Secure Storage");
  ASSERT_TRUE(main) << "no main alert";
  std::string expected = mainInformation;
  expected.insert(expected.find("\n\nDevelopment build"),
                  "\n\nVireko Secure Storage is installed for every user of this computer. "
                  "Install and Remove here change only an installation of your own.");
  EXPECT_EQ(main->information, expected);
  pressToEnd(*main, "Cancel");
  EXPECT_FALSE(fs::exists(installDirectory()));
}

// The process, other than the test's own, running `executable`.
std::optional<pid_t> processRunning(const fs::path& executable) {
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = std::stoi(name);
    if (pid == getpid()) continue;
    std::error_code unreadable;
    if (fs::read_symlink(entry.path() / "exe", unreadable) == executable) return pid;
  }
  return std::nullopt;
}

TEST_F(InstallerWindowTest, TheFoldersDesktopEntryOpensTheWindow) {
  // "gio launch" builds the application from the entry's text and so
  // passes no entry path (%k): the entry then starts the program of the
  // working directory's folder, as when a user launches it there.
  // A folder of its own, so that no other test's program is taken for it.
  TemporaryDirectory copy;
  const fs::path folder = copy.path() / "VirekoSecureStorage";
  fs::copy(fs::path(application).parent_path(), folder);
  const fs::path program = folder / "VirekoSecureStorage";
  BackgroundProcess launcher(
      {"sh", "-c",
       "cd \"$1\" && exec gio launch " + std::string(NativeBuild::bundleIdentifier) + ".desktop",
       "launch", folder.string()},
      session->environment());
  EXPECT_EQ(launcher.wait().exitStatus, 0);
  std::optional<pid_t> started;
  ASSERT_TRUE(eventually([&] { return (started = processRunning(program)).has_value(); }));
  screen.emplace(*session, *started);
  const auto main = screen->waitForDialog("Vireko Secure Storage");
  ASSERT_TRUE(main);
  EXPECT_TRUE(main->button("Install"));
  screen->click(main->button("Cancel")->area);
  EXPECT_TRUE(eventually([&] { return !processRunning(program); }));
}

TEST_F(InstallerWindowTest, InstallTrimsTheTypedIdentifier) {
  const Dialog main = openMainAlert();
  screen->click(main.field->area);
  screen->type("  " + identifierA + "  ");
  // Return in the field chooses the default button.
  session->run({"xdotool", "key", "Return"});

  const auto installed = screen->waitForDialog("Installed");
  ASSERT_TRUE(installed) << "no \"Installed\" alert";
  screen->screenshot(*installed, "installed-alert");
  EXPECT_EQ(installed->information,
            "Return to Vireko in Chrome and choose Use installed system storage.\n\nInstalled for "
            "Chrome.");
  EXPECT_EQ(labels(*installed), std::vector<std::string>{"Done"});
  EXPECT_EQ(installed->windowsShowing, 1u);

  EXPECT_TRUE(fs::is_regular_file(installDirectory() / "VirekoSecureStorage"));
  const auto manifest = nlohmann::json::parse(readWholeText(this->manifest()));
  EXPECT_EQ(manifest["allowed_origins"], nlohmann::json::array({extensionOrigin(identifierA)}));
  pressToEnd(*installed, "Done");
}

// The field is one Tab stop away from the keyboard, as any field is.
TEST_F(InstallerWindowTest, TabReachesTheField) {
  const Dialog main = openMainAlert();
  std::optional<Dialog> now;
  ASSERT_TRUE(eventually(
      [&] {
        session->run({"xdotool", "key", "Tab"});
        now = screen->currentDialog();
        return now && now->field && now->field->focused;
      },
      std::chrono::seconds(10)));
  screen->type(identifierA);
  session->run({"xdotool", "key", "Return"});
  const auto installed = screen->waitForDialog("Installed");
  ASSERT_TRUE(installed) << "no \"Installed\" alert";
  const auto manifest = nlohmann::json::parse(readWholeText(this->manifest()));
  EXPECT_EQ(manifest["allowed_origins"], nlohmann::json::array({extensionOrigin(identifierA)}));
  pressToEnd(*installed, "Done");
}

TEST_F(InstallerWindowTest, MalformedIdentifierEndsInTheFailureAlert) {
  const Dialog main = openMainAlert();
  screen->click(main.field->area);
  screen->type(std::string(31, 'a') + "q");
  const Dialog failure = press(main, "Install", "Could not complete installation");
  screen->screenshot(failure, "failure-alert");
  EXPECT_EQ(failure.information, failureText);
  EXPECT_EQ(labels(failure), std::vector<std::string>{"Done"});

  EXPECT_FALSE(fs::exists(installDirectory()));
  EXPECT_FALSE(fs::exists(hostsDirectory()));
  pressToEnd(failure, "Done");
}

TEST_F(InstallerWindowTest, EmptyFieldAsksWithThePromptAndCancellingFails) {
  const Dialog main = openMainAlert();
  const Dialog prompt = press(
      main, "Install",
      "Paste the extension ID shown in Vireko Security settings. This development build is not a "
      "signed public release.");
  const Dialog failure = press(prompt, "Cancel", "Could not complete installation");
  EXPECT_FALSE(fs::exists(installDirectory()));
  pressToEnd(failure, "Done");
}

TEST_F(InstallerWindowTest, RemoveThenCancelDeletesNothing) {
  ASSERT_EQ(session->run({application, "--install", identifierA}).exitStatus, 0);
  session->storeItem(std::string(liveService), "chrome-extension://" + identifierA + "/|v1");

  const Dialog main = openMainAlert();
  const Dialog confirmation = press(main, "Remove\u2026", "Remove Vireko Secure Storage?");
  screen->screenshot(confirmation, "removal-confirmation");
  EXPECT_EQ(confirmation.information,
            "This removes all saved accounts from this computer and disconnects the utility. "
            "Accounts on your phone stay saved.");
  EXPECT_EQ(labels(confirmation), (std::vector<std::string>{"Remove", "Cancel"}));
  EXPECT_EQ(defaults(confirmation), std::vector<std::string>{"Cancel"});
  EXPECT_FALSE(confirmation.field);

  pressToEnd(confirmation, "Cancel");
  EXPECT_TRUE(fs::exists(installDirectory() / std::string(allowedOriginsFileName)));
  EXPECT_TRUE(fs::exists(manifest()));
  EXPECT_EQ(session->countItems(std::string(liveService)), 1u);
}

TEST_F(InstallerWindowTest, RemoveWithoutAnInstallationReportsRemoved) {
  const Dialog main = openMainAlert();
  const Dialog confirmation = press(main, "Remove\u2026", "Remove Vireko Secure Storage?");
  const Dialog removed = press(confirmation, "Remove", "Removed");
  screen->screenshot(removed, "removed-alert");
  EXPECT_EQ(removed.information, "Vireko Secure Storage was removed from Chrome on this computer.");
  EXPECT_EQ(labels(removed), std::vector<std::string>{"Done"});
  pressToEnd(removed, "Done");
}

TEST_F(InstallerWindowTest, RemoveDeletesTheInstallationAndEverySavedAccount) {
  ASSERT_EQ(session->run({application, "--install", identifierA}).exitStatus, 0);
  ASSERT_EQ(session->run({application, "--install", identifierB}).exitStatus, 0);
  const std::string otherService = "app.vireko.secure-storage.test.kept";
  session->storeItem(std::string(liveService), "chrome-extension://" + identifierA + "/|v1");
  session->storeItem(std::string(liveService), "chrome-extension://" + identifierB + "/|v2");
  session->storeItem(otherService, "chrome-extension://" + identifierA + "/|v1");

  const Dialog main = openMainAlert();
  const Dialog confirmation = press(main, "Remove\u2026", "Remove Vireko Secure Storage?");
  const Dialog removed = press(confirmation, "Remove", "Removed");
  pressToEnd(removed, "Done");

  EXPECT_FALSE(fs::exists(installDirectory()));
  EXPECT_FALSE(fs::exists(manifest()));
  EXPECT_FALSE(fs::exists(hostsDirectory()));  // the installer made it
  EXPECT_EQ(session->countItems(std::string(liveService)), 0u);
  EXPECT_EQ(session->countItems(otherService), 1u);
}

}  // namespace
}  // namespace vireko::testing
