#include "testing/running_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "base/io.h"
#include "host/frame.h"

extern char** environ;

namespace vireko::testing {
namespace {

void closeFd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

int exitStatusOf(int status) {
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

RunningProcess::RunningProcess(const std::vector<std::string>& arguments) {
  signal(SIGPIPE, SIG_IGN);
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  if (pipe2(out, O_CLOEXEC) != 0) {
    close(in[0]);
    close(in[1]);
    throw std::runtime_error("pipe");
  }
  std::vector<char*> argv;
  for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  const int spawned = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(in[0]);
  close(out[1]);
  input_ = in[1];
  output_ = out[0];
  if (spawned != 0) {
    closeFd(input_);
    closeFd(output_);
    throw std::runtime_error("cannot start " + arguments.front());
  }
}

RunningProcess::~RunningProcess() {
  if (!exitStatus_) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  closeFd(input_);
  closeFd(output_);
}

bool RunningProcess::write(std::string_view bytes) {
  return input_ >= 0 && writeAll(input_, bytes);
}

void RunningProcess::closeInput() { closeFd(input_); }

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

std::string RunningProcess::request(std::string_view body, std::chrono::milliseconds timeout) {
  if (!write(frame(body))) throw std::runtime_error("the process closed its input");
  auto reply = readFrame(timeout);
  if (!reply) throw std::runtime_error("the process gave no whole reply");
  return std::move(*reply);
}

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
  return static_cast<double>(usage.ru_maxrss) / 1024;
}

std::size_t RunningProcess::statusKilobytes(std::string_view field) const {
  std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':') {
      return std::stoul(line.substr(field.size() + 1));
    }
  }
  throw std::runtime_error("no " + std::string(field) + " in /proc/<pid>/status");
}

}  // namespace vireko::testing
