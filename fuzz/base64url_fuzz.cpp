// decode() of arbitrary text. Every byte string has exactly one accepted
// text, so whatever decodes must encode back to the same text.
#include <cstdint>
#include <string_view>

#include "base/failure.h"
#include "crypto/base64url.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    const vireko::SecretBytes bytes = vireko::decode(text);
    FUZZ_CHECK(bytes.size() == size * 3 / 4);
    FUZZ_CHECK(vireko::encode(bytes) == text);
  } catch (const vireko::HostError& error) {
    FUZZ_CHECK(error.failure() == vireko::HostFailure::invalid);
  }

  // And the other way round: any bytes within the bound survive the trip.
  if (size > 0 && size <= vireko::maximumBase64urlLength / 4 * 3) {
    const std::span<const std::uint8_t> raw(data, size);
    const vireko::SecretBytes back = vireko::decode(vireko::encode(raw));
    FUZZ_CHECK(vireko::equalConstantTime(back, raw));
  }
  return 0;
}
