// The native-messaging channel: framed JSON requests in, framed reply
// envelopes out.
//
// A frame (host/frame.h) is a 4-byte little-endian length followed by that
// many bytes of UTF-8 JSON. Requests carry 1 to 65536 body bytes; replies carry whatever
// the envelope needs. The envelope is {"ok": true, "result": {...}} or
// {"ok": false, "error": "<HostFailure wire code>"}.
//
// This file's loop is the one place where an error becomes a wire code: a
// HostError gives its own code, anything else "STORAGE_ERROR". Framing and
// parse failures end the loop without a reply.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

namespace vireko {

class VaultStore;

// The largest request body the host accepts.
inline constexpr std::uint32_t maximumRequestLength = 65536;

// Reads exactly `count` bytes from `fd`. Returns nothing when the input is
// at its end before the first byte; throws HostError(invalid) when it ends
// after some but not all of them. A count of zero returns empty data
// without reading. Each read asks only for the bytes still missing, so the
// next frame is never consumed. On a non-blocking `fd`, waits for data
// rather than taking "would block" for the end.
std::optional<std::vector<std::uint8_t>> readExact(int fd, std::size_t count);

// Keeps a private duplicate of standard output for frames and points
// descriptor 1 at standard error (at /dev/null when standard error is
// closed), so that nothing a library prints to stdout can land inside the
// frame stream. Returns the duplicate, or -1.
int reserveFrameOutput() noexcept;

// What the loop calls for each request: returns the result object or throws.
using RequestHandler =
    std::function<nlohmann::json(const nlohmann::json& request, VaultStore& vault)>;

// The reply envelope for one handled request.
nlohmann::json replyEnvelope(const RequestHandler& handler, const nlohmann::json& request,
                             VaultStore& vault);

// Reads requests from `in` and answers each on `out` until the input ends,
// a frame is out of bounds, a body is not a JSON object (text nested deeper
// than maximumJsonDepth, base/bounded_json.h, counts as not JSON), or a
// reply cannot be written. A reply is written only once everything that
// held its request has been freed and the stack the request ran on has been
// wiped, so a host whose reply has arrived holds nothing of the request.
void runMessageLoop(int in, int out, VaultStore& vault, const RequestHandler& handler);

}  // namespace vireko
