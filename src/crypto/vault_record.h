// The vault record: the JSON object inside a vault envelope,
// {"v", "connection", "mode", "credential", "claim", ...}.
//
// Its current form is the one-time-code form: "mode" is the string "otp" and
// the credential has no "username" and no "password" member (a member whose
// value is null counts as present). Records in an older form still carry a
// sign-in user name or password; the host strips them for good the first
// time it loads the item.
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

#include "storage/stored_item.h"

namespace vireko {

namespace vaultRecord {
inline constexpr std::string_view modeMember = "mode";
inline constexpr std::string_view credentialMember = "credential";
inline constexpr std::string_view otpMode = "otp";
inline constexpr std::string_view usernameMember = "username";
inline constexpr std::string_view passwordMember = "password";
}  // namespace vaultRecord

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
