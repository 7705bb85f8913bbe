// Test support: a vault as the extension makes one.
//
// The account is the RFC 6238 SHA-1 test account (secret "12345678901234567890"
// in Base32), so its codes are published: at time 59 with 6 digits, "287082".
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace vireko::testing {

inline constexpr const char* vaultPassword = "Sample vault phrase 7xq9";
inline constexpr const char* wrongPassword = "Other sample phrase z";
inline constexpr const char* rfcSecret = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";
inline constexpr const char* sampleUsername = "public-student";
inline constexpr const char* samplePassword = "demo-secret-val";

// The vault key text (Base64url) derived from vaultPassword and the fixed
// salt; derived once per process.
const std::string& vaultKeyText();
// The salt as Base64url text.
std::string saltText();

// A record in the one-time-code form whose connection id is `id`, for an
// account on the portal host.
nlohmann::json otpRecordFor(const std::string& id);
// The same account in the older sign-in form: "mode" "login_otp" and a
// user name and password in the credential.
nlohmann::json loginRecordFor(const std::string& id);

// `record` sealed under the vault key into {"v":1,"salt",...}.
nlohmann::json seal(const nlohmann::json& record);

// The import request the extension sends for `record`.
nlohmann::json importRequest(const std::string& id, const nlohmann::json& record);

// The sign-in page the account may be filled on.
std::string portalSignInPage();

}  // namespace vireko::testing
