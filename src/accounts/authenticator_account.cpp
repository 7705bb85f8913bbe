#include "accounts/authenticator_account.h"

#include <cmath>
#include <cstddef>
#include <limits>

#include <uuid/uuid.h>

#include "accounts/otp_generator.h"
#include "accounts/vault_record.h"
#include "base/authenticator_failure.h"
#include "base/failure.h"
#include "base/unicode_text.h"

namespace vireko {
namespace {

constexpr std::size_t maxNameLength = 200;
constexpr std::size_t maxIssuerLength = 200;
constexpr std::size_t maxUsernameLength = 200;
constexpr std::size_t maxPasswordLength = 4096;
constexpr std::size_t maxDomains = 10;
constexpr std::size_t maxDomainLength = 253;
constexpr std::size_t maxLabelLength = 63;
// The extension keeps the counter in a JSON number, which carries integers
// exactly only up to 2^53 - 1.
constexpr std::uint64_t maxCounter = 9007199254740991ULL;

[[noreturn]] void refuse() { throw AuthenticatorError(AuthenticatorFailure::invalid); }
[[noreturn]] void misshapen() { throw HostError(HostFailure::invalid); }

bool atMost(std::string_view text, std::size_t limit) noexcept {
  auto length = unicode::characterCount(text);
  return length && *length <= limit;
}

bool isLabelCharacter(char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
}

// The integral value of a JSON number when it fits a signed 64-bit integer.
std::optional<std::int64_t> integralValue(const nlohmann::json& value) {
  if (value.is_number_unsigned()) {
    auto number = value.get<std::uint64_t>();
    if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return {};
    return static_cast<std::int64_t>(number);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_number_float()) {
    double number = value.get<double>();
    // 2^63 itself is the first double past the int64 range, so the upper
    // bound is exclusive; the lower bound -2^63 is representable.
    if (std::isfinite(number) && std::trunc(number) == number && number >= -0x1p63 &&
        number < 0x1p63) {
      return static_cast<std::int64_t>(number);
    }
  }
  return {};
}

const std::string& stringMember(const nlohmann::json& object, std::string_view key) {
  auto found = object.find(key);
  if (found == object.end() || !found->is_string()) misshapen();
  return found->get_ref<const std::string&>();
}

std::int64_t integerMember(const nlohmann::json& object, std::string_view key) {
  auto found = object.find(key);
  if (found == object.end()) misshapen();
  auto value = integralValue(*found);
  if (!value) misshapen();
  return *value;
}

std::vector<std::string> stringsMember(const nlohmann::json& object, std::string_view key) {
  auto found = object.find(key);
  if (found == object.end() || !found->is_array()) misshapen();
  std::vector<std::string> strings;
  strings.reserve(found->size());
  for (const auto& element : *found) {
    if (!element.is_string()) misshapen();
    strings.push_back(element.get<std::string>());
  }
  return strings;
}

}  // namespace

std::string newAccountId() {
  uuid_t bytes;
  uuid_generate_random(bytes);
  char text[37];
  uuid_unparse_upper(bytes, text);
  return std::string(text, 36);
}

bool AuthenticatorAccount::validDomain(std::string_view text) noexcept {
  // Every accepted entry is ASCII letters, digits, hyphens and dots, in which
  // each byte is one character; so a byte count over the bound refuses the
  // entry whatever it holds, and the label rules run on short input only.
  if (text.empty() || text.size() > maxDomainLength) return false;

  std::size_t labels = 0;
  bool allNumeric = true;
  std::size_t start = 0;
  while (true) {
    std::size_t end = text.find('.', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view label = text.substr(start, end - start);
    if (label.empty() || label.size() > maxLabelLength) return false;
    if (label.front() == '-' || label.back() == '-') return false;
    for (char c : label) {
      if (!isLabelCharacter(c)) return false;
      if (c < '0' || c > '9') allNumeric = false;
    }
    ++labels;
    if (end == text.size()) break;
    start = end + 1;
  }
  if (labels < 2) return false;
  // Four numbers would be read as an IPv4 address, not a name; five or more
  // cannot be one.
  if (labels == 4 && allNumeric) return false;
  return true;
}

void AuthenticatorAccount::validate() const {
  if (!unicode::hasNonSpace(name).value_or(false)) refuse();
  if (!atMost(name, maxNameLength)) refuse();
  if (!atMost(issuer, maxIssuerLength)) refuse();
  if (unicode::hasControl(name).value_or(true) || unicode::hasControl(issuer).value_or(true)) {
    refuse();
  }
  if (digits != 6 && digits != 8) refuse();
  if (period < 15 || period > 120) refuse();
  if (type != "totp" && type != "hotp") refuse();
  if (algorithm != "SHA1" && algorithm != "SHA256" && algorithm != "SHA512") refuse();
  // Checked whatever the type, though only "hotp" codes use the counter.
  if (counter > maxCounter) refuse();
  if (domains.size() > maxDomains) refuse();
  for (const auto& domain : domains) {
    if (!validDomain(domain)) refuse();
  }
  if (username && !atMost(*username, maxUsernameLength)) refuse();
  if (password && !atMost(*password, maxPasswordLength)) refuse();
  OTPGenerator::decodeBase32(secret);
}

AuthenticatorAccount account(const nlohmann::json& record) {
  if (!record.is_object() || record.empty()) misshapen();
  auto credentialEntry = record.find(vaultRecord::credentialMember);
  if (credentialEntry == record.end() || !credentialEntry->is_object()) misshapen();
  const auto& credential = *credentialEntry;

  // Every shape check comes before any rule of validate(), so a record that
  // is both misshapen and invalid reports the shape error.
  const auto& issuer = stringMember(credential, vaultRecord::issuerMember);
  const auto& name = stringMember(credential, vaultRecord::nameMember);
  const auto& secret = stringMember(credential, vaultRecord::secretMember);
  const auto& algorithm = stringMember(credential, vaultRecord::algorithmMember);
  auto digits = integerMember(credential, vaultRecord::digitsMember);
  auto period = integerMember(credential, vaultRecord::periodMember);
  auto domains = stringsMember(credential, vaultRecord::domainsMember);

  auto mode = record.find(vaultRecord::modeMember);
  if (mode == record.end() || !mode->is_string() ||
      mode->get_ref<const std::string&>() != vaultRecord::otpMode) {
    misshapen();
  }
  // Only the one-time-code form is accepted: a record still carrying sign-in
  // secrets must be rewritten before an account is built from it.
  if (credential.contains(vaultRecord::usernameMember)) misshapen();
  if (credential.contains(vaultRecord::passwordMember)) misshapen();

  AuthenticatorAccount built{
      .issuer = issuer,
      .name = name,
      .secret = secret,
      .algorithm = algorithm,
      .digits = digits,
      .period = period,
      .type = "totp",
      .counter = 0,
      .domains = std::move(domains),
  };
  built.validate();
  return built;
}

}  // namespace vireko
