/*
 * Repeats the raw system calls until the whole transfer is done, resuming after interrupted ones.
 * A full descriptor is waited on without a time limit, so a write can block its caller for as long
 * as the other end does not read.
 */
#include "base/io.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

namespace vireko {

bool writeAll(int fd, std::string_view bytes) noexcept {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      if ((errno == EAGAIN || errno == EWOULDBLOCK) && awaitDescriptor(fd, POLLOUT)) continue;
      return false;
    }
    // No progress on a non-empty request would otherwise repeat forever.
    if (n == 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool awaitDescriptor(int fd, short events) noexcept {
  pollfd entry{.fd = fd, .events = events, .revents = 0};
  for (;;) {
    const int ready = ::poll(&entry, 1, -1);
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) return false;
  }
}

std::optional<std::string> readWholeFile(const std::filesystem::path& path, std::uintmax_t limit) {
  // Non-blocking, so that opening a FIFO nobody writes to returns at once
  // instead of waiting for a writer; then only a regular file is read.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  // Closes the descriptor on each return below, and also when growing the content throws.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  std::string content;
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return content;
    content.append(buffer, static_cast<std::size_t>(n));
    // Checked after each chunk, so memory exceeds the limit by at most one buffer; a file of
    // exactly the limit passes.
    if (content.size() > limit) return std::nullopt;
  }
}

}  // namespace vireko
