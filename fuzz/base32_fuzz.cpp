// OTPGenerator::decodeBase32 of arbitrary text. The decoder accepts exactly
// one spelling of each secret, so whatever decodes must encode back to the
// same text.
#include <cstdint>
#include <string>
#include <string_view>

#include "accounts/otp_generator.h"
#include "base/authenticator_failure.h"
#include "fuzz_check.h"

namespace {

// Unpadded encoding: the accumulator carries at most 4 bits from one byte to the next, so it holds
// at most 12.
std::string encodeBase32(const vireko::SecretBytes& bytes) {
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  std::string text;
  std::uint32_t accumulator = 0;
  unsigned bits = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    accumulator = accumulator << 8 | bytes[i];
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      text += alphabet[accumulator >> bits & 31];
    }
    accumulator &= (1U << bits) - 1;
  }
  // Leftover bits are filled up with zeros on the right: the byte 0xFF gives 11111 and then 111,
  // which becomes 11100, so the text is "74".
  if (bits > 0) text += alphabet[accumulator << (5 - bits) & 31];
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    const vireko::SecretBytes bytes = vireko::OTPGenerator::decodeBase32(text);
    // Each character carries 5 bits and an incomplete last byte is dropped: 2 characters hold 10
    // bits and give 1 byte.
    FUZZ_CHECK(bytes.size() == size * 5 / 8);
    FUZZ_CHECK(encodeBase32(bytes) == text);
  } catch (const vireko::AuthenticatorError& error) {
    FUZZ_CHECK(error.failure() == vireko::AuthenticatorFailure::invalid);
  }
  return 0;
}
