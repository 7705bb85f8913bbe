// account() of arbitrary vault records. A record it accepts is a valid
// account: its code can be computed and its pages checked without error.
#include <cstdint>
#include <string>

#include "accounts/authenticator_account.h"
#include "accounts/otp_generator.h"
#include "accounts/signin_page.h"
#include "base/authenticator_failure.h"
#include "base/failure.h"
#include "base/native_build.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const nlohmann::json record = nlohmann::json::parse(data, data + size, nullptr, false);
  if (record.is_discarded()) return 0;

  vireko::AuthenticatorAccount built;
  try {
    built = vireko::account(record);
  } catch (const vireko::HostError& error) {
    FUZZ_CHECK(error.failure() == vireko::HostFailure::invalid);
    return 0;
  } catch (const vireko::AuthenticatorError& error) {
    FUZZ_CHECK(error.failure() == vireko::AuthenticatorFailure::invalid);
    return 0;
  }
  FUZZ_CHECK(built.type == "totp" && !built.username && !built.password);
  const std::string code = vireko::OTPGenerator::code(built, 1111111111.0);
  FUZZ_CHECK(code.size() == static_cast<std::size_t>(built.digits));
  for (const std::string& domain : built.domains) {
    vireko::supported("https://" + domain + "/admin/authentifizierung", built);
  }
  return 0;
}
