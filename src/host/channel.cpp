#include "host/channel.h"

#include <unistd.h>

#include <cerrno>
#include <string>

#include "host/bounded_json.h"
#include "host/failure.h"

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

bool writeAll(int fd, const std::string& bytes) {
  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    written += static_cast<std::size_t>(n);
  }
  return true;
}

// One request: false when the loop has to end.
bool serveOne(int in, int out, VaultStore& vault, const RequestHandler& handler) {
  std::optional<std::vector<std::uint8_t>> header;
  try {
    header = readExact(in, 4);
  } catch (const HostError&) {
    return false;
  }
  if (!header) return false;

  const auto& b = *header;
  const std::uint32_t length = std::uint32_t{b[0]} | std::uint32_t{b[1]} << 8 |
                               std::uint32_t{b[2]} << 16 | std::uint32_t{b[3]} << 24;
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
    request = parseJson(std::string_view(reinterpret_cast<const char*>(body->data()), body->size()));
  } catch (const nlohmann::json::parse_error&) {
    return false;
  }
  if (!request.is_object()) return false;

  std::string reply;
  try {
    reply = replyEnvelope(handler, request, vault).dump();
  } catch (...) {
    return false;
  }
  const auto size = static_cast<std::uint32_t>(reply.size());
  // Header and body go out in one write, so the browser never sees a reply
  // that has begun but not ended.
  reply.insert(0, std::string{static_cast<char>(size & 0xff), static_cast<char>(size >> 8 & 0xff),
                              static_cast<char>(size >> 16 & 0xff),
                              static_cast<char>(size >> 24 & 0xff)});
  return writeAll(out, reply);
}

}  // namespace

void runMessageLoop(int in, int out, VaultStore& vault, const RequestHandler& handler) {
  while (serveOne(in, out, vault, handler)) {
  }
}

}  // namespace vireko
