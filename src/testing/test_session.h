// Test support for installation and the keyring: a whole private desktop
// per test.
//
// Installation and removal act on "the user": the home directory, the
// browsers' folders, the live keyring service and the display. A test that
// runs the real program needs all of them to itself, also while other tests
// run beside it, so each IsolatedSession brings its own temporary home, its
// own D-Bus session bus with its own keyring provider (scripts/provider/:
// the same scripts that scripts/private-session runs) and, when asked or
// when the provider needs one, its own Xvfb display without a window
// manager. Removal with the saved accounts then deletes the live service's
// items of this keyring only, never those another test (or the user) keeps.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "testing/keyring.h"
#include "testing/process.h"

namespace vireko::testing {

using Environment = std::map<std::string, std::optional<std::string>>;

// A process running in the background, its output going to files. Ended
// with SIGTERM, then SIGKILL three seconds later, and reaped at destruction
// if still running.
class BackgroundProcess {
 public:
  BackgroundProcess(std::vector<std::string> arguments, const Environment& environment,
                    std::string input = {});
  ~BackgroundProcess();
  BackgroundProcess(const BackgroundProcess&) = delete;
  BackgroundProcess& operator=(const BackgroundProcess&) = delete;

  pid_t pid() const noexcept { return pid_; }
  bool running();
  // Waits for the end (killing the process after `timeout`) and returns its
  // exit status and output.
  ProcessResult wait(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Sends SIGTERM and waits up to `grace` for the end, then sends SIGKILL.
  // Returns whether the process ended on SIGTERM (or had ended before).
  bool stop(std::chrono::milliseconds grace);
  // What the process wrote to standard output / standard error so far.
  std::string outputSoFar() const;
  std::string errorSoFar() const;

 private:
  void reaped(int status);

  TemporaryDirectory files_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// The password of every IsolatedSession's keyring.
inline constexpr std::string_view isolatedKeyringPassword = "isolated-session-password";

struct SessionOptions {
  // A display for the session's programs (DISPLAY in environment()). A
  // provider that needs a display gets one either way; the programs share
  // it only when this is set.
  bool display = false;
  // The Secret Service: a script of scripts/provider/ ("gnome-keyring",
  // "keepassxc", ...). By default that of the surrounding private session.
  std::string provider = keyringProvider();
  // Answers the provider's access dialogs as a person would, when it has
  // any (KeePassXC). Off for a test that sees to the dialogs itself.
  bool answerDialogs = true;
  // Whether the bus may start a Secret Service on demand, as a desktop's
  // does for GNOME Keyring. Off for a test that needs the keyring to stay
  // gone while it is stopped. (KeePassXC's bus never starts anything.)
  bool activation = true;
};

// A private desktop session. Every method throws std::runtime_error, with
// what the failing program printed, when a part of the session does not do
// what it says.
class IsolatedSession {
 public:
  // Starts the bus, the display where needed, and the provider on a fresh
  // throw-away keyring; returns once its default collection reports
  // Locked=false.
  explicit IsolatedSession(SessionOptions options = {});
  ~IsolatedSession();
  IsolatedSession(const IsolatedSession&) = delete;
  IsolatedSession& operator=(const IsolatedSession&) = delete;

  const std::filesystem::path& home() const noexcept { return home_.path(); }
  // The environment a program of this session runs with.
  const Environment& environment() const noexcept { return environment_; }
  const std::string& provider() const noexcept { return provider_; }
  // The name of the provider's program that serves the Secret Service
  // ("ksecretd", "kwalletd6" or "kwalletd5", by what the system has).
  std::string providerProgram() const;
  // The major version of the provider's program (51 for GNOME Keyring 51.1),
  // for the providers that state one.
  int providerMajorVersion() const;
  std::string_view keyringPassword() const noexcept { return isolatedKeyringPassword; }
  // The display the provider shows its dialogs on (":<number>"), or
  // nothing when it runs without one.
  const std::optional<std::string>& keyringDisplay() const noexcept { return keyringDisplay_; }

  // Runs a program to its end inside the session.
  ProcessResult run(std::vector<std::string> arguments, std::string input = {}) const;

  // secret-tool run inside the session, asked again while it fails
  // (testing::runSecretTool).
  ProcessResult secretTool(std::vector<std::string> arguments, std::string input = {}) const;

  // Keyring items, through secret-tool: one item with the attributes the
  // vault store gives its items.
  void storeItem(const std::string& service, const std::string& account) const;
  std::size_t countItems(const std::string& service) const;

  // Locks the default collection as the provider's user would; returns once
  // it reports Locked=true.
  void lockKeyring() const;
  // Whether the default collection reports itself locked (asking it is no
  // unlock: no dialog comes up).
  bool keyringLocked() const;
  // Unlocks it as its user would in the provider's own main window, where
  // it has one (KeePassXC); returns once the collection reports unlocked.
  void unlockKeyringInItsWindow() const;
  // Ends the provider (SIGTERM; SIGKILL only after a grace period) and
  // returns once its name has left the bus. The bus and the display stay.
  void stopKeyring();
  // Starts the provider again on the same data (the items it kept survive);
  // returns once its default collection reports Locked=false.
  void startKeyring();
  void restartKeyring();

  // How many access dialogs the session's answerer has answered so far.
  std::size_t answeredDialogs() const;

  // A program run on the display the provider shows its dialogs on (the
  // session's own when the provider needs none).
  ProcessResult runOnKeyringDisplay(std::vector<std::string> arguments) const;
  // The window of the provider's password dialog (GNOME Keyring's prompter,
  // KeePassXC's "Unlock Database", KWallet's), or "" when none shows.
  std::string unlockDialog() const;
  // Why a password typed into the provider's unlock dialog cannot unlock
  // the keyring on this machine, or nothing when it can. KeePassXC 2.7.10
  // runs the unlock on Qt's global thread pool, one thread per processor;
  // while its dialog is up, the hardware-key listeners of the dialog and of
  // the locked main window hold a thread each, so with two processors the
  // unlock never runs.
  std::optional<std::string> dialogUnlockCannotFinish() const;

 private:
  Environment providerEnvironment() const;
  ProcessResult provide(const std::string& command) const;
  bool secretServiceOwned() const;

  TemporaryDirectory home_;
  std::string provider_;
  std::filesystem::path providerScript_;
  Environment environment_;
  std::optional<std::string> keyringDisplay_;
  std::optional<int> displayNumber_;
  std::optional<BackgroundProcess> display_;
  std::optional<BackgroundProcess> bus_;
  std::optional<BackgroundProcess> keyring_;
  std::optional<BackgroundProcess> answerer_;
};

// A whole file's content ("" when it cannot be read).
std::string readWholeText(const std::filesystem::path& path);

// The bus address in `busLine` (dbus-daemon's --print-address output), or
// the display number in Xvfb's -displayfd output: the first line, trimmed.
std::string firstLine(const std::string& text);

// Polls `condition` every 50 ms until it holds or `timeout` passes.
template <typename Condition>
bool eventually(Condition&& condition,
                std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    ::usleep(50000);
  }
}

}  // namespace vireko::testing
