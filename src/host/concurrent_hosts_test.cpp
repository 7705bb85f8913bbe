// Several browser connections on one vault at once: real host processes
// against the private keyring. Each request that writes an item holds the
// item's lock from its load to its last keyring call; the races it closes
// are replayed here exactly, with a host that stops between its load and
// its save while another host's request comes in.
#include <array>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "accounts/authenticator_account.h"
#include "base/failure.h"
#include "base/file_lock.h"
#include "crypto/envelope.h"
#include "host/handler.h"
#include "storage/stored_item.h"
#include "storage/system_vault.h"
#include "testing/build_paths.h"
#include "testing/helpers.h"
#include "testing/keyring.h"
#include "testing/process.h"
#include "testing/running_process.h"
#include "testing/test_session.h"
#include "testing/vault_fixture.h"

namespace vireko {
namespace {

namespace fs = std::filesystem;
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

// The keyring's own listing of the items stored for `id`.
testing::ProcessResult storedItems(const std::string& id) {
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
  return testing::runSecretTool(search);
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
  const testing::ProcessResult items = storedItems(id);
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

// A stored item's vault record, opened with its own key.
json storedRecord(SystemVault& store, const std::string& id) {
  const json item = store.load(id);
  return decrypt(item["vault"], item["key"].get<std::string>());
}

json okReply() { return {{"ok", true}, {"result", json::object()}}; }

// The two processes of `interleave`: the paused host's command, which ends
// in the folder it signals through, and the other host's.
struct HostPair {
  std::vector<std::string> paused;
  fs::path signals;
  std::vector<std::string> other;
};

// One host stopped right after its load (request `first`), and a second
// real host sent `second` meanwhile. The second must not be answered while
// the first holds the item: were it answered, the first would then save
// the copy it loaded over what the second did. Returns both replies, the
// first host's first.
std::pair<json, json> interleave(const json& first, const json& second, const HostPair& hosts) {
  testing::RunningProcess paused(hosts.paused);
  EXPECT_TRUE(paused.write(testing::frameMessage(first)));
  EXPECT_TRUE(testing::eventually([&] { return fs::exists(hosts.signals / "loaded"); }));

  testing::RunningProcess other(hosts.other);
  EXPECT_TRUE(other.write(testing::frameMessage(second)));
  // Long enough for the second request to be done many times over (a
  // delete or an import takes milliseconds) had it not waited.
  std::optional<std::string> early = other.readFrame(std::chrono::milliseconds(1500));
  EXPECT_FALSE(early.has_value()) << "answered while another host held the item: " << *early;

  std::ofstream(hosts.signals / "go").put('\n');
  const auto firstReply = paused.readFrame(std::chrono::seconds(30));
  const auto secondReply = early ? early : other.readFrame(std::chrono::seconds(30));
  EXPECT_TRUE(firstReply && secondReply);
  return {json::parse(firstReply.value_or("null")), json::parse(secondReply.value_or("null"))};
}

// Both hosts outside any sandbox.
std::pair<json, json> interleave(const json& first, const json& second) {
  testing::TemporaryDirectory signals;
  testing::HostCopy host(std::vector<std::string>{origin});
  return interleave(first, second,
                    {{VIREKO_PAUSED_HOST, origin, signals.path().string()},
                     signals.path(),
                     {host.executable().string(), origin}});
}

bool itemExists(const std::string& id) {
  return storedItems(id).out.find("[/") != std::string::npos;
}

// An acknowledged delete stays deleted: an unlock that loaded the item
// before the delete must not save it back afterwards.
TEST(ConcurrentHosts, ADeleteDuringAnUnlockStaysDeleted) {
  REQUIRE_PRIVATE_SESSION();
  const std::string id = testing::newUuid();
  SystemVault store(origin);
  store.save(id, {{"vault", testing::seal(testing::otpRecordFor(id))},
                  {"key", testing::vaultKeyText()},
                  {"locked", true}});
  const auto [unlocked, deleted] =
      interleave({{"type", "unlock"}, {"id", id}, {"password", testing::vaultPassword}},
                 {{"type", "delete"}, {"id", id}});
  EXPECT_EQ(unlocked, okReply());
  EXPECT_EQ(deleted, okReply());
  EXPECT_FALSE(itemExists(id)) << "the deleted vault came back";
}

// An acknowledged import is what is stored afterwards, whether the request
// it met was an unlock or a metadata request that migrates an older record.
TEST(ConcurrentHosts, AnImportDuringAnotherWriteIsWhatStays) {
  REQUIRE_PRIVATE_SESSION();
  for (const bool migrating : {false, true}) {
    SCOPED_TRACE(migrating ? "metadata migrating an older record" : "unlock");
    const std::string id = testing::newUuid();
    SystemVault store(origin);
    store.save(id, {{"vault", testing::seal(migrating ? testing::loginRecordFor(id)
                                                      : testing::otpRecordFor(id))},
                    {"key", testing::vaultKeyText()},
                    {"locked", false}});
    json replacement = testing::otpRecordFor(id);
    replacement["connection"]["token"] = "the imported vault";
    const json first =
        migrating ? json{{"type", "metadata"}, {"id", id}}
                  : json{{"type", "unlock"}, {"id", id}, {"password", testing::vaultPassword}};
    const auto [firstReply, imported] = interleave(first, testing::importRequest(id, replacement));
    EXPECT_EQ(firstReply["ok"], true) << firstReply;
    EXPECT_EQ(imported, okReply());
    EXPECT_EQ(storedRecord(store, id)["connection"]["token"], "the imported vault")
        << "the acknowledged import was overwritten";
    store.remove(id);
  }
}

// A browser installed as Flatpak, as the hosts see it: its folder in the
// home holds copies of the host and of the paused host, which run inside a
// sandbox built as Flatpak builds one for the app.
class FlatpakBrowser {
 public:
  FlatpakBrowser(const fs::path& home, std::string app, const testing::HostCopy& host)
      : app_(std::move(app)), programs_(home / ".var/app" / app_ / "data/hosts") {
    fs::create_directories(programs_);
    for (const fs::directory_entry& file : fs::directory_iterator(host.directory())) {
      fs::copy_file(file.path(), programs_ / file.path().filename());
    }
    fs::copy_file(VIREKO_PAUSED_HOST, programs_ / "vireko_paused_host");
  }

  fs::path host() const { return programs_ / testing::hostExecutable().filename(); }
  fs::path pausedHost() const { return programs_ / "vireko_paused_host"; }
  // A folder both sides of the sandbox see at the same path.
  fs::path shared() const { return programs_; }

  std::vector<std::string> inside(std::vector<std::string> command) const {
    command.insert(command.begin(),
                   {std::string(VIREKO_SOURCE_DIR) + "/scripts/flatpak-sandbox", app_});
    return command;
  }

 private:
  std::string app_;
  fs::path programs_;
};

// Two browsers with the same extension, one of them installed as Flatpak,
// on one vault: the host inside the sandbox and the host outside keep out of
// each other's way, whichever of them stops between its load and its save,
// so an acknowledged delete stays deleted.
TEST(ConcurrentHosts, HostsInsideAndOutsideAFlatpakBrowsersSandboxTakeTurns) {
  REQUIRE_PRIVATE_SESSION();
  testing::TemporaryDirectory root;
  const fs::path home = root.path() / "home";
  const fs::path runtime = root.path() / "run";
  fs::create_directories(home);
  fs::create_directory(runtime);
  fs::permissions(runtime, fs::perms(0700));
  const testing::ScopedVariable homeVariable("HOME", home.string());
  const testing::ScopedVariable runtimeVariable("XDG_RUNTIME_DIR", runtime.string());
  testing::HostCopy host(std::vector<std::string>{origin});
  const FlatpakBrowser chrome(home, "com.google.Chrome", host);

  for (const bool pausedInside : {true, false}) {
    SCOPED_TRACE(pausedInside ? "the unlock in the sandbox" : "the delete in the sandbox");
    const std::string id = testing::newUuid();
    SystemVault store(origin);
    store.save(id, {{"vault", testing::seal(testing::otpRecordFor(id))},
                    {"key", testing::vaultKeyText()},
                    {"locked", true}});
    const fs::path signals = chrome.shared() / id;
    fs::create_directory(signals);
    const std::vector<std::string> paused = {pausedInside ? chrome.pausedHost().string()
                                                          : std::string(VIREKO_PAUSED_HOST),
                                             origin, signals.string()};
    const std::vector<std::string> other = {
        pausedInside ? host.executable().string() : chrome.host().string(), origin};
    const auto [unlocked, deleted] =
        interleave({{"type", "unlock"}, {"id", id}, {"password", testing::vaultPassword}},
                   {{"type", "delete"}, {"id", id}},
                   {pausedInside ? chrome.inside(paused) : paused, signals,
                    pausedInside ? other : chrome.inside(other)});
    EXPECT_EQ(unlocked, okReply());
    EXPECT_EQ(deleted, okReply());
    EXPECT_FALSE(itemExists(id)) << "the deleted vault came back";
  }
}

// Hosts deleting one item at once all succeed: there is nothing left to
// delete, which is what each of them asked for.
TEST(ConcurrentHosts, ConcurrentDeletesAllSucceed) {
  REQUIRE_PRIVATE_SESSION();
  const std::string id = testing::newUuid();
  SystemVault store(origin);
  store.save(id, {{"locked", false}});
  testing::HostCopy host(std::vector<std::string>{origin});
  std::vector<std::unique_ptr<testing::RunningProcess>> deleters;
  {
    // Held while the hosts start, so that their deletes meet at once when
    // it is let go.
    const FileLock held = FileLock::acquire(vaultLockName(origin, id), std::chrono::seconds(5));
    for (int i = 0; i < 4; ++i) {
      deleters.push_back(std::make_unique<testing::RunningProcess>(
          std::vector<std::string>{host.executable().string(), origin}));
      EXPECT_TRUE(deleters.back()->write(testing::frameMessage({{"type", "delete"}, {"id", id}})));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  for (auto& deleter : deleters) {
    const auto reply = deleter->readFrame(std::chrono::seconds(30));
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(json::parse(*reply), okReply());
  }
  EXPECT_FALSE(itemExists(id));
}

// A host that cannot have the item within the lock's deadline answers
// "STORAGE_ERROR" rather than wait without end or write unguarded.
TEST(ConcurrentHosts, AHeldItemPastTheDeadlineIsAStorageError) {
  REQUIRE_PRIVATE_SESSION();
  const std::string id = testing::newUuid();
  SystemVault store(origin, std::string(liveService), SecretServiceClient::defaultDeadline,
                    std::chrono::milliseconds(200));
  store.save(id, {{"locked", false}});
  {
    const FileLock held = FileLock::acquire(vaultLockName(origin, id), std::chrono::seconds(5));
    EXPECT_EQ(testing::hostFailureOf([&] {
                handle({{"type", "delete"}, {"id", id}}, store);
              }),
              HostFailure::storage);
    EXPECT_TRUE(itemExists(id));
  }
  store.remove(id);
}

}  // namespace
}  // namespace vireko
