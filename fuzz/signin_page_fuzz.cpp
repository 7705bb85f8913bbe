// supported() of arbitrary page addresses, for an account on both hosts of
// the sign-in flow.
#include <cstdint>
#include <string>
#include <string_view>

#include "accounts/signin_page.h"
#include "base/native_build.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const vireko::AuthenticatorAccount account = [] {
    vireko::AuthenticatorAccount a;
    a.name = "student@portal.example";
    a.secret = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";
    a.algorithm = "SHA1";
    a.digits = 6;
    a.period = 30;
    a.type = "totp";
    a.domains = {std::string(vireko::NativeBuild::portalHost),
                 std::string(vireko::NativeBuild::identityProviderHost)};
    return a;
  }();
  const std::string_view url(reinterpret_cast<const char*>(data), size);
  if (vireko::supported(url, account)) {
    // Nothing but a plain https address can be the sign-in page.
    FUZZ_CHECK(url.starts_with("https://"));
  }
  return 0;
}
