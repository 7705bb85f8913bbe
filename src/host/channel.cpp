#include "host/channel.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "base/bounded_json.h"
#include "base/failure.h"
#include "base/io.h"
#include "host/frame.h"

namespace vireko {

std::optional<std::vector<std::uint8_t>> readExact(int fd, std::size_t count) {
  std::vector<std::uint8_t> buffer;
  if (count == 0) return buffer;
  buffer.resize(count);
  std::size_t held = 0;
  while (held < count) {
    const ssize_t got = ::read(fd, buffer.data() + held, count - held);
    if (got < 0) {
      if (errno == EINTR) continue;
      // A browser (or a parent) may hand over a non-blocking descriptor:
      // no data yet is not the end of the input.
      if ((errno == EAGAIN || errno == EWOULDBLOCK) && awaitDescriptor(fd, POLLIN)) continue;
      // A broken pipe reads like the end of input.
      if (held == 0) return std::nullopt;
      throw HostError(HostFailure::invalid);
    }
    if (got == 0) {
      if (held == 0) return std::nullopt;
      throw HostError(HostFailure::invalid);
    }
    held += static_cast<std::size_t>(got);
  }
  return buffer;
}

nlohmann::json replyEnvelope(const RequestHandler& handler, const nlohmann::json& request,
                             VaultStore& vault) {
  try {
    return {{"ok", true}, {"result", handler(request, vault)}};
  } catch (const HostError& error) {
    return {{"ok", false}, {"error", rawValue(error.failure())}};
  } catch (...) {
    // Errors of the cipher, the JSON parser and the account rules: the
    // extension only needs to know that the stored data could not be used.
    return {{"ok", false}, {"error", rawValue(HostFailure::storage)}};
  }
}

namespace {

// One request: false when the loop has to end.
bool serveOne(int in, int out, VaultStore& vault, const RequestHandler& handler) {
  std::optional<std::vector<std::uint8_t>> header;
  try {
    header = readExact(in, frameHeaderSize);
  } catch (const HostError&) {
    return false;
  }
  if (!header) return false;

  const std::uint32_t length = frameLength(header->data());
  // The bound is checked before a single body byte is read or allocated.
  if (length < 1 || length > maximumRequestLength) return false;

  std::optional<std::vector<std::uint8_t>> body;
  try {
    body = readExact(in, length);
  } catch (const HostError&) {
    return false;
  }
  if (!body) return false;

  nlohmann::json request;
  try {
    request =
        parseJson(std::string_view(reinterpret_cast<const char*>(body->data()), body->size()));
  } catch (const nlohmann::json::parse_error&) {
    return false;
  }
  if (!request.is_object()) return false;

  std::string reply;
  try {
    reply = frame(replyEnvelope(handler, request, vault).dump());
  } catch (...) {
    return false;
  }
  // Header and body go out in one write, so the browser never sees a reply
  // that has begun but not ended.
  return writeAll(out, reply);
}

}  // namespace

int reserveFrameOutput() noexcept {
  const int frames = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  if (frames < 0) return -1;
  if (dup2(STDERR_FILENO, STDOUT_FILENO) >= 0) return frames;
  // Started with standard error closed: descriptor 1 must still leave the
  // frame stream, so it points at /dev/null. Opened without close-on-exec
  // and kept when it lands on 0 or 2, so that no later open takes a
  // standard descriptor's number.
  const int null = ::open("/dev/null", O_WRONLY);
  if (null < 0) {
    ::close(frames);
    return -1;
  }
  const bool moved = dup2(null, STDOUT_FILENO) >= 0;
  if (null > STDERR_FILENO) ::close(null);
  if (!moved) {
    ::close(frames);
    return -1;
  }
  return frames;
}

void runMessageLoop(int in, int out, VaultStore& vault, const RequestHandler& handler) {
  while (serveOne(in, out, vault, handler)) {
  }
}

}  // namespace vireko
