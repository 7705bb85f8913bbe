// The vault record: the JSON object inside a vault envelope, as the
// extension writes it,
//   {"v", "connection": {"id", ...}, "mode", "credential": {...}, "claim", ...}
// Every member name the host reads or removes is named here, once.
//
// Its current form is the one-time-code form: "mode" is the string "otp" and
// the credential has no "username" and no "password" member (a member whose
// value is null counts as present). Records in an older form still carry a
// sign-in user name or password.
#pragma once

#include <string_view>

namespace vireko::vaultRecord {

inline constexpr std::string_view connectionMember = "connection";
inline constexpr std::string_view connectionIdMember = "id";  // of "connection"
inline constexpr std::string_view modeMember = "mode";
inline constexpr std::string_view otpMode = "otp";
inline constexpr std::string_view credentialMember = "credential";
inline constexpr std::string_view claimMember = "claim";

// Members of "credential".
inline constexpr std::string_view issuerMember = "issuer";
inline constexpr std::string_view nameMember = "name";
inline constexpr std::string_view secretMember = "secret";
inline constexpr std::string_view algorithmMember = "algorithm";
inline constexpr std::string_view digitsMember = "digits";
inline constexpr std::string_view periodMember = "period";
inline constexpr std::string_view domainsMember = "domains";
inline constexpr std::string_view usernameMember = "username";
inline constexpr std::string_view passwordMember = "password";

// The credential members that never leave the host.
inline constexpr std::string_view secretCredentialMembers[] = {secretMember, usernameMember,
                                                               passwordMember};

}  // namespace vireko::vaultRecord
