// Test support for installation: a whole private desktop per test.
//
// Installation and removal act on "the user": the home directory, the
// browsers' folders, the live keyring service and the display. A test that
// runs the real program needs all of them to itself, also while other tests
// run beside it, so each IsolatedSession brings its own temporary home, its
// own D-Bus session bus with its own unlocked gnome-keyring, and, when
// asked, its own Xvfb display without a window manager. Removal with the
// saved accounts then deletes the live service's items of this keyring
// only, never those another test (or the user) keeps.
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

#include "testing/process.h"

namespace vireko::testing {

using Environment = std::map<std::string, std::optional<std::string>>;

// A process running in the background, its output going to files. Killed
// and reaped at destruction if still running.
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
  // What the process wrote to standard output so far.
  std::string outputSoFar() const;

 private:
  TemporaryDirectory files_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// The password of every IsolatedSession's keyring.
inline constexpr std::string_view isolatedKeyringPassword = "isolated-session-password";

struct SessionOptions {
  bool display = false;
};

class IsolatedSession {
 public:
  explicit IsolatedSession(SessionOptions options = {});
  ~IsolatedSession();
  IsolatedSession(const IsolatedSession&) = delete;
  IsolatedSession& operator=(const IsolatedSession&) = delete;

  const std::filesystem::path& home() const noexcept { return home_.path(); }
  // The environment a program of this session runs with.
  const Environment& environment() const noexcept { return environment_; }

  // Runs a program to its end inside the session.
  ProcessResult run(std::vector<std::string> arguments, std::string input = {}) const;

  // Keyring items, through secret-tool: one item with the attributes the
  // vault store gives its items.
  void storeItem(const std::string& service, const std::string& account) const;
  std::size_t countItems(const std::string& service) const;
  void lockKeyring() const;
  // Ends the session's keyring daemon; the bus stays.
  void stopKeyring();

 private:
  TemporaryDirectory home_;
  Environment environment_;
  std::optional<BackgroundProcess> bus_;
  std::optional<BackgroundProcess> keyring_;
  std::optional<BackgroundProcess> display_;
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
