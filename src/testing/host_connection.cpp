/*
 * Runs a program as a child process and exchanges frames with it over two pipes, joined to its
 * standard input and output. A request writes one frame, then blocks until the whole reply has
 * arrived. Finishing closes both pipes and reaps the child, so no request may follow it.
 */
#include "testing/host_connection.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <stdexcept>

#include "base/io.h"
#include "host/frame.h"

extern char** environ;

namespace vireko::testing {
namespace {

// One read may return fewer bytes than asked, so this loops; end of file or an error gives false.
bool readExact(int fd, char* buffer, std::size_t count) {
  for (std::size_t held = 0; held < count;) {
    const ssize_t n = ::read(fd, buffer + held, count - held);
    if (n <= 0) return false;
    held += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

HostConnection::HostConnection(const std::string& program, const std::string& origin) {
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  if (pipe2(out, O_CLOEXEC) != 0) {
    close(in[0]);
    close(in[1]);
    throw std::runtime_error("pipe");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The copies made by dup2 lose close-on-exec, so of these pipes the child keeps just descriptors
  // 0 and 1.
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>(origin.c_str()), nullptr};
  const int spawned = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  close(in[0]);
  close(out[1]);
  to_ = in[1];
  from_ = out[0];
  if (spawned != 0) {
    pid_ = 0;
    close(to_);
    close(from_);
    throw std::runtime_error("cannot start " + program);
  }
}

HostConnection::~HostConnection() { finish(); }

std::string HostConnection::request(std::string_view body) {
  if (!writeAll(to_, frame(body))) throw std::runtime_error("the host closed the connection");
  std::uint8_t header[frameHeaderSize];
  if (!readExact(from_, reinterpret_cast<char*>(header), sizeof header)) {
    throw std::runtime_error("the host ended without a reply");
  }
  std::string reply(frameLength(header), '\0');
  if (!readExact(from_, reply.data(), reply.size())) {
    throw std::runtime_error("the host ended in the middle of a reply");
  }
  return reply;
}

double HostConnection::finish() {
  if (pid_ == 0) return 0;
  // Closed before the wait, so that a child reading its input sees the end of it and can exit.
  close(to_);
  close(from_);
  int status = 0;
  rusage usage{};
  wait4(pid_, &status, 0, &usage);
  pid_ = 0;
  // Linux counts ru_maxrss in KiB: 51200 gives 50 MiB.
  return static_cast<double>(usage.ru_maxrss) / 1024;
}

}  // namespace vireko::testing
