// decrypt() of arbitrary envelopes. An input is a key text, a line feed and
// the envelope's JSON text, so seeds can carry a real vault with its key.
//
// Whatever opens must seal again under the same key and open to the same
// record.
#include <cstdint>
#include <string_view>

#include "base/failure.h"
#include "crypto/envelope.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t newline = input.find('\n');
  if (newline == std::string_view::npos) return 0;
  const std::string_view keyText = input.substr(0, newline);
  const nlohmann::json envelope = nlohmann::json::parse(input.substr(newline + 1), nullptr, false);
  if (envelope.is_discarded()) return 0;

  nlohmann::json record;
  try {
    record = vireko::decrypt(envelope, keyText);
  } catch (const vireko::HostError& error) {
    FUZZ_CHECK(error.failure() == vireko::HostFailure::invalid);
    return 0;
  } catch (const vireko::AuthenticationFailure&) {
    return 0;
  } catch (const nlohmann::json::parse_error&) {
    return 0;
  }
  FUZZ_CHECK(record.is_object());
  const nlohmann::json resealed = vireko::encrypt(envelope, record, keyText);
  FUZZ_CHECK(vireko::decrypt(resealed, keyText) == record);
  return 0;
}
