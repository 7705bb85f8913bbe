// The vault envelope: the encrypted vault record as the extension creates it,
// {"v": 1, "salt": ..., "nonce": ..., "ciphertext": ...}, byte values in
// unpadded Base64url. Every constant of that format lives here.
//
// The extension derives the vault key from the vault password and "salt"
// (see key_derivation.h) and seals the record with AES-256-GCM under that key
// and the format tag; the host only ever re-seals a record under the stored
// key, rewriting "nonce" and "ciphertext" and nothing else.
#pragma once

#include <cstddef>
#include <string_view>

#include <nlohmann/json.hpp>

#include "crypto/aes_gcm.h"  // AuthenticationFailure, the cipher's error

namespace vireko {
namespace envelopeFormat {

// Associated data of every seal and open. Not stored in the envelope: an
// envelope sealed under anything else does not open.
inline constexpr std::string_view formatTag = "vireko-vault:v1";
inline constexpr int version = 1;

inline constexpr std::size_t keySize = aesGcmKeySize;      // the vault key
inline constexpr std::size_t nonceSize = aesGcmNonceSize;  // per seal, random
inline constexpr std::size_t tagSize = aesGcmTagSize;      // last bytes of "ciphertext"
inline constexpr std::size_t saltSize = 16;                // key-derivation salt
// PBKDF2-HMAC-SHA-256 work factor. The extension derives its vault keys with
// this same count: under any other count no existing vault would unlock.
inline constexpr unsigned derivationIterations = 600000;

inline constexpr std::string_view versionMember = "v";
inline constexpr std::string_view saltMember = "salt";
inline constexpr std::string_view nonceMember = "nonce";
inline constexpr std::string_view ciphertextMember = "ciphertext";

}  // namespace envelopeFormat

// Opens `envelope` with the vault key `keyText` (Base64url) and returns the
// vault record. Reads only "v", "nonce" and "ciphertext". Checks, in order:
// "v" is a number equal to 1, "nonce" and "ciphertext" are strings; the key
// text, then the ciphertext, then the nonce decode; the key is 32 bytes, the
// nonce 12, the ciphertext longer than its 16-byte tag. Any of these fails
// with HostError(invalid). Then:
//   - AuthenticationFailure when the tag does not verify;
//   - nlohmann::json::parse_error when the plaintext is not a JSON object or
//     array, or nests deeper than maximumJsonDepth (base/bounded_json.h);
//     its text names only a position, never the plaintext;
//   - HostError(invalid) when it is an array.
nlohmann::json decrypt(const nlohmann::json& envelope, std::string_view keyText);

// `envelope` with "nonce" and "ciphertext" replaced by a fresh seal of
// `record` (compact JSON) under `keyText`; every other member is kept.
// Throws nlohmann::json::type_error when the record holds text that is not
// UTF-8, HostError(invalid) when the key text does not decode,
// std::invalid_argument when the key is not 32 bytes, std::system_error when
// no random nonce can be drawn. The caller's envelope is untouched on failure.
nlohmann::json encrypt(nlohmann::json envelope, const nlohmann::json& record,
                       std::string_view keyText);

}  // namespace vireko
