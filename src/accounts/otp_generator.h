// One-time codes: HOTP (counter-based) and TOTP (time-based) codes of an
// account, and the strict Base32 decoder for its shared secret.
//
// Stateless: the generator never changes the account (an HOTP counter is not
// advanced) and remembers nothing between calls.
#pragma once

#include <string>
#include <string_view>

#include "accounts/authenticator_account.h"
#include "base/secret_bytes.h"

namespace vireko::OTPGenerator {

// The bytes of a Base32 secret (alphabet "A".."Z", "2".."7"; no lower case,
// no "=" padding, no separators). Accepts 16 to 1024 characters whose count
// modulo 8 is 0, 2, 4, 5 or 7 and whose last character carries no set bits
// beyond the final whole byte; n characters give floor(5n / 8) bytes.
// Throws AuthenticatorError(AuthenticatorFailure::invalid) otherwise.
SecretBytes decodeBase32(std::string_view text);

// The code of `account` at `at` seconds since 1970-01-01 00:00 UTC: `digits`
// decimal digits, zero-padded. A "hotp" account uses its counter and ignores
// `at` beyond the time check; a "totp" account uses floor(at / period).
// Throws AuthenticatorError(AuthenticatorFailure::invalid) when `at` is
// negative, not finite or not below 2^53 - 1, and whatever validate() throws.
std::string code(const AuthenticatorAccount& account, double at);

}  // namespace vireko::OTPGenerator
