#include "accounts/otp_generator.h"

#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>

#include <nettle/hmac.h>
#include <nettle/sha1.h>
#include <nettle/sha2.h>

#include "base/authenticator_failure.h"

namespace vireko::OTPGenerator {
namespace {

constexpr std::size_t minSecretLength = 16;
constexpr std::size_t maxSecretLength = 1024;
// Times at or beyond 2^53 - 1 are refused: above it a double no longer holds
// every whole second, so consecutive times could share or skip a step.
constexpr double timeLimit = 9007199254740991.0;

[[noreturn]] void refuse() { throw AuthenticatorError(AuthenticatorFailure::invalid); }

// The value of a Base32 character, or -1 for anything outside the alphabet.
int base32Value(unsigned char c) noexcept {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= '2' && c <= '7') return c - '2' + 26;
  return -1;
}

// HMAC of `message` under `key` with one of nettle's HMAC contexts; the
// context, which holds key-derived state, is wiped before it goes out of scope.
template <typename Context, std::size_t DigestSize>
std::array<std::uint8_t, DigestSize> hmac(
    void (*setKey)(Context*, std::size_t, const std::uint8_t*),
    void (*update)(Context*, std::size_t, const std::uint8_t*),
    void (*digest)(Context*, std::size_t, std::uint8_t*), const SecretBytes& key,
    std::span<const std::uint8_t> message) {
  Context context;
  setKey(&context, key.size(), key.data());
  update(&context, message.size(), message.data());
  std::array<std::uint8_t, DigestSize> mac{};
  digest(&context, mac.size(), mac.data());
  explicit_bzero(&context, sizeof context);
  return mac;
}

// RFC 4226 dynamic truncation: 31 bits taken at an offset chosen by the MAC.
std::uint32_t truncate(std::span<const std::uint8_t> mac) noexcept {
  std::size_t offset = mac.back() & 0x0F;
  return (static_cast<std::uint32_t>(mac[offset] & 0x7F) << 24) |
         (static_cast<std::uint32_t>(mac[offset + 1]) << 16) |
         (static_cast<std::uint32_t>(mac[offset + 2]) << 8) |
         static_cast<std::uint32_t>(mac[offset + 3]);
}

template <std::size_t N>
std::uint32_t truncateAndWipe(std::array<std::uint8_t, N>& mac) noexcept {
  std::uint32_t value = truncate(mac);
  explicit_bzero(mac.data(), mac.size());
  return value;
}

std::uint32_t truncatedHmac(const std::string& algorithm, const SecretBytes& key,
                            std::span<const std::uint8_t> message) {
  if (algorithm == "SHA1") {
    auto mac = hmac<hmac_sha1_ctx, SHA1_DIGEST_SIZE>(hmac_sha1_set_key, hmac_sha1_update,
                                                     hmac_sha1_digest, key, message);
    return truncateAndWipe(mac);
  }
  if (algorithm == "SHA256") {
    auto mac = hmac<hmac_sha256_ctx, SHA256_DIGEST_SIZE>(hmac_sha256_set_key, hmac_sha256_update,
                                                         hmac_sha256_digest, key, message);
    return truncateAndWipe(mac);
  }
  if (algorithm == "SHA512") {
    auto mac = hmac<hmac_sha512_ctx, SHA512_DIGEST_SIZE>(hmac_sha512_set_key, hmac_sha512_update,
                                                         hmac_sha512_digest, key, message);
    return truncateAndWipe(mac);
  }
  refuse();  // validate() has already refused any other name
}

}  // namespace

SecretBytes decodeBase32(std::string_view text) {
  // The bounds are counted in bytes although they are meant in characters:
  // every accepted character is one ASCII byte and one character, so any
  // text where the two counts differ holds a byte outside the alphabet and is
  // refused below anyway.
  if (text.size() < minSecretLength || text.size() > maxSecretLength) refuse();
  // These remainders would leave 1, 3 or 6 characters' worth of bits that
  // cannot come from a whole number of bytes.
  switch (text.size() % 8) {
    case 0:
    case 2:
    case 4:
    case 5:
    case 7:
      break;
    default:
      refuse();
  }

  SecretBytes bytes(text.size() * 5 / 8);
  std::size_t written = 0;
  std::uint32_t accumulator = 0;
  unsigned bits = 0;
  for (unsigned char c : text) {
    int value = base32Value(c);
    if (value < 0) refuse();
    accumulator = (accumulator << 5) | static_cast<std::uint32_t>(value);
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      bytes[written++] = static_cast<std::uint8_t>(accumulator >> bits);
    }
    accumulator &= (1U << bits) - 1;
  }
  // Leftover bits must be zero so that each secret has exactly one spelling.
  if (accumulator != 0) refuse();
  return bytes;
}

std::string code(const AuthenticatorAccount& account, double at) {
  // Written so that NaN fails too; -0.0 passes as 0.
  if (!(std::isfinite(at) && at >= 0 && at < timeLimit)) refuse();
  account.validate();
  SecretBytes key = decodeBase32(account.secret);

  std::uint64_t movingFactor =
      account.type == "hotp" ? account.counter
                             : static_cast<std::uint64_t>(at / static_cast<double>(account.period));
  std::array<std::uint8_t, 8> message{};
  for (std::size_t i = 0; i < message.size(); ++i) {
    message[message.size() - 1 - i] = static_cast<std::uint8_t>(movingFactor >> (8 * i));
  }

  std::uint32_t value = truncatedHmac(account.algorithm, key, message);
  value %= account.digits == 8 ? 100000000U : 1000000U;

  std::string text(static_cast<std::size_t>(account.digits), '0');
  for (auto digit = text.rbegin(); digit != text.rend() && value != 0; ++digit, value /= 10) {
    *digit = static_cast<char>('0' + value % 10);
  }
  return text;
}

}  // namespace vireko::OTPGenerator
