// The one authenticator account a vault holds: the parameters of its
// one-time codes and the web domains on which it may be used.
//
// An account is never stored. Each request that needs it decrypts the vault
// record and builds a fresh one with account(), which checks the record's
// shape and then validate()s the result.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace vireko {

// A new random UUID in its 36-character upper-case text form.
std::string newAccountId();

struct AuthenticatorAccount {
  // Names this in-memory record only; no operation reads it.
  std::string id = newAccountId();
  std::string issuer;  // may be empty
  std::string name;
  std::string secret;     // Base32, strict form (OTPGenerator::decodeBase32)
  std::string algorithm;  // "SHA1", "SHA256" or "SHA512"
  std::int64_t digits = 0;
  std::int64_t period = 0;  // seconds per time step
  std::string type;         // "totp" or "hotp"
  std::uint64_t counter = 0;
  std::vector<std::string> domains;  // hosts on which the account may be used
  std::optional<std::string> username = std::nullopt;
  std::optional<std::string> password = std::nullopt;

  // Returns when every rule of an account holds; throws
  // AuthenticatorError(AuthenticatorFailure::invalid) at the first that does
  // not, including a secret that does not decode. Text that is not valid
  // UTF-8 breaks the rule it is checked by.
  void validate() const;

  // True when `text` is an acceptable entry of `domains`: a lower-case DNS
  // name of at most 253 characters with two or more labels of 1 to 63
  // letters, digits and inner hyphens, and not four dot-separated numbers.
  static bool validDomain(std::string_view text) noexcept;
};

// The validated account of a decrypted vault record in its one-time-code
// form. The result has a new id, type "totp", counter 0 and no username or
// password.
// Throws HostError(HostFailure::invalid) when the record is misshapen: no
// "credential" object; a missing or mistyped "issuer", "name", "secret",
// "algorithm" (strings), "digits", "period" (numbers with an integral value
// that fits 64 bits; booleans are not numbers) or "domains" (array of
// strings); "mode" other than the string "otp"; or a credential that holds
// "username" or "password" with any value. A well-shaped record whose
// account breaks a rule throws what validate() throws.
AuthenticatorAccount account(const nlohmann::json& record);

}  // namespace vireko
