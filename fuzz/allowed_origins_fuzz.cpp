// The allowed-origins file reader, on arbitrary file contents, followed by
// the origin check every listed entry meets at launch.
#include <cstdint>
#include <string_view>

#include "fuzz_check.h"
#include "base/origins.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto origins = vireko::parseAllowedOrigins(text);
  if (!origins) return 0;
  for (const auto& origin : *origins) {
    if (vireko::isExtensionOrigin(origin)) {
      FUZZ_CHECK(vireko::extensionOrigin(std::string_view(origin).substr(19, 32)) == origin);
    }
  }
  return 0;
}
