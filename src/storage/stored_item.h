// The stored item: the JSON object the vault store keeps for one vault,
//   {"vault": <vault envelope>, "key": "<vault key, Base64url>", "locked": <bool>}
// Other members are kept as they are. The request handlers write it; the
// store neither reads nor checks what is inside.
//
// Its vault's record (accounts/vault_record.h) is brought to the
// one-time-code form the first time the host loads an item in an older form,
// so that a sign-in user name and password are dropped for good.
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

namespace vireko {
namespace storedItem {

inline constexpr std::string_view vaultMember = "vault";
inline constexpr std::string_view keyMember = "key";
inline constexpr std::string_view lockedMember = "locked";

}  // namespace storedItem

// The stored item `item` with its record in the one-time-code form.
//
// When the record already is in that form, returns `item` exactly as it came
// (same "nonce" and "ciphertext"), so the caller sees no change and saves
// nothing. Otherwise removes "username" and "password" from the credential,
// sets "mode" to "otp", and re-seals the record under the item's own key with
// a fresh nonce; nothing else in the item, envelope or record changes. The
// item's "locked" flag is neither read nor changed.
//
// Throws HostError(invalid) when "vault" is not an object or "key" not a
// string (checked before any decryption), or when the record's "credential"
// is not an object; the errors of decrypt and encrypt pass through unchanged.
nlohmann::json otpRecord(nlohmann::json item);

// otpRecord, also handing back the record it opened: the plaintext of the
// returned item's envelope, so a caller about to open that envelope anyway
// need not decrypt it twice.
struct OpenedItem {
  nlohmann::json item;
  nlohmann::json record;
};
OpenedItem otpRecordOpened(nlohmann::json item);

}  // namespace vireko
