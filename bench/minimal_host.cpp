// The reference for start-up cost: the least a native-messaging host can
// do. Reads one frame and answers with one fixed reply.
#include <unistd.h>

#include <cstddef>
#include <cstdint>

#include "host/frame.h"

namespace {

// A pipe may hand over fewer bytes than asked for, so this reads on until `count` bytes are held.
// End of input and a read error both give false.
bool readExact(std::uint8_t* buffer, std::size_t count) {
  std::size_t held = 0;
  while (held < count) {
    const ssize_t n = read(0, buffer + held, count - held);
    if (n <= 0) return false;
    held += static_cast<std::size_t>(n);
  }
  return true;
}

constexpr char reply[] =
    "{\"ok\":true,\"result\":{\"version\":1,\"app_version\":\"0.0.0\",\"platform\":\"Linux\"}}";
// Leaves out the terminating NUL, which would otherwise be sent as part of the JSON.
constexpr std::uint32_t replySize = sizeof reply - 1;

}  // namespace

int main() {
  static std::uint8_t body[65536];
  std::uint8_t header[vireko::frameHeaderSize];
  if (!readExact(header, sizeof header)) return 0;
  const std::uint32_t length = vireko::frameLength(header);
  // The length is checked before the body is read, so a frame announcing more than 65536 bytes
  // cannot overrun the buffer.
  if (length < 1 || length > sizeof body || !readExact(body, length)) return 0;
  static std::uint8_t out[vireko::frameHeaderSize + replySize];
  const auto replyHeader = vireko::frameHeader(replySize);
  for (std::size_t i = 0; i < replyHeader.size(); ++i) out[i] = replyHeader[i];
  for (std::uint32_t i = 0; i < replySize; ++i)
    out[vireko::frameHeaderSize + i] = static_cast<std::uint8_t>(reply[i]);
  // Header and reply leave in a single write; a partial one counts as failure.
  return write(1, out, sizeof out) == static_cast<ssize_t>(sizeof out) ? 0 : 1;
}
