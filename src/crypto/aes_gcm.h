// AES-256-GCM with a 96-bit nonce and a 128-bit tag, the cipher of the vault
// envelope. A sealed message is the GCM ciphertext followed by its tag, the
// layout the browser's WebCrypto produces and expects.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <span>
#include <vector>

#include "base/secret_bytes.h"

namespace vireko {

inline constexpr std::size_t aesGcmKeySize = 32;
inline constexpr std::size_t aesGcmNonceSize = 12;
inline constexpr std::size_t aesGcmTagSize = 16;

// The cipher's own error: the tag did not verify (wrong key, or an altered
// nonce, ciphertext, tag or associated data). Deliberately not a HostError,
// so the channel reports it as a storage failure. what() is a fixed text.
class AuthenticationFailure : public std::exception {
 public:
  const char* what() const noexcept override;
};

// ciphertext || tag of `plaintext` under `key` (32 bytes) and `nonce`
// (12 bytes), authenticating `associatedData` as well. Throws
// std::invalid_argument when the key or nonce has another size.
std::vector<std::uint8_t> sealAesGcm(std::span<const std::uint8_t> key,
                                     std::span<const std::uint8_t> nonce,
                                     std::span<const std::uint8_t> associatedData,
                                     std::span<const std::uint8_t> plaintext);

// The plaintext of `sealed` (ciphertext || tag). Throws AuthenticationFailure
// when the tag does not verify, std::invalid_argument when the key or nonce
// has another size or `sealed` is shorter than a tag. No byte of an
// unauthenticated plaintext ever leaves this function.
SecretBytes openAesGcm(std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce,
                       std::span<const std::uint8_t> associatedData,
                       std::span<const std::uint8_t> sealed);

}  // namespace vireko
