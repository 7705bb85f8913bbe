// Unpadded Base64url: the only form in which byte values travel in JSON and
// rest in the secret store (vault keys, salts, nonces, ciphertexts).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/secret_bytes.h"

namespace vireko {

// Longest text decode accepts. It caps the work and memory of every decode
// (at most 18000 bytes out) before anything else looks at the text.
inline constexpr std::size_t maximumBase64urlLength = 24000;

// The bytes that `text` encodes. The text must be 1 to 24000 characters of
// the Base64url alphabet (A-Z a-z 0-9 - _), with no padding, white space or
// line breaks, and must not leave remainder 1 when divided by 4; a final
// group whose unused low bits are not zero is refused too, so every byte
// string has exactly one accepted text. Throws HostError(invalid) otherwise.
// The result is SecretBytes because what is decoded is often a key.
SecretBytes decode(std::string_view text);

// Unpadded Base64url text of `bytes`; empty for no bytes. Never throws
// anything but std::bad_alloc.
std::string encode(std::span<const std::uint8_t> bytes);

}  // namespace vireko
