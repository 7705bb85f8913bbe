// A connection the browser keeps open for days: one host process serving
// request after request against the session's real keyring. Its memory and
// its descriptors must stay flat, and every reply must stay right.
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "testing/helpers.h"
#include "testing/keyring.h"
#include "testing/process.h"
#include "testing/running_process.h"
#include "testing/vault_fixture.h"

namespace vireko {
namespace {

using nlohmann::json;
using testing::RunningProcess;

const std::string origin = "chrome-extension://abcdefghijklmnopabcdefghijklmnop/";


std::size_t openDescriptors(pid_t process) {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(
           std::filesystem::path("/proc") / std::to_string(process) / "fd")) {
    ++count;
  }
  return count;
}

// The wire code of a reply: "ok" or its error.
std::string code(const json& reply) {
  return reply.value("ok", false) ? "ok" : reply.value("error", "no error code");
}

// The keyring is reached through GIO alone: while a host fills, its map of
// mappings holds GIO and no libsecret.
TEST(LongLivedHost, AFillMapsGioAndNoLibsecret) {
  REQUIRE_PRIVATE_SESSION();
  testing::HostCopy copy{std::vector<std::string>{origin}};
  RunningProcess host({copy.executable().string(), origin});
  auto send = [&](const json& message) { return json::parse(host.request(message.dump())); };
  const std::string id = testing::newUuid();
  ASSERT_EQ(code(send(testing::importRequest(id, testing::otpRecordFor(id)))), "ok");
  const json fill = {{"type", "fill"}, {"id", id}, {"url", testing::portalSignInPage()}};
  // A fill refused as too close to the step's end has read the keyring too.
  const std::string filled = code(send(fill));
  EXPECT_TRUE(filled == "ok" || filled == "CODE_EXPIRING") << filled;

  std::ostringstream maps;
  maps << std::ifstream("/proc/" + std::to_string(host.pid()) + "/maps").rdbuf();
  EXPECT_NE(maps.str().find("libgio-2.0.so"), std::string::npos) << maps.str();
  EXPECT_EQ(maps.str().find("libsecret"), std::string::npos) << maps.str();
  send({{"type", "delete"}, {"id", id}});
  host.finish();
}

// One long mix of every request type on one connection. Every 500th
// stretch a second vault is imported, read and deleted, and the first is
// locked, read locked, refused a fill, refused a wrong password and
// unlocked; between them, metadata, fills and status requests.
TEST(LongLivedHost, ThousandsOfMixedRequestsKeepMemoryAndDescriptorsFlat) {
  REQUIRE_PRIVATE_SESSION();
  // AddressSanitizer's builds run a shorter session: enough vault reads for
  // LeakSanitizer to see a leak of each one at the host's normal exit, which
  // is what that build is there for; it keeps freed memory aside, so its
  // resident size says nothing.
  const bool sanitizedBuild = testing::sanitizedBuild;
  const int total = sanitizedBuild ? 400 : 20000;
  const int measuredFrom = sanitizedBuild ? 100 : 2000;

  testing::HostCopy copy{std::vector<std::string>{origin}};
  RunningProcess host({copy.executable().string(), origin});
  auto send = [&](const json& message) { return json::parse(host.request(message.dump())); };

  const std::string kept = testing::newUuid();
  const std::string passing = testing::newUuid();
  ASSERT_EQ(code(send(testing::importRequest(kept, testing::otpRecordFor(kept)))), "ok");
  const json fill = {{"type", "fill"}, {"id", kept}, {"url", testing::portalSignInPage()}};
  const json metadata = {{"type", "metadata"}, {"id", kept}};

  struct Step {
    json request;
    const char* expected;
  };
  const Step stretch[] = {
      {testing::importRequest(passing, testing::otpRecordFor(passing)), "ok"},
      {{{"type", "metadata"}, {"id", passing}}, "ok"},
      {{{"type", "delete"}, {"id", passing}}, "ok"},
      {{{"type", "metadata"}, {"id", passing}}, "STORAGE_ERROR"},
      {{{"type", "lock"}, {"id", kept}}, "ok"},
      {metadata, "LOCKED"},
      {fill, "LOCKED"},
      {{{"type", "unlock"}, {"id", kept}, {"password", testing::wrongPassword}}, "LOCKED"},
      {{{"type", "unlock"}, {"id", kept}, {"password", testing::vaultPassword}}, "ok"},
  };
  const json everyday[] = {metadata, fill, {{"type", "status"}}};

  std::size_t peakAtStart = 0;
  std::size_t descriptorsAtStart = 0;
  int wrong = 0;
  for (int i = 0; i < total; ++i) {
    if (i == measuredFrom) {
      peakAtStart = host.statusKilobytes("VmHWM");
      descriptorsAtStart = openDescriptors(host.pid());
    }
    const int inStretch = i % 500;
    json reply;
    std::string expected;
    if (inStretch < static_cast<int>(std::size(stretch))) {
      reply = send(stretch[inStretch].request);
      expected = stretch[inStretch].expected;
    } else {
      const json& request = everyday[i % std::size(everyday)];
      reply = send(request);
      expected = "ok";
      // A fill in the last seconds of a code's step is refused on purpose.
      if (request == fill && code(reply) == "CODE_EXPIRING") expected = "CODE_EXPIRING";
      if (request == metadata && code(reply) == "ok" && reply["result"]["connection"]["id"] != kept)
        expected = "the kept vault's metadata";
    }
    if (code(reply) != expected && ++wrong <= 5) {
      ADD_FAILURE() << "request " << i << ": expected " << expected << ", got " << reply;
    }
  }
  EXPECT_EQ(wrong, 0);

  const std::size_t peakAtEnd = host.statusKilobytes("VmHWM");
  EXPECT_EQ(openDescriptors(host.pid()), descriptorsAtStart);
  if (!sanitizedBuild) {
    EXPECT_LT(peakAtEnd - peakAtStart, 1024u)
        << "peak resident memory grew from " << peakAtStart << " kB at request " << measuredFrom
        << " to " << peakAtEnd << " kB at request " << total;
  }
  // A normal exit, so that a sanitized build reports what leaked.
  host.closeInput();
  EXPECT_EQ(host.wait(std::chrono::seconds(30)), 0);
}

}  // namespace
}  // namespace vireko
