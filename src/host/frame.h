// The frame of the native-messaging channel, in both directions: a 4-byte
// little-endian body length, then that many bytes of UTF-8 JSON. This is
// the one encoder and decoder of it; the host, the tests, the fuzzers, the
// tools and the benchmarks all frame through here.
//
// Header-only; frameHeader and frameLength make no library calls, so that
// even the benchmark's minimal reference host frames through here without
// linking anything.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <string_view>

namespace vireko {

inline constexpr std::size_t frameHeaderSize = 4;

// The header announcing a body of `length` bytes.
constexpr std::array<std::uint8_t, frameHeaderSize> frameHeader(std::uint32_t length) noexcept {
  return {static_cast<std::uint8_t>(length & 0xff), static_cast<std::uint8_t>(length >> 8 & 0xff),
          static_cast<std::uint8_t>(length >> 16 & 0xff),
          static_cast<std::uint8_t>(length >> 24 & 0xff)};
}

// The body length a header announces. `header` points at frameHeaderSize
// bytes.
constexpr std::uint32_t frameLength(const std::uint8_t* header) noexcept {
  return std::uint32_t{header[0]} | std::uint32_t{header[1]} << 8 | std::uint32_t{header[2]} << 16 |
         std::uint32_t{header[3]} << 24;
}

// Header and body as one string, ready for one write. Throws
// std::length_error when the body is too long for a header to announce.
inline std::string frame(std::string_view body) {
  if (body.size() > std::numeric_limits<std::uint32_t>::max()) {
    throw std::length_error("frame body too long");
  }
  const auto header = frameHeader(static_cast<std::uint32_t>(body.size()));
  std::string framed;
  framed.reserve(frameHeaderSize + body.size());
  framed.append(reinterpret_cast<const char*>(header.data()), header.size());
  framed.append(body);
  return framed;
}

}  // namespace vireko
