// Plays an extension's session against a built host over the real framed
// protocol and prints each request and reply readably.
//
//   demo <host-executable>
//
// Run it inside scripts/private-session: it installs nothing, but the host
// it talks to uses the session's keyring.
#include <sys/random.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/native_build.h"
#include "base/origins.h"
#include "crypto/base64url.h"
#include "crypto/envelope.h"
#include "crypto/key_derivation.h"
#include "testing/running_process.h"

namespace {

namespace fs = std::filesystem;

const std::string origin = "chrome-extension://abcdefghijklmnopabcdefghijklmnop/";

// One host process, as the browser holds it for a connection.
class Connection {
 public:
  explicit Connection(const std::string& host) : host_({host, origin}) {}
  // The browser closing the port ends the host's loop.
  ~Connection() { host_.finish(); }
  nlohmann::json request(const nlohmann::json& message) {
    return nlohmann::json::parse(host_.request(message.dump()));
  }

 private:
  vireko::testing::RunningProcess host_;
};

// What the demo prints of a request: the vault key, the password and the
// sealed vault are shown as placeholders, never as their values.
nlohmann::json printable(nlohmann::json request) {
  if (request.contains("key")) request["key"] = "<vault key>";
  if (request.contains("password")) request["password"] = "<password>";
  if (request.contains("vault")) request["vault"] = "<sealed vault envelope>";
  return request;
}

int failures = 0;

// Sends one request, prints it and its reply, and checks the reply's kind.
nlohmann::json step(Connection& connection, const char* title, const nlohmann::json& request,
                    const char* expected) {
  const nlohmann::json reply = connection.request(request);
  const std::string outcome = reply.value("ok", false) ? "ok" : reply.value("error", "?");
  const bool asExpected = outcome == expected;
  if (!asExpected) ++failures;
  std::printf("== %s (expected %s%s)\n-> %s\n<- %s\n\n", title, expected,
              asExpected ? "" : ", DIFFERENT", printable(request).dump().c_str(),
              reply.dump(2).c_str());
  return reply;
}

std::string randomUuid() {
  std::uint8_t b[16];
  if (getrandom(b, sizeof b, 0) != sizeof b) throw std::runtime_error("getrandom");
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  char text[37];
  std::snprintf(text, sizeof text,
                "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
                b[15]);
  return text;
}

// What the extension does before an import: derive the vault key from the
// password and a fresh salt, and seal the vault record under it.
nlohmann::json importRequest(const std::string& id, const std::string& password) {
  std::uint8_t salt[16];
  if (getrandom(salt, sizeof salt, 0) != sizeof salt) throw std::runtime_error("getrandom");
  const std::string key = vireko::encode(vireko::derived(password, salt));
  const nlohmann::json record = {
      {"v", 1},
      {"connection", {{"id", id}, {"token", "demo-connection"}}},
      {"mode", "otp"},
      {"credential",
       {{"issuer", "Demo portal"},
        {"name", "student@portal.example"},
        // The RFC 6238 test account's secret: never printed, never answered.
        {"secret", "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ"},
        {"algorithm", "SHA1"},
        {"digits", 6},
        {"period", 30},
        {"domains", {std::string(vireko::NativeBuild::portalHost)}}}}};
  const nlohmann::json envelope =
      vireko::encrypt({{"v", 1}, {"salt", vireko::encode(salt)}}, record, key);
  return {{"type", "import"}, {"id", id}, {"vault", envelope}, {"key", key}};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: demo <host-executable>\n");
    return 2;
  }
  try {
    // The host only serves origins listed beside it, as the installer
    // leaves it; stage a copy that way.
    const fs::path directory =
        fs::temp_directory_path() / ("vireko-demo-" + std::to_string(getpid()));
    fs::create_directories(directory);
    const fs::path host = directory / "VirekoSecureStorage";
    fs::copy_file(argv[1], host);
    std::ofstream(directory / std::string(vireko::allowedOriginsFileName))
        << vireko::allowedOriginsText({origin});
    std::printf("Host %s, allowed origin %s\n\n", host.c_str(), origin.c_str());

    {
      Connection connection(host.string());
      const std::string id = randomUuid();
      const std::string password = "correct horse battery staple";
      const std::string page =
          "https://" + std::string(vireko::NativeBuild::portalHost) + "/admin/authentifizierung";
      step(connection, "status", {{"type", "status"}}, "ok");
      step(connection, "import a freshly sealed vault", importRequest(id, password), "ok");
      step(connection, "metadata: the record without secret, user name, password or claim",
           {{"type", "metadata"}, {"id", id}}, "ok");
      // The host refuses a code with under 5 seconds left ("CODE_EXPIRING");
      // like the extension, wait for the next time step then.
      const auto second = std::time(nullptr) % 30;
      if (second >= 25) std::this_thread::sleep_for(std::chrono::seconds(30 - second));
      step(connection, "fill: the one-time code for the portal's sign-in page",
           {{"type", "fill"}, {"id", id}, {"url", page}}, "ok");
      step(connection, "fill on a page that is not the sign-in page",
           {{"type", "fill"}, {"id", id}, {"url", "https://elsewhere.example.org/login"}},
           "INVALID_REQUEST");
      step(connection, "lock", {{"type", "lock"}, {"id", id}}, "ok");
      step(connection, "metadata while locked", {{"type", "metadata"}, {"id", id}}, "LOCKED");
      step(connection, "unlock with a wrong password",
           {{"type", "unlock"}, {"id", id}, {"password", "not the vault password"}}, "LOCKED");
      step(connection, "unlock with the right password",
           {{"type", "unlock"}, {"id", id}, {"password", password}}, "ok");
      step(connection, "delete", {{"type", "delete"}, {"id", id}}, "ok");
      step(connection, "metadata after delete", {{"type", "metadata"}, {"id", id}},
           "STORAGE_ERROR");
    }
    std::printf("%s\n", failures == 0 ? "Every reply was as expected."
                                      : "Some replies were not as expected.");
    fs::remove_all(directory);
    return failures == 0 ? 0 : 1;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "demo failed: %s\n", error.what());
    return 1;
  }
}
