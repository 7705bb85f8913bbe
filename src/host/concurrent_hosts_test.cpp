// Several browser connections on one vault at once: eight real host
// processes, each with its own sequence of requests, against the private
// keyring. The keyring is the only coordination there is.
#include <array>
#include <map>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "accounts/authenticator_account.h"
#include "crypto/envelope.h"
#include "storage/stored_item.h"
#include "storage/system_vault.h"
#include "testing/keyring.h"
#include "testing/process.h"
#include "testing/vault_fixture.h"

namespace vireko {
namespace {

using nlohmann::json;

const std::string origin = "chrome-extension://abcdefghijklmnopabcdefghijklmnop/";
constexpr int hosts = 8;

// The errors a request may meet when another connection changes the vault
// between two of its own requests; anything else is a fault.
const std::map<std::string, std::set<std::string>> allowedErrors = {
    {"import", {}},
    {"lock", {}},
    {"unlock", {}},
    {"metadata", {"LOCKED"}},
    {"fill", {"LOCKED", "CODE_EXPIRING"}},
};

std::string checkReply(const std::string& type, const std::string& body) {
  const json reply = json::parse(body, nullptr, false);
  if (reply.is_discarded() || !reply.is_object() || reply.size() != 2 || !reply.contains("ok")) {
    return "malformed reply to " + type + ": " + body;
  }
  if (reply["ok"] == true) {
    if (!reply.contains("result") || !reply["result"].is_object()) return "no result: " + body;
    const json& result = reply["result"];
    if (type == "fill" && !(result.contains("code") && result["code"].is_string() &&
                            result["code"].get<std::string>().size() == 6)) {
      return "fill without a code: " + body;
    }
    if (type == "metadata" && result.contains("claim")) return "metadata with its claim: " + body;
    return "";
  }
  if (reply["ok"] != false || !reply.contains("error") || !reply["error"].is_string()) {
    return "malformed error reply: " + body;
  }
  if (!allowedErrors.at(type).contains(reply["error"].get<std::string>())) {
    return type + " failed: " + body;
  }
  return "";
}

TEST(ConcurrentHosts, EightConnectionsOnOneVaultLeaveItWholeAndInTheCurrentForm) {
  REQUIRE_PRIVATE_SESSION();
  const std::string id = testing::newUuid();
  SystemVault store(origin);
  // An item as an older version left it: the record still holds the sign-in
  // user name and password, so every connection's first request races to
  // rewrite it.
  store.save(id, {{"vault", testing::seal(testing::loginRecordFor(id))},
                  {"key", testing::vaultKeyText()},
                  {"locked", false}});

  const std::map<std::string, json> requests = {
      {"import", testing::importRequest(id, testing::loginRecordFor(id))},
      {"lock", {{"type", "lock"}, {"id", id}}},
      {"unlock", {{"type", "unlock"}, {"id", id}, {"password", testing::vaultPassword}}},
      {"metadata", {{"type", "metadata"}, {"id", id}}},
      {"fill", {{"type", "fill"}, {"id", id}, {"url", testing::portalSignInPage()}}},
  };
  const std::array<std::string, 5> cycle = {"metadata", "fill", "lock", "unlock", "import"};

  testing::HostCopy host(std::vector<std::string>{origin});
  std::array<std::vector<std::string>, hosts> sent;
  std::array<testing::ProcessResult, hosts> results;
  std::vector<std::thread> threads;
  for (int h = 0; h < hosts; ++h) {
    // Each connection starts at another point of the cycle, so every kind of
    // request meets every other at once.
    std::string input;
    for (int i = 0; i < 10; ++i) {
      const std::string& type = cycle[(h + i) % cycle.size()];
      sent[h].push_back(type);
      input += testing::frameMessage(requests.at(type));
    }
    threads.emplace_back([&, h, input] { results[h] = host.session(origin, input); });
  }
  for (auto& thread : threads) thread.join();

  for (int h = 0; h < hosts; ++h) {
    SCOPED_TRACE("host " + std::to_string(h));
    EXPECT_EQ(results[h].exitStatus, 0);
    EXPECT_FALSE(results[h].timedOut);
    EXPECT_EQ(results[h].err, "");
    const auto replies = testing::unframe(results[h].out);
    ASSERT_EQ(replies.size(), sent[h].size()) << results[h].out;
    for (std::size_t i = 0; i < replies.size(); ++i) {
      EXPECT_EQ(checkReply(sent[h][i], replies[i]), "");
      for (const char* secret :
           {testing::rfcSecret, testing::sampleUsername, testing::samplePassword}) {
        EXPECT_EQ(replies[i].find(secret), std::string::npos) << replies[i];
      }
    }
  }

  // One item, which opens under its key and is in the current form.
  testing::ProcessOptions search;
  search.arguments = {"/usr/bin/secret-tool",
                      "search",
                      "--all",
                      "app",
                      std::string(keyringApp),
                      "service",
                      std::string(liveService),
                      "account",
                      origin + "|" + id};
  const testing::ProcessResult items = testing::run(search);
  std::size_t count = 0;
  for (std::size_t at = 0; (at = items.out.find("[/", at)) != std::string::npos; ++at) ++count;
  EXPECT_EQ(count, 1u) << items.out << items.err;

  const json item = store.load(id);
  EXPECT_EQ(otpRecord(item), item) << "the stored record still needs rewriting";
  ASSERT_TRUE(item["locked"].is_boolean());
  const json record = decrypt(item["vault"], item["key"].get<std::string>());
  EXPECT_EQ(record["mode"], "otp");
  EXPECT_FALSE(record["credential"].contains("username"));
  EXPECT_FALSE(record["credential"].contains("password"));
  EXPECT_NO_THROW(account(record));
  store.remove(id);
}

}  // namespace
}  // namespace vireko
