/*
 * Runs a program with pipes on its standard input and output, and lets the caller exchange frames
 * with it, wait for it and look into its memory. The constructor starts it, either with
 * posix_spawn or, when memory access is wanted, through spawnWatched(). Bytes read past the end of
 * a frame stay in pending_ for the next readFrame(). wait() and finish() both reap the process and
 * record the result in exitStatus_, which tells the destructor whether there is still something to
 * kill.
 */
#include "testing/running_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "base/io.h"
#include "host/frame.h"

extern char** environ;

namespace vireko::testing {
namespace {

// The -1 left behind makes a second call harmless, and write() and readFrame() take it to mean a
// closed pipe.
void closeFd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

// An exit with 3 gives 3; an end by SIGKILL (9) gives 128 + 9 = 137.
int exitStatusOf(int status) {
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

RunningProcess::RunningProcess(const std::vector<std::string>& arguments, Access access,
                               const std::vector<std::string>& environment) {
  signal(SIGPIPE, SIG_IGN);
  int in[2], out[2];
  // Close-on-exec keeps these descriptors out of the program; the copies dup2 puts on 0 and 1 do
  // not inherit the flag. If the program held the write end of its own input, closeInput() would
  // not give it an end of file.
  if (pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  if (pipe2(out, O_CLOEXEC) != 0) {
    close(in[0]);
    close(in[1]);
    throw std::runtime_error("pipe");
  }
  std::vector<char*> argv;
  for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : environment) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  char** programEnvironment = environment.empty() ? environ : envp.data();
  int spawned = 0;
  if (access == Access::memory) {
    spawnWatched(argv, programEnvironment, in[0], out[1]);
    spawned = pid_ > 0 ? 0 : -1;
  } else {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    // posix_spawn returns an error number instead of setting errno, so anything but 0 is a
    // failure.
    spawned = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), programEnvironment);
    posix_spawn_file_actions_destroy(&actions);
  }
  // The program's ends must go from this process: while out[1] stayed open here, a read from
  // output_ would not report the end after the program has gone.
  close(in[0]);
  close(out[1]);
  input_ = in[1];
  output_ = out[0];
  if (spawned != 0) {
    // A constructor that throws gets no destructor call, so the pipes are closed here.
    closeFd(input_);
    closeFd(output_);
    throw std::runtime_error("cannot start " + arguments.front());
  }
}

// The child asks to be traced, so the exec stops it before the program's
// first instruction; memory and maps are opened then, while the process is
// still dumpable, and the child is let go. Leaves pid_ at -1 on failure.
void RunningProcess::spawnWatched(std::vector<char*>& argv, char** envp, int input, int output) {
  const pid_t child = fork();
  if (child < 0) return;
  if (child == 0) {
    // Only async-signal-safe calls between fork and exec.
    if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) == 0 && dup2(input, STDIN_FILENO) >= 0 &&
        dup2(output, STDOUT_FILENO) >= 0) {
      execve(argv[0], argv.data(), envp);
    }
    // _exit skips the exit handlers and stdio buffers copied from the parent, which exit() would
    // run and flush a second time.
    _exit(127);
  }
  int status = 0;
  // Returns either at the stop after a successful exec or at the child's end, which this call then
  // also reaps.
  if (waitpid(child, &status, 0) != child) return;
  if (!WIFSTOPPED(status)) return;  // the exec failed: the child has ended
  const std::string proc = "/proc/" + std::to_string(child);
  memory_ = open((proc + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
  maps_ = open((proc + "/maps").c_str(), O_RDONLY | O_CLOEXEC);
  // The null signal argument drops the SIGTRAP that stopped the child; passing it on would end the
  // program. After a failure the child is reaped here, because with pid_ at -1 nothing else knows
  // of it.
  if (ptrace(PTRACE_DETACH, child, nullptr, nullptr) != 0 || memory_ < 0 || maps_ < 0) {
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    closeFd(memory_);
    closeFd(maps_);
    return;
  }
  pid_ = child;
}

RunningProcess::~RunningProcess() {
  // Once reaped, the pid may belong to another process, so it must not be signalled.
  if (!exitStatus_) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  closeFd(input_);
  closeFd(output_);
  closeFd(memory_);
  closeFd(maps_);
}

bool RunningProcess::write(std::string_view bytes) {
  return input_ >= 0 && writeAll(input_, bytes);
}

void RunningProcess::closeInput() { closeFd(input_); }

// The buffer is checked before the deadline and the pipe, so a whole frame already read is
// returned even with a zero timeout or after the output has ended.
std::optional<std::string> RunningProcess::readFrame(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (pending_.size() >= frameHeaderSize) {
      const std::size_t n = frameLength(reinterpret_cast<const std::uint8_t*>(pending_.data()));
      if (pending_.size() >= frameHeaderSize + n) {
        std::string body = pending_.substr(frameHeaderSize, n);
        pending_.erase(0, frameHeaderSize + n);
        return body;
      }
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || output_ < 0) return std::nullopt;
    pollfd fd = {output_, POLLIN, 0};
    // A timeout and an interrupting signal both go back to the top, where the time left is worked
    // out afresh.
    if (poll(&fd, 1, static_cast<int>(left.count())) <= 0) continue;
    char buffer[65536];
    const ssize_t n = read(output_, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      closeFd(output_);
      continue;
    }
    pending_.append(buffer, static_cast<std::size_t>(n));
  }
}

