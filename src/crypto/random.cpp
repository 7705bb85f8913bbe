/*
 * Loops over getrandom until the caller's whole span is filled, or throws; an empty span makes no
 * call.
 */
#include "crypto/random.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

namespace vireko {

void fillRandom(std::span<std::uint8_t> bytes) {
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    const ssize_t got = getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "getrandom");
    }
    // A signal can cut a large read short: with 256 of 300 bytes got, the next call asks for 44.
    filled += static_cast<std::size_t>(got);
  }
}

}  // namespace vireko
