// What a kept-open host leaves behind: the browser holds one host for a
// whole session, so after every reply its memory is read as another
// process of the user (or a crash dump) would read it, and no secret of
// the session may be in it. The host must also refuse core dumps.
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>
#include <unordered_map>

#include <gtest/gtest.h>

#include "accounts/otp_generator.h"
#include "base/native_build.h"
#include "crypto/base64url.h"
#include "crypto/envelope.h"
#include "crypto/key_derivation.h"
#include "testing/helpers.h"
#include "testing/keyring.h"
#include "testing/process.h"
#include "testing/vault_fixture.h"

namespace vireko {
namespace {

using nlohmann::json;
using testing::HostCopy;
using testing::RunningProcess;

const std::string origin = "chrome-extension://abcdefghijklmnopabcdefghijklmnop/";

// AddressSanitizer keeps freed memory aside, unwiped, to catch late uses,
// and reserves terabytes of shadow memory: its builds cannot be scanned.
using testing::sanitizedBuild;

std::vector<std::uint8_t> randomBytes(std::size_t count) {
  std::vector<std::uint8_t> bytes(count);
  EXPECT_EQ(getrandom(bytes.data(), count, 0), static_cast<ssize_t>(count));
  return bytes;
}

// `count` random characters of `alphabet`: values found nowhere else.
std::string randomText(std::string_view alphabet, std::size_t count) {
  std::string text;
  for (std::uint8_t byte : randomBytes(count)) text += alphabet[byte % alphabet.size()];
  return text;
}

std::string bytesText(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// The secrets of one session, each under the name a failure reports: random
// text, so that any piece of one found in the host is a copy of it.
struct SessionSecrets {
  std::string vaultPassword = randomText("abcdefghijklmnopqrstuvwxyz0123456789", 24);
  std::vector<std::uint8_t> salt = randomBytes(envelopeFormat::saltSize);
  std::string keyText = encode(derived(vaultPassword, salt));
  std::string otpSecret = randomText("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567", 32);
  std::string username = randomText("abcdefghijklmnopqrstuvwxyz", 20);
  std::string password = randomText("abcdefghijklmnopqrstuvwxyz", 20);

  std::vector<std::pair<std::string, std::string>> needles() const {
    return {{"vault password", vaultPassword},
            {"vault key text", keyText},
            {"vault key bytes", bytesText(decode(keyText).span())},
            {"TOTP secret text", otpSecret},
            {"TOTP secret bytes", bytesText(OTPGenerator::decodeBase32(otpSecret).span())},
            {"user name", username},
            {"password", password}};
  }
};

// A record in the older sign-in form, with a user name and password.
json olderRecord(const std::string& id, const SessionSecrets& secrets) {
  return {{"v", 1},
          {"connection", {{"id", id}, {"token", "synthetic"}}},
          {"mode", "login_otp"},
          {"credential",
           {{"issuer", "Scan"},
            {"name", "student@portal.example"},
            {"secret", secrets.otpSecret},
            {"algorithm", "SHA1"},
            {"digits", 6},
            {"period", 30},
            {"domains", {std::string(NativeBuild::portalHost)}},
            {"username", secrets.username},
            {"password", secrets.password}}}};
}

// Pieces this long of a random secret are found nowhere else by chance,
// yet short enough to catch the tail the allocator leaves of a freed copy
// after writing its own pointers over the head.
constexpr std::size_t pieceLength = 10;

// Where each secret still is: one line per secret and mapping, with the
// number of places a piece of it starts; empty when there is none.
std::string residue(const RunningProcess& host, const SessionSecrets& secrets) {
  const auto needles = secrets.needles();
  std::unordered_map<std::string_view, std::size_t> pieces;  // piece -> needle
  std::vector<bool> firstTwo(65536);
  for (std::size_t n = 0; n < needles.size(); ++n) {
    const std::string& needle = needles[n].second;
    for (std::size_t at = 0; at + pieceLength <= needle.size(); ++at) {
      const std::string_view piece(needle.data() + at, pieceLength);
      pieces.emplace(piece, n);
      firstTwo[static_cast<std::uint8_t>(piece[0]) << 8 | static_cast<std::uint8_t>(piece[1])] =
          true;
    }
  }
  std::ostringstream found;
  for (const auto& mapping : host.writableMemory()) {
    std::vector<std::size_t> counts(needles.size());
    const std::string& bytes = mapping.bytes;
    for (std::size_t at = 0; at + pieceLength <= bytes.size(); ++at) {
      if (!firstTwo[static_cast<std::uint8_t>(bytes[at]) << 8 |
                    static_cast<std::uint8_t>(bytes[at + 1])]) {
        continue;
      }
      const auto piece = pieces.find(std::string_view(bytes.data() + at, pieceLength));
      if (piece != pieces.end()) ++counts[piece->second];
    }
    for (std::size_t n = 0; n < needles.size(); ++n) {
      if (counts[n] == 0) continue;
      found << "  " << needles[n].first << ": " << counts[n] << " pieces in "
            << (mapping.name.empty() ? "anonymous memory" : mapping.name) << "\n";
    }
  }
  return found.str();
}

// True when `text` is somewhere in the host's writable memory: shows that
// the scan sees what the host holds.
bool holds(const RunningProcess& host, std::string_view text) {
  for (const auto& mapping : host.writableMemory()) {
    if (mapping.bytes.find(text) != std::string::npos) return true;
  }
  return false;
}

std::string replyError(const json& reply) {
  return reply.value("ok", false) ? "" : reply.value("error", std::string("malformed reply"));
}

// The "Max core file size" soft and hard limits of /proc/<pid>/limits.
std::string coreLimits(pid_t pid) {
  std::ifstream limits("/proc/" + std::to_string(pid) + "/limits");
  std::string line;
  while (std::getline(limits, line)) {
    if (!line.starts_with("Max core file size")) continue;
    std::istringstream fields(line.substr(std::strlen("Max core file size")));
    std::string soft, hard;
    fields >> soft >> hard;
    return soft + " " + hard;
  }
  return "no core limit";
}

// Where /proc/<pid>/exe leads, as the keyring program, running as the same
// user, reads it to name the client that asks it for a secret.
std::string programSeenBySameUser(pid_t pid) {
  char target[4096];
  const ssize_t length =
      readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), target, sizeof target);
  if (length <= 0) return std::string("unreadable: ") + std::strerror(errno);
  return std::string(target, static_cast<std::size_t>(length));
}

// No core file, from the kernel or a dump collector, can hold the host's
// secrets; and the keyring program, running as the same user, can see which
// program asks it for them. Root reads any process's link by its
// capabilities, so that half needs a normal user (scripts/test runs one).
TEST(HostHardening, NoCoreDumpAndTheKeyringProgramCanNameTheHost) {
  REQUIRE_PRIVATE_SESSION();
  const HostCopy copy(std::vector<std::string>{origin});
  RunningProcess host({copy.executable().string(), origin});
  ASSERT_EQ(replyError(json::parse(host.request(R"({"type":"status"})"))), "");

  EXPECT_EQ(coreLimits(host.pid()), "0 0");
  if (geteuid() == 0) GTEST_SKIP() << "root reads the link whatever the host does";
  EXPECT_EQ(programSeenBySameUser(host.pid()), copy.executable().string());
}

TEST(SecretsInMemory, NoSecretOfTheSessionOutlivesItsReply) {
  REQUIRE_PRIVATE_SESSION();
  if (sanitizedBuild) GTEST_SKIP() << "a sanitized build keeps freed memory on purpose";
  const SessionSecrets secrets;
  const std::string id = testing::newUuid();
  const json envelope = encrypt({{"v", 1}, {"salt", encode(secrets.salt)}},
                                olderRecord(id, secrets), secrets.keyText);

  const HostCopy copy(std::vector<std::string>{origin});
  RunningProcess host({copy.executable().string(), origin}, RunningProcess::Access::memory);
  const std::vector<std::pair<json, std::string>> session = {
      {{{"type", "import"}, {"id", id}, {"vault", envelope}, {"key", secrets.keyText}}, ""},
      {{{"type", "metadata"}, {"id", id}}, ""},
      {{{"type", "fill"}, {"id", id}, {"url", testing::portalSignInPage()}}, ""},
      {{{"type", "lock"}, {"id", id}}, ""},
      {{{"type", "unlock"}, {"id", id}, {"password", "scan-wrong-password"}}, "LOCKED"},
      {{{"type", "unlock"}, {"id", id}, {"password", secrets.vaultPassword}}, ""},
      {{{"type", "delete"}, {"id", id}}, ""},
  };
  for (const auto& [request, expectedError] : session) {
    const std::string type = request["type"];
    SCOPED_TRACE(type);
    if (type == "fill") {
      // A code too close to the end of its 30-second step is refused
      // without being made; wait for a fresh step instead.
      const auto now = std::chrono::system_clock::now().time_since_epoch();
      const auto intoStep = std::chrono::duration_cast<std::chrono::seconds>(now).count() % 30;
      if (intoStep >= 24) std::this_thread::sleep_for(std::chrono::seconds(31 - intoStep));
    }
    const json reply = json::parse(host.request(request.dump()));
    ASSERT_EQ(replyError(reply), expectedError) << reply.dump();
    // The vault store keeps the origin for the whole session.
    ASSERT_TRUE(holds(host, origin)) << "the host's memory could not be read";
    const std::string left = residue(host, secrets);
    EXPECT_EQ(left, "") << "after the reply to " << type << ", the host still holds\n" << left;
  }
}

}  // namespace
}  // namespace vireko
