// Memory, stack and time stay bounded whatever a connection sends, and
// whatever the Secret Service does: the real executable over real pipes.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <thread>

#include <gtest/gtest.h>

#include "base/bounded_json.h"
#include "crypto/aes_gcm.h"
#include "crypto/base64url.h"
#include "crypto/envelope.h"
#include "storage/system_vault.h"
#include "testing/build_paths.h"
#include "testing/keyring.h"
#include "testing/process.h"
#include "testing/vault_fixture.h"

namespace vireko {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::frame;
using testing::frameMessage;
using testing::HostCopy;
using testing::RunningProcess;

const std::string origin = "chrome-extension://abcdefghijklmnopabcdefghijklmnop/";
const std::string statusRequest = frame(R"({"type":"status"})");
// Generous for a loaded machine; a host that waits for input it will never
// get fails these by minutes, not milliseconds.
constexpr auto prompt = 10s;

std::string nestedArrays(std::size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

bool isStatusReply(const std::optional<std::string>& body) {
  return body && json::parse(*body)["ok"] == true &&
         json::parse(*body)["result"].contains("version");
}

// A host that has answered one request and so waits in the loop for the
// next header, its input left open.
struct WaitingHost {
  HostCopy copy{std::vector<std::string>{origin}};
  RunningProcess process{{copy.executable().string(), origin}};
  WaitingHost() {
    EXPECT_TRUE(process.write(statusRequest));
    EXPECT_TRUE(isStatusReply(process.readFrame(prompt)));
  }
};

TEST(ResourceBounds, AnAnnouncedBodyCostsAtMostItsBoundWhileItIsAwaited) {
  WaitingHost host;
  const std::size_t before = host.process.statusKilobytes("VmRSS");
  // The largest body announced, a few bytes of it sent, then a stall.
  const std::string body = R"({"type":"status"})" + std::string(65536 - 17, ' ');
  ASSERT_TRUE(host.process.write(testing::frameHeaderText(65536) + body.substr(0, 17)));
  std::this_thread::sleep_for(300ms);
  const std::size_t waiting = host.process.statusKilobytes("VmRSS");
  EXPECT_LT(waiting, before + 1024)
      << "kB resident before " << before << ", while waiting " << waiting;
  EXPECT_FALSE(host.process.wait(0ms)) << "the host gave up on a body still arriving";

  ASSERT_TRUE(host.process.write(body.substr(17)));
  EXPECT_TRUE(isStatusReply(host.process.readFrame(prompt)));
  EXPECT_LT(host.process.statusKilobytes("VmHWM"), before + 2048);
  host.process.closeInput();
  EXPECT_EQ(host.process.wait(prompt), 0);
}

TEST(ResourceBounds, AnOutOfBoundLengthEndsTheConnectionWithoutWaitingForItsBody) {
  for (const std::uint32_t length : {0xffffffffu, 0x80000000u, 65537u, 0u}) {
    SCOPED_TRACE(length);
    WaitingHost host;
    ASSERT_TRUE(host.process.write(testing::frameHeaderText(length)));
    // Standard input stays open: only the header can have ended the loop.
    EXPECT_EQ(host.process.wait(prompt), 0);
    EXPECT_FALSE(host.process.readFrame(0ms));
  }
}

// Requests nested as deep as the size bound allows end the connection as
// unparseable text does, and never take the stack down.
TEST(ResourceBounds, DeeplyNestedRequestsEndTheConnectionCleanly) {
  auto padded = [](std::string body) {
    if (body.size() < 65536) body.append(65536 - body.size(), ' ');
    return body;
  };
  const std::string statusPrefix = R"({"type":"status","x":)";
  // A real vault and its key, so that only the nesting can stop the import
  // before its envelope is copied into the stored item and serialised.
  const std::string id = testing::newUuid();
  std::string importPrefix = testing::importRequest(id, testing::otpRecordFor(id)).dump();
  ASSERT_TRUE(importPrefix.ends_with("}}"));  // "vault" is the last member
  importPrefix.resize(importPrefix.size() - 2);
  importPrefix += ",\"x\":";
  const struct {
    const char* name;
    std::string body;
  } cases[] = {
      {"65536 open brackets", std::string(65536, '[')},
      {"32768 closed levels", nestedArrays(32768)},
      {"deep member of a status request",
       statusPrefix + nestedArrays((65536 - statusPrefix.size() - 1) / 2) + "}"},
      {"deep member of an import's vault",
       importPrefix + nestedArrays((65536 - importPrefix.size() - 2) / 2) + "}}"},
      {"objects, as deep as fits",
       [] {
         std::string text;
         while (text.size() + 6 + text.size() / 5 < 65536) text += "{\"a\":";
         const std::size_t depth = text.size() / 5;
         return text + "0" + std::string(depth, '}');
       }()},
      {"one level past the bound, small",
       padded(statusPrefix + nestedArrays(maximumJsonDepth) + "}")},
  };
  HostCopy host(std::vector<std::string>{origin});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_LE(c.body.size(), 65536u);
    const auto result = host.session(origin, frame(c.body) + statusRequest);
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.out, "") << "no reply, not even to the request after it";
  }
  // Within the bound, the same shape is an ordinary request.
  const auto result =
      host.session(origin, frame(statusPrefix + nestedArrays(maximumJsonDepth - 1) + "}"));
  EXPECT_EQ(result.exitStatus, 0);
  EXPECT_TRUE(isStatusReply(testing::unframe(result.out).at(0)));
}

