// A program left running with its standard input and output on pipes: a
// host as the browser holds it for a connection (framed requests in,
// framed replies out), or any process a test watches while it waits.
// Standard error is inherited, so a sanitizer report shows in the log.
//
// Used by the tests, the demo and the benchmarks alike; it needs nothing of
// GoogleTest.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vireko::testing {

class RunningProcess {
 public:
  // What the caller may look at besides the pipes. With `memory`, the
  // process is held at its first instruction while its memory and its map
  // of mappings are opened, so writableMemory() keeps working after the
  // program makes itself non-dumpable: an open file keeps the access it was
  // opened with.
  enum class Access { pipes, memory };

  // Starts `arguments[0]` (a path, not searched for) with `arguments`.
  // Throws std::runtime_error when it cannot be started. From then on
  // SIGPIPE is ignored in this process, so writing to a process that has
  // gone fails instead of ending the caller.
  // `environment` ("NAME=value" entries) replaces this process's
  // environment for the program; empty, the program inherits it.
  explicit RunningProcess(const std::vector<std::string>& arguments, Access access = Access::pipes,
                          const std::vector<std::string>& environment = {});
  // Kills and reaps a process that is still running.
  ~RunningProcess();
  RunningProcess(const RunningProcess&) = delete;
  RunningProcess& operator=(const RunningProcess&) = delete;

  pid_t pid() const noexcept { return pid_; }
  // Writes all of `bytes` to the process's standard input; false when the
  // pipe is closed (the process has gone).
  bool write(std::string_view bytes);
  void closeInput();
  // The body of the next frame on standard output, or nothing when none is
  // complete within `timeout` or the output ended first.
  std::optional<std::string> readFrame(std::chrono::milliseconds timeout);
  // Sends `body` as one frame and returns the body of the reply. Throws
  // std::runtime_error when the process closed its input or gave no whole
  // reply within `timeout`.
  std::string request(std::string_view body,
                      std::chrono::milliseconds timeout = std::chrono::minutes(10));
  // The exit status (128 + signal number for a signal) once the process has
  // ended, or nothing if it is still running after `timeout`.
  std::optional<int> wait(std::chrono::milliseconds timeout);
  // Closes standard input, as a browser closing the port does, waits for
  // the process to end, and returns its peak resident memory in MB (0 when
  // it had already been reaped).
  double finish();
  // A "kB" field of /proc/<pid>/status, such as "VmRSS" or "VmHWM".
  std::size_t statusKilobytes(std::string_view field) const;

  // One writable mapping's name (its path, "[heap]", "[stack]", or "" for
  // anonymous memory) and its bytes as they are now.
  struct Mapping {
    std::string name;
    std::string bytes;
  };
  // Every writable mapping of the process. Throws std::runtime_error unless
  // it was started with Access::memory. Mappings that cannot be read are
  // left out.
  std::vector<Mapping> writableMemory() const;

 private:
  void spawnWatched(std::vector<char*>& argv, char** envp, int input, int output);

  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
  std::string pending_;
  std::optional<int> exitStatus_;
  int memory_ = -1;
  int maps_ = -1;
};

}  // namespace vireko::testing
