#include "host/channel.h"

#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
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

// More stack than one request takes below the loop: the handlers, the JSON
// library, the cipher and the keyring client together reach about 20 KiB.
constexpr std::size_t requestStackBytes = 128 * 1024;

// Frees of the heap wipe what they free, but a request's frames leave its
// plaintext on the stack too (the serialiser's buffer, the key derivation's
// blocks, short strings held in place). Called where the request was
// called from, so its frame starts where the request's frames started.
//
// Only the pages a request reached can hold anything of it: a stack page
// the process never touched is not in memory, and the kernel gives it
// zero-filled on first use. Writing the whole area would bring in every
// such page, most of the area after a short request, and those faults cost
// a cold request more than the request itself. So the area's pages are
// asked about (mincore) and each is wiped when it is in memory, or when
// its state cannot be told. The area is asked about in one call. Where it
// reaches below the stack's mapping, into the unmapped gap there, mincore
// fails with ENOMEM: then the area's mapped pages, the ones from the
// mapping's lowest page up, are found by halving (a few calls) and asked
// about in one call.
[[gnu::noinline]] void wipeRequestStack() noexcept {
  char area[requestStackBytes];
  static const auto pageSize = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto begin = reinterpret_cast<std::uintptr_t>(area);
  const auto end = begin + sizeof area;
  const std::uintptr_t first = begin & ~(pageSize - 1);
  const std::size_t pages = (end - first + pageSize - 1) / pageSize;
  const auto pageAt = [&](std::size_t index) {
    return reinterpret_cast<void*>(first + index * pageSize);
  };
  // One entry a page; pages are 4 KiB at the least.
  unsigned char states[requestStackBytes / 4096 + 2];
  // The area's pages from `low` up are the mapped ones.
  std::size_t low = 0;
  int asked = ::mincore(pageAt(0), pages * pageSize, states);
  if (asked != 0 && errno == ENOMEM) {
    const auto mapped = [&](std::size_t index) {
      unsigned char state = 0;
      return ::mincore(pageAt(index), pageSize, &state) == 0 || errno != ENOMEM;
    };
    // The top page holds this frame, so it is mapped.
    std::size_t high = pages - 1;
    while (low < high) {
      const std::size_t middle = low + (high - low) / 2;
      if (mapped(middle)) {
        high = middle;
      } else {
        low = middle + 1;
      }
    }
    asked = ::mincore(pageAt(low), (pages - low) * pageSize, states);
  }
  const std::size_t count = pages - low;
  if (asked != 0) std::fill(states, states + count, 1);
  for (std::size_t i = 0; i < count; ++i) {
    if ((states[i] & 1) == 0) continue;
    const auto page = reinterpret_cast<std::uintptr_t>(pageAt(low + i));
    const std::uintptr_t from = std::max(page, begin);
    const std::uintptr_t to = std::min(page + pageSize, end);
    explicit_bzero(reinterpret_cast<void*>(from), to - from);
  }
  // Keeps the compiler from shrinking or dropping the area.
  asm volatile("" : : "r"(area) : "memory");
}

// The framed reply to the next request, or nothing when the loop has to
// end. Everything that held the request is freed when it returns; kept out
// of line so that its frames lie below its caller's, where the wipe reaches.
[[gnu::noinline]] std::optional<std::string> nextReply(int in, VaultStore& vault,
                                                       const RequestHandler& handler) {
  std::optional<std::vector<std::uint8_t>> header;
  try {
    header = readExact(in, frameHeaderSize);
  } catch (const HostError&) {
    return std::nullopt;
  }
  if (!header) return std::nullopt;

  const std::uint32_t length = frameLength(header->data());
  // The bound is checked before a single body byte is read or allocated.
  if (length < 1 || length > maximumRequestLength) return std::nullopt;

  std::optional<std::vector<std::uint8_t>> body;
  try {
    body = readExact(in, length);
  } catch (const HostError&) {
    return std::nullopt;
  }
  if (!body) return std::nullopt;

  nlohmann::json request;
  try {
    request =
        parseJson(std::string_view(reinterpret_cast<const char*>(body->data()), body->size()));
  } catch (const nlohmann::json::parse_error&) {
    return std::nullopt;
  }
  if (!request.is_object()) return std::nullopt;

  try {
    return frame(replyEnvelope(handler, request, vault).dump());
  } catch (...) {
    return std::nullopt;
  }
}

// One request: false when the loop has to end.
bool serveOne(int in, int out, VaultStore& vault, const RequestHandler& handler) {
  const std::optional<std::string> reply = nextReply(in, vault, handler);
  // Wiped before the reply leaves: once the browser holds the answer, the
  // host holds nothing of the question.
  wipeRequestStack();
  // Header and body go out in one write, so the browser never sees a reply
  // that has begun but not ended.
  return reply && writeAll(out, *reply);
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
