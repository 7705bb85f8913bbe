// Test support: running the real executable over real pipes.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "host/frame.h"
#include "testing/running_process.h"

namespace vireko::testing {

// The built host executable.
std::filesystem::path hostExecutable();

struct ProcessResult {
  int exitStatus = -1;  // exit status, or 128 + signal number
  std::string out;      // everything written to standard output
  std::string err;      // everything written to standard error
  bool timedOut = false;
};

struct ProcessOptions {
  std::vector<std::string> arguments;  // argument 0 included
  std::filesystem::path program;       // file to execute (default: arguments[0])
  std::string input;                   // written to standard input, then closed
  std::map<std::string, std::optional<std::string>> environment;  // set (or unset with nullopt)
  std::filesystem::path workingDirectory;
  std::chrono::milliseconds timeout{20000};
  // Written in pieces of this many bytes with a pause between them (0: at once).
  std::size_t trickle = 0;
};

// Runs a program to its end, feeding `input` and collecting both outputs.
ProcessResult run(const ProcessOptions& options);

// This process's environment with `changes` made ("NAME=value" entries).
std::vector<std::string> environmentWith(
    const std::map<std::string, std::optional<std::string>>& changes);

// Reruns the current test alone in a child process started through
// `wrapper` (a command prefix such as a fresh private session), with
// VIREKO_ISOLATED_CHILD set so the test knows it is the child. Used for
// tests that change the keyring for everyone (locking it) or need another
// bus. Returns the child's result; the child passed when its exit status
// is 0.
ProcessResult rerunCurrentTest(
    const std::vector<std::string>& wrapper,
    const std::map<std::string, std::optional<std::string>>& environment = {});
bool isIsolatedChild();
// True when a rerun child ran its one test and passed it.
bool passedAlone(const ProcessResult& child);

// scripts/private-session of this source tree.
std::filesystem::path privateSessionScript();

// Frames are made with the channel's own codec (host/frame.h).
using vireko::frame;
// A header alone, for frames cut short or out of bounds.
std::string frameHeaderText(std::uint32_t length);
std::string frameMessage(const nlohmann::json& message);

// Splits framed output into its bodies; a trailing partial frame is reported
// as an extra element "<partial>".
std::vector<std::string> unframe(std::string_view stream);

// What a test process leaves when it crashes or is killed half-way is
// cleared up after it: a guard process outside the test's process tree
// learns each temporary directory and background process as they come and
// go, and once the test process is gone, whichever way it ended, it ends
// the processes (SIGTERM, SIGKILL ten seconds later) and removes the
// directories still listed.
namespace leftovers {
void directoryMade(const std::filesystem::path& path);
void directoryRemoved(const std::filesystem::path& path);
void processStarted(pid_t pid);
void processEnded(pid_t pid);
}  // namespace leftovers

// A temporary directory removed with everything in it at destruction.
class TemporaryDirectory {
 public:
  TemporaryDirectory();
  ~TemporaryDirectory();
  TemporaryDirectory(const TemporaryDirectory&) = delete;
  TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;
  const std::filesystem::path& path() const noexcept { return path_; }

 private:
  std::filesystem::path path_;
};

// Writes a whole file.
void writeFile(const std::filesystem::path& path, std::string_view content);

// A copy of the host in its own directory with an allowed-origins file, as
// the installer leaves it.
class HostCopy {
 public:
  explicit HostCopy(const std::vector<std::string>& allowedOrigins);
  explicit HostCopy(std::string_view allowedOriginsText);
  const std::filesystem::path& executable() const noexcept { return executable_; }
  const std::filesystem::path& directory() const noexcept { return directory_.path(); }

  // Runs the copy with `origin` as argument 1 and `input` on stdin.
  ProcessResult session(const std::string& origin, const std::string& input) const;

 private:
  TemporaryDirectory directory_;
  std::filesystem::path executable_;
};

}  // namespace vireko::testing
