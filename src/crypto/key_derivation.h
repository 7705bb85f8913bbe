// Password-based derivation of the vault key, so that an unlock can check a
// password against the stored key without the host keeping the password.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "base/secret_bytes.h"

namespace vireko {

// Password lengths derived accepts, in UTF-16 code units: the unit in which
// the extension measures the password the user typed.
inline constexpr std::size_t minimumPasswordLength = 10;
inline constexpr std::size_t maximumPasswordLength = 256;

// The 32-byte vault key for `password` (UTF-8) and `salt`:
// PBKDF2-HMAC-SHA-256 over the password's UTF-8 bytes with 600000
// iterations, the derivation the extension runs in WebCrypto. Throws
// HostError(locked), and nothing else but std::bad_alloc, when the password
// is not valid UTF-8 or is shorter than 10 or longer than 256 UTF-16 code
// units, or when the salt is not 16 bytes. Takes a few hundred milliseconds
// by design.
SecretBytes derived(std::string_view password, std::span<const std::uint8_t> salt);

// The primitive under derived: `length` bytes of PBKDF2-HMAC-SHA-256.
// Throws std::invalid_argument when `iterations` or `length` is zero.
SecretBytes pbkdf2HmacSha256(std::span<const std::uint8_t> password,
                             std::span<const std::uint8_t> salt, unsigned iterations,
                             std::size_t length);

}  // namespace vireko
