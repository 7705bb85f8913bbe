// The allowed-origins file reader, on arbitrary file contents: whatever it
// accepts is a short list of extension origins that the writer writes back
// as a text the reader reads the same way.
#include <cstdint>
#include <string_view>

#include "base/origins.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto origins = vireko::parseAllowedOrigins(text);
  if (!origins) return 0;
  FUZZ_CHECK(origins->size() <= vireko::maximumAllowedOrigins);
  for (const auto& origin : *origins) {
    FUZZ_CHECK(vireko::isExtensionOrigin(origin));
    FUZZ_CHECK(vireko::extensionOrigin(std::string_view(origin).substr(19, 32)) == origin);
  }
  FUZZ_CHECK(vireko::parseAllowedOrigins(vireko::allowedOriginsText(*origins)) == origins);
  return 0;
}
