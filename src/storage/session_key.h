// The encrypted session of the Secret Service, algorithm
// "dh-ietf1024-sha256-aes128-cbc-pkcs7": a Diffie-Hellman exchange in the
// 1024-bit MODP group of RFC 2409 (generator 2), HKDF-SHA-256 of the shared
// secret with no salt and no info for a 16-byte key, and AES-128-CBC with
// PKCS#7 padding for every secret that crosses the bus, under a fresh IV
// each time.
//
// The providers do not read the exchange alike. Some take a public key only
// as exactly 128 bytes, some read one whose top bit is set as a negative
// number, and some hash the shared secret with its leading zero bytes and
// some without them. So ours is always 128 bytes with its top bit clear, and
// an exchange whose shared secret starts with a zero byte is not used at
// all: with a first byte that is not zero, every reading gives the same key.
//
// No GLib here: outside bytes come in as plain spans.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/secret_bytes.h"

namespace vireko::keyring {

inline constexpr std::string_view sessionAlgorithm = "dh-ietf1024-sha256-aes128-cbc-pkcs7";
inline constexpr std::size_t sessionPublicKeySize = 128;
inline constexpr std::size_t sessionIvSize = 16;

// A secret as it crosses the bus: the IV (the secret's "parameters") and
// the ciphertext (its "value").
struct SealedSecret {
  std::vector<std::uint8_t> iv;
  std::vector<std::uint8_t> ciphertext;
};

// The session's AES key, agreed with the service.
class SessionCipher {
 public:
  explicit SessionCipher(SecretBytes key) : key_(std::move(key)) {}

  SealedSecret seal(std::span<const std::uint8_t> plaintext) const;

  // The plaintext, or nothing when the IV is not 16 bytes, the ciphertext
  // is not a whole number of blocks (at least one), or the padding is not
  // exactly PKCS#7's. A key that differs from the service's fails here
  // about 255 times in 256; the rest give garbage, which an exchange that
  // agrees on the first try never meets.
  std::optional<SecretBytes> open(std::span<const std::uint8_t> iv,
                                  std::span<const std::uint8_t> ciphertext) const;

 private:
  SecretBytes key_;
};

// Our half of one exchange.
class SessionKeyPair {
 public:
  // A fresh private key, drawn again until its public key is 128 bytes
  // with the top bit clear. Throws std::system_error when the kernel gives
  // no random bytes.
  static SessionKeyPair generate();

  // The pair of a given private key (big-endian, any length), whatever
  // the form of its public key.
  explicit SessionKeyPair(std::span<const std::uint8_t> privateKey);

  std::span<const std::uint8_t, sessionPublicKeySize> publicKey() const noexcept {
    return publicKey_;
  }

  // The session's cipher for the service's public key, read as an unsigned
  // big-endian number of any length. Nothing when the shared secret starts
  // with a zero byte: the caller closes that session and opens another.
  // Throws HostError(storage) when the key is not in the group (not above 1
  // and below the prime less 1).
  std::optional<SessionCipher> agree(std::span<const std::uint8_t> servicePublicKey) const;

 private:
  SessionKeyPair() = default;

  SecretBytes privateKey_;
  std::array<std::uint8_t, sessionPublicKeySize> publicKey_{};
};

}  // namespace vireko::keyring
