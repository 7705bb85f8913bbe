/*
 * Builds vault test data in layers: a plain record, the envelope it is sealed into, and the import
 * message carrying that envelope with its key. The key and the envelope's header use one fixed
 * salt, so deriving from vaultPassword and the header's salt gives the same key again. No call
 * order is needed, as the key is derived on first use.
 */
#include "testing/vault_fixture.h"

#include <array>
#include <cstdint>

#include "base/native_build.h"
#include "crypto/base64url.h"
#include "crypto/envelope.h"
#include "crypto/key_derivation.h"

namespace vireko::testing {
namespace {

const std::array<std::uint8_t, 16> salt = {7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7};

}  // namespace

const std::string& vaultKeyText() {
  static const std::string text = encode(derived(vaultPassword, salt));
  return text;
}

std::string saltText() { return encode(salt); }

nlohmann::json otpRecordFor(const std::string& id) {
  return {{"v", 1},
          {"connection", {{"id", id}, {"token", "synthetic"}}},
          {"mode", "otp"},
          {"credential",
           {{"issuer", "RFC"},
            {"name", "student@portal.example"},
            {"secret", rfcSecret},
            {"algorithm", "SHA1"},
            {"digits", 6},
            {"period", 30},
            {"domains", {std::string(NativeBuild::portalHost)}}}},
          {"claim", {{"device", "laptop"}}}};
}

nlohmann::json loginRecordFor(const std::string& id) {
  // Starts from the one-time-code record, so a change to the shared fields reaches both forms.
  nlohmann::json record = otpRecordFor(id);
  record["mode"] = "login_otp";
  record["credential"]["username"] = sampleUsername;
  record["credential"]["password"] = samplePassword;
  return record;
}

nlohmann::json seal(const nlohmann::json& record) {
  return encrypt({{"v", 1}, {"salt", saltText()}}, record, vaultKeyText());
}

nlohmann::json importRequest(const std::string& id, const nlohmann::json& record) {
  // `id` is not compared with the connection id inside `record`; a caller wanting a consistent
  // request passes the same one to both.
  return {{"type", "import"}, {"id", id}, {"vault", seal(record)}, {"key", vaultKeyText()}};
}

std::string portalSignInPage() {
  return "https://" + std::string(NativeBuild::portalHost) + "/admin/authentifizierung";
}

}  // namespace vireko::testing
