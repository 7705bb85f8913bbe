// Writes the fuzzers' seed corpora from the test fixtures: a real vault
// sealed under its real key, the requests the extension sends, the records
// and addresses the tests use.
//
//   make_fuzz_corpus <corpus directory>    (one folder per fuzz target)
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/native_build.h"
#include "crypto/base64url.h"
#include "host/frame.h"
#include "testing/vault_fixture.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace vireko::testing;

// Set by main() before its first seed() call, because seed() builds its paths from it.
fs::path root;

// Creates the target's folder on demand; a folder that already exists is no error. The stream
// opens for writing from the start, so a second run replaces a seed of the same name instead of
// appending to it. Binary mode keeps the bytes exactly as given.
void seed(const std::string& target, const std::string& name, const std::string& content) {
  fs::create_directories(root / target);
  std::ofstream(root / target / name, std::ios::binary) << content;
}

// Puts each request in its own frame and joins the frames in order, which is the form channel_fuzz
// feeds to the message loop as one connection's input.
std::string session(const std::vector<json>& requests) {
  std::string stream;
  for (const auto& request : requests) stream += vireko::frame(request.dump());
  return stream;
}

}  // namespace

// A wrong argument count ends with status 2 before anything is written.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_fuzz_corpus <corpus directory>\n");
    return 2;
  }
  root = argv[1];
  const std::string id = "3f2a9c1e-7b4d-4e8a-9f61-0c5d2b7a8e13";
  const std::string page = portalSignInPage();
  const json status = {{"type", "status"}};
  // Captures the one id, so that later requests name the same account as the import that comes
  // before them in a session.
  auto request = [&](const char* type) { return json{{"type", type}, {"id", id}}; };
  json fill = request("fill");
  fill["url"] = page;
  json unlock = request("unlock");
  unlock["password"] = vaultPassword;

  seed("channel_fuzz", "status", session({status}));
  seed("channel_fuzz", "empty-object", session({json::object(), status}));
  // Order matters, since the requests of a session run one after another against the same vault.
  // The same fill is sent before and after the lock, so the seed covers both states.
  seed("channel_fuzz", "import-fill-lock",
       session({importRequest(id, otpRecordFor(id)), request("metadata"), fill, request("lock"),
                fill, request("delete")}));
  // One unlock only: each derives a key with 600000 iterations.
  seed("channel_fuzz", "lock-unlock",
       session({importRequest(id, otpRecordFor(id)), request("lock"), unlock, fill}));
  seed("channel_fuzz", "older-record",
       session({importRequest(id, loginRecordFor(id)), request("metadata")}));

  // Kept in a variable because the nonce of this same envelope also serves as a base64url seed
  // below.
  const json sealed = seal(otpRecordFor(id));
  // The fuzzer splits at the first line feed. A dump() without indentation writes none of its own
  // and escapes those inside strings, so the split falls right after the key.
  seed("envelope_fuzz", "otp-record", vaultKeyText() + "\n" + sealed.dump());
  seed("envelope_fuzz", "older-record", vaultKeyText() + "\n" + seal(loginRecordFor(id)).dump());

  seed("base64url_fuzz", "key", vaultKeyText());
  seed("base64url_fuzz", "salt", saltText());
  seed("base64url_fuzz", "nonce", sealed["nonce"].get<std::string>());

  seed("base32_fuzz", "rfc-secret", rfcSecret);
  seed("base32_fuzz", "sixteen", "JBSWY3DPEHPK3PXP");
  // 23 characters are two full groups of 8 and a remainder of 7. They carry 115 bits: 14 bytes and
  // 3 bits left over.
  seed("base32_fuzz", "remainder-seven", "GEZDGNBVGY3TQOJQGEZDGNA");

  seed("account_fuzz", "otp-record", otpRecordFor(id).dump());
  seed("account_fuzz", "older-record", loginRecordFor(id).dump());
  // Moves several fields off the first seed's values at once. 60.0 is written as a floating-point
  // number, which takes the float branch of the integral check, and the issuer holds characters of
  // more than one byte.
  json sha512 = otpRecordFor(id);
  sha512["credential"]["algorithm"] = "SHA512";
  sha512["credential"]["digits"] = 8;
  sha512["credential"]["period"] = 60.0;
  sha512["credential"]["issuer"] = "Kraków 🔑";
  seed("account_fuzz", "sha512", sha512.dump());

  const std::string idp = std::string(vireko::NativeBuild::identityProviderHost);
  seed("signin_page_fuzz", "portal", page);
  seed("signin_page_fuzz", "portal-query", page + "/?next=%2Fhome#top");
  seed("signin_page_fuzz", "identity-provider",
       "https://" + idp + "/simplesaml/module.php/core/loginuserpass.php?AuthState=x");
  // %75 is the letter u, so the decoded path ends in loginuserpass.
  seed("signin_page_fuzz", "escaped",
       "https://" + idp + "/simplesaml/module.php/core/login%75serpass");
  seed("signin_page_fuzz", "port-and-user", "https://u@" + idp + ":443/");

  seed("allowed_origins_fuzz", "one",
       R"(["chrome-extension://abcdefghijklmnopabcdefghijklmnop/"])");
  seed("allowed_origins_fuzz", "two",
       "[\n  \"chrome-extension://abcdefghijklmnopabcdefghijklmnop/\",\n"
       "  \"chrome-extension://ppppppppppppppppppppppppppppppp/\"\n]\n");
  // Valid JSON whose array mixes a string with a number and a null, to reach the handling of
  // element types.
  seed("allowed_origins_fuzz", "mixed", R"(["chrome-extension://x/", 1, null])");
  return 0;
}