// The reply is simply the next frame, so frames still unread from before have to be taken first.
std::string RunningProcess::request(std::string_view body, std::chrono::milliseconds timeout) {
  if (!write(frame(body))) throw std::runtime_error("the process closed its input");
  auto reply = readFrame(timeout);
  if (!reply) throw std::runtime_error("the process gave no whole reply");
  return std::move(*reply);
}

// The process is polled before the clock is read, so a zero timeout still checks once.
std::optional<int> RunningProcess::wait(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!exitStatus_) {
    int status = 0;
    const pid_t done = waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      exitStatus_ = exitStatusOf(status);
    } else if (std::chrono::steady_clock::now() >= deadline) {
      return std::nullopt;
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  return exitStatus_;
}

double RunningProcess::finish() {
  closeInput();
  if (exitStatus_) return 0;
  int status = 0;
  rusage usage{};
  if (wait4(pid_, &status, 0, &usage) != pid_) return 0;
  exitStatus_ = exitStatusOf(status);
  // Linux gives ru_maxrss in kilobytes: 51200 becomes 50.
  return static_cast<double>(usage.ru_maxrss) / 1024;
}

std::size_t RunningProcess::statusKilobytes(std::string_view field) const {
  std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // The colon test demands the full field name: "Vm" does not match "VmRSS:". For "VmRSS:  5120
    // kB", stoul skips the blanks and stops after 5120.
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':') {
      return std::stoul(line.substr(field.size() + 1));
    }
  }
  throw std::runtime_error("no " + std::string(field) + " in /proc/<pid>/status");
}

std::vector<RunningProcess::Mapping> RunningProcess::writableMemory() const {
  if (memory_ < 0 || maps_ < 0) throw std::runtime_error("started without access to its memory");
  std::string maps;
  char buffer[65536];
  for (off_t offset = 0;;) {
    // pread leaves the file position alone, so each call reads the map from its start.
    const ssize_t n = pread(maps_, buffer, sizeof buffer, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw std::runtime_error("cannot read /proc/<pid>/maps");
    if (n == 0) break;
    maps.append(buffer, static_cast<std::size_t>(n));
    offset += n;
  }

  std::vector<Mapping> mappings;
  std::istringstream lines(maps);
  std::string line;
  while (std::getline(lines, line)) {
    // start-end perms offset device inode [name]
    std::istringstream fields(line);
    std::string range, perms, offset, device, inode, name;
    fields >> range >> perms >> offset >> device >> inode;
    std::getline(fields >> std::ws, name);
    if (perms.size() < 2 || perms[1] != 'w') continue;
    const auto dash = range.find('-');
    const std::uint64_t start = std::stoull(range.substr(0, dash), nullptr, 16);
    const std::uint64_t end = std::stoull(range.substr(dash + 1), nullptr, 16);
    // The range is hexadecimal with an exclusive end: "1000-3000" holds 0x2000 = 8192 bytes.
    Mapping mapping{name, std::string(end - start, '\0')};
    std::size_t held = 0;
    while (held < mapping.bytes.size()) {
      const ssize_t n = pread(memory_, mapping.bytes.data() + held, mapping.bytes.size() - held,
                              static_cast<off_t>(start + held));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      held += static_cast<std::size_t>(n);
    }
    if (held == mapping.bytes.size()) mappings.push_back(std::move(mapping));
  }
  return mappings;
}

}  // namespace vireko::testing
