#include "crypto/key_derivation.h"

#include <optional>
#include <stdexcept>

#include <nettle/pbkdf2.h>
#include <utf8proc.h>

#include "base/failure.h"
#include "crypto/envelope.h"

namespace vireko {
namespace {

// UTF-16 code units of `text`, counting at most up to `limit + 1`, or nothing
// when the text is not well-formed UTF-8 (overlong forms and surrogates
// included: such a password cannot have come from the browser).
std::optional<std::size_t> utf16Length(std::string_view text, std::size_t limit) {
  const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  std::size_t units = 0;
  std::size_t offset = 0;
  while (offset < text.size()) {
    utf8proc_int32_t codePoint = 0;
    const utf8proc_ssize_t read = utf8proc_iterate(
        bytes + offset, static_cast<utf8proc_ssize_t>(text.size() - offset), &codePoint);
    if (read <= 0) return std::nullopt;
    offset += static_cast<std::size_t>(read);
    // Code points beyond the Basic Multilingual Plane take a surrogate pair.
    units += codePoint > 0xFFFF ? 2 : 1;
    // An over-long password fails with the same error whatever follows, so
    // the rest of it is not read.
    if (units > limit) break;
  }
  return units;
}

}  // namespace

SecretBytes pbkdf2HmacSha256(std::span<const std::uint8_t> password,
                             std::span<const std::uint8_t> salt, unsigned iterations,
                             std::size_t length) {
  // nettle asserts on both, which would abort the process.
  if (iterations == 0 || length == 0) {
    throw std::invalid_argument("PBKDF2 needs at least one iteration and one byte");
  }
  SecretBytes key(length);
  pbkdf2_hmac_sha256(password.size(), password.data(), iterations, salt.size(), salt.data(), length,
                     key.data());
  return key;
}

SecretBytes derived(std::string_view password, std::span<const std::uint8_t> salt) {
  const auto length = utf16Length(password, maximumPasswordLength);
  if (!length || *length < minimumPasswordLength || *length > maximumPasswordLength) {
    throw HostError(HostFailure::locked);
  }
  if (salt.size() != envelopeFormat::saltSize) throw HostError(HostFailure::locked);
  return pbkdf2HmacSha256({reinterpret_cast<const std::uint8_t*>(password.data()), password.size()},
                          salt, envelopeFormat::derivationIterations, envelopeFormat::keySize);
}

}  // namespace vireko