// The vault's record is decrypted, copied and serialised into the metadata
// reply; a record planted in the keyring nested far deeper than any the
// extension writes is refused as unusable, and the host carries on.
TEST(ResourceBounds, DeeplyNestedRecordsInTheKeyringAreRefusedNotFollowed) {
  REQUIRE_PRIVATE_SESSION();
  const std::string id = testing::newUuid();
  SystemVault store(origin);
  // The record's text with a nested member before its closing brace, sealed
  // by hand so that nothing in this process recurses over it.
  auto plantRecordWith = [&](const std::string& member) {
    std::string plaintext = testing::otpRecordFor(id).dump();
    plaintext.insert(plaintext.size() - 1, ",\"extra\":" + member);
    const std::vector<std::uint8_t> nonce(envelopeFormat::nonceSize, 5);
    const auto sealed = sealAesGcm(
        decode(testing::vaultKeyText()), nonce,
        std::span(reinterpret_cast<const std::uint8_t*>(envelopeFormat::formatTag.data()),
                  envelopeFormat::formatTag.size()),
        std::span(reinterpret_cast<const std::uint8_t*>(plaintext.data()), plaintext.size()));
    store.save(id, {{"vault",
                     {{"v", 1},
                      {"salt", testing::saltText()},
                      {"nonce", encode(nonce)},
                      {"ciphertext", encode(sealed)}}},
                    {"key", testing::vaultKeyText()},
                    {"locked", false}});
  };
  HostCopy host(std::vector<std::string>{origin});
  const std::string metadata = frameMessage({{"type", "metadata"}, {"id", id}});

  // The deepest record a vault can carry: its ciphertext is bounded by the
  // longest Base64url text decode() accepts.
  const std::size_t deepest = (maximumBase64urlLength / 4 * 3 - 16 - 400) / 2;
  plantRecordWith(nestedArrays(deepest));
  auto result = host.session(origin, metadata + statusRequest);
  EXPECT_EQ(result.exitStatus, 0);
  EXPECT_EQ(result.err, "");
  auto replies = testing::unframe(result.out);
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(json::parse(replies[0]), json::parse(R"({"ok":false,"error":"STORAGE_ERROR"})"));
  EXPECT_TRUE(isStatusReply(replies[1]));

  // Nested within the bound, the member comes back in the reply.
  plantRecordWith(nestedArrays(maximumJsonDepth - 2));
  result = host.session(origin, metadata);
  replies = testing::unframe(result.out);
  ASSERT_EQ(replies.size(), 1u);
  const json reply = json::parse(replies[0]);
  EXPECT_EQ(reply["ok"], true) << replies[0];
  EXPECT_EQ(reply["result"]["extra"], json::parse(nestedArrays(maximumJsonDepth - 2)));
  store.remove(id);
}

// A Secret Service that takes the call and never answers: the request is
// refused within the store's deadline, and the next request is served.
TEST(ResourceBounds, AHungSecretServiceIsAStorageErrorWithinTheDeadline) {
  if (!testing::isIsolatedChild()) {
    REQUIRE_PRIVATE_SESSION();
    const auto child =
        testing::rerunCurrentTest({"/usr/bin/dbus-run-session", "--", VIREKO_HUNG_SECRET_SERVICE});
    EXPECT_TRUE(testing::passedAlone(child)) << child.out << child.err;
    return;
  }
  WaitingHost host;
  const std::string metadata = frameMessage({{"type", "metadata"}, {"id", testing::newUuid()}});
  const auto deadline = SecretServiceClient::defaultDeadline;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(host.process.write(metadata));
    const auto reply = host.process.readFrame(deadline + prompt);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(reply) << "no answer";
    EXPECT_EQ(json::parse(*reply), json::parse(R"({"ok":false,"error":"STORAGE_ERROR"})"));
    EXPECT_GE(took, deadline - 100ms) << "the service cannot have answered";
    EXPECT_LT(took, deadline + 3s);
    ASSERT_TRUE(host.process.write(statusRequest));
    EXPECT_TRUE(isStatusReply(host.process.readFrame(prompt)));
  }
  host.process.closeInput();
  EXPECT_EQ(host.process.wait(prompt), 0);
}

}  // namespace
}  // namespace vireko
