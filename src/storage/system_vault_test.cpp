// The vault store against a real Secret Service: the private keyring of
// scripts/private-session, or a bare D-Bus session with no service at all.
#include "storage/system_vault.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <iostream>

#include <gio/gio.h>
#include <gtest/gtest.h>

#include "base/failure.h"
#include "storage/secret_service.h"
#include "testing/helpers.h"
#include "testing/build_paths.h"
#include "testing/keyring.h"
#include "testing/process.h"

namespace vireko {
namespace {

using testing::newUuid;
using testing::uniqueService;

const std::string originA = "chrome-extension://aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa/";
const std::string originB = "chrome-extension://bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb/";

// Writes raw secret data under the attributes the store would use.
void writeRaw(const SystemVault& vault, const std::string& id, std::string_view data) {
  SecretServiceClient client("app.vireko.secure_storage.Vault");
  client.store(vault.query(id), "raw", data, "text/plain");
}

TEST(SystemVault, SavesReplacesLoadsAndRemoves) {
  REQUIRE_PRIVATE_SESSION();
  SystemVault vault(originA, uniqueService());
  const std::string id = newUuid();
  EXPECT_EQ(testing::hostFailureOf([&] { vault.load(id); }), HostFailure::storage);

  vault.save(id, {{"key", "first"}, {"locked", false}});
  EXPECT_EQ(vault.load(id), (nlohmann::json{{"key", "first"}, {"locked", false}}));
  vault.save(id, {{"key", "second"}, {"note", "ü"}});
  EXPECT_EQ(vault.load(id), (nlohmann::json{{"key", "second"}, {"note", "ü"}}));

  vault.remove(id);
  EXPECT_EQ(testing::hostFailureOf([&] { vault.load(id); }), HostFailure::storage);
  vault.remove(id);  // nothing there: still fine
  vault.remove(newUuid());
}

TEST(SystemVault, ItemsAreSeparatedByOriginServiceAndSpelling) {
  REQUIRE_PRIVATE_SESSION();
  const std::string service = uniqueService();
  SystemVault a(originA, service), b(originB, service), otherService(originA, uniqueService());
  const std::string id = newUuid();
  std::string upper = id;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  a.save(id, {{"who", "a"}});
  b.save(id, {{"who", "b"}});
  otherService.save(id, {{"who", "other"}});
  a.save(upper, {{"who", "A"}});
  EXPECT_EQ(a.load(id)["who"], "a");
  EXPECT_EQ(b.load(id)["who"], "b");
  EXPECT_EQ(otherService.load(id)["who"], "other");
  EXPECT_EQ(a.load(upper)["who"], "A");

  a.remove(id);
  EXPECT_EQ(b.load(id)["who"], "b");
  EXPECT_EQ(a.load(upper)["who"], "A");
  for (auto* vault : {&b, &otherService}) vault->remove(id);
  a.remove(upper);
}

TEST(SystemVault, DataThatIsNotAnObjectIsRefused) {
  REQUIRE_PRIVATE_SESSION();
  SystemVault vault(originA, uniqueService());
  const std::string id = newUuid();
  writeRaw(vault, id, "[1,2]");
  EXPECT_EQ(testing::hostFailureOf([&] { vault.load(id); }), HostFailure::storage);
  writeRaw(vault, id, "{\"broken\":");
  EXPECT_THROW(vault.load(id), nlohmann::json::parse_error);
  vault.remove(id);
}

// Items with our three attributes and more beside them (written by another
// program, a restored backup, another schema name) are ours: save updates
// every one of them in place rather than adding one that load may never
// read, and remove takes them all.
TEST(SystemVault, SaveUpdatesEveryMatchingItemInPlace) {
  REQUIRE_PRIVATE_SESSION();
  const std::string service = uniqueService();
  SystemVault vault(originA, service);
  const std::string id = newUuid();
  auto countItems = [&] {
    const auto services = testing::keyringServices();
    return std::count(services.begin(), services.end(), service);
  };
  const std::vector<SecretAttributes> planted = {
      [&] {
        SecretAttributes attributes = vault.query(id);
        attributes.emplace_back("note", "restored from a backup");
        return attributes;
      }(),
      [&] {
        SecretAttributes attributes = vault.query(id);
        attributes.emplace_back("xdg:schema", "org.example.Other");
        return attributes;
      }(),
  };
  for (const auto& attributes : planted) testing::plantItem(attributes, R"({"n":0})");
  ASSERT_EQ(countItems(), 2);

  vault.save(id, {{"n", 1}});
  EXPECT_EQ(countItems(), 2);
  for (const auto& attributes : planted) {
    EXPECT_EQ(testing::plantedSecret(attributes), R"({"n":1})") << attributes.back().second;
  }
  EXPECT_EQ(vault.load(id), (nlohmann::json{{"n", 1}}));

  vault.remove(id);
  EXPECT_EQ(countItems(), 0);
}

// Every new connection opens a new session with a new key, and providers
// read the exchange differently (a key's length, its top bit, the shared
// secret's leading zero bytes). Ours is chosen so that every provider
// reads it alike: a write or a read on a new connection stores and gets
// exactly what it was given, and the client never has to open another
// session but for the leading-zero rule. VIREKO_FRESH_SESSIONS sets the
// number of rounds (two connections each).
TEST(SystemVault, EveryNewConnectionAgreesOnItsSessionTheFirstTime) {
  REQUIRE_PRIVATE_SESSION();
  const std::string service = uniqueService();
  const std::string id = newUuid();
  const char* setting = std::getenv("VIREKO_FRESH_SESSIONS");
  // KeePassXC takes several times as long for a session.
  const int rounds = setting != nullptr                          ? std::atoi(setting)
                     : testing::keyringProvider() == "keepassxc" ? 60
                                                                 : 300;
  // One bus connection for all of them, as in one host: KeePassXC asks
  // about each new client connection.
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  ASSERT_NE(bus, nullptr);

  const auto before = SecretServiceClient::sessionCounts();
  int failed = 0;
  for (int round = 0; round < rounds; ++round) {
    // Items of every length up to a few hundred bytes.
    const nlohmann::json item = {{"n", round}, {"pad", std::string(round % 300, 'x')}};
    try {
      SystemVault(originA, service).save(id, item);
      if (SystemVault(originA, service).load(id) != item) ++failed;
    } catch (const HostError&) {
      ++failed;
    }
  }
  EXPECT_EQ(failed, 0);
  SystemVault(originA, service).remove(id);

  const auto after = SecretServiceClient::sessionCounts();
  const unsigned connections = 2 * static_cast<unsigned>(rounds) + 1;
  const unsigned leadingZero = after.leadingZero - before.leadingZero;
  EXPECT_EQ(after.reconnected, before.reconnected);
  EXPECT_EQ(after.opened - before.opened, connections + leadingZero);
  std::cout << "sessions on " << testing::keyringProvider() << ": " << connections
            << " connections, " << after.opened - before.opened << " sessions opened, "
            << leadingZero << " replaced for a leading zero byte, "
            << after.reconnected - before.reconnected << " reconnections, " << failed
            << " failed rounds\n";
  g_object_unref(bus);
}

// A service whose secrets our session cannot have made, garbled or cut
// short on the way: every one is a storage failure, never a value. The
// same service's sound secret loads, so its sessions are right. And when
// the provider hands the name on while its process stays, the next call
// reaches the new owner.
TEST(SystemVault, SecretsNoSessionCouldHaveMadeAreAStorageFailure) {
  if (!testing::isIsolatedChild()) {
    REQUIRE_PRIVATE_SESSION();
    const auto child = testing::rerunCurrentTest(
        {"/usr/bin/dbus-run-session", "--", VIREKO_GARBLED_SECRET_SERVICE});
    EXPECT_TRUE(testing::passedAlone(child)) << child.out << child.err;
    return;
  }
  // The garbled service names the item after the search's service.
  EXPECT_EQ(SystemVault(originA, "sound").load(newUuid()), (nlohmann::json{{"key", "k"}}));
  for (const char* garbled : {"bad_padding", "cut_short", "block_missing", "short_iv", "empty",
                              "other_session", "wrong_type"}) {
    SCOPED_TRACE(garbled);
    EXPECT_EQ(testing::hostFailureOf([&] { SystemVault(originA, garbled).load(newUuid()); }),
              HostFailure::storage);
  }
  EXPECT_EQ(SystemVault(originA, "hand_over").load(newUuid()), (nlohmann::json{{"key", "k"}}));
}

TEST(SystemVault, ServiceRemovalTakesEveryOriginAndSparesOtherServices) {
  REQUIRE_PRIVATE_SESSION();
  const std::string service = uniqueService();
  SystemVault a(originA, service), b(originB, service), keep(originA, uniqueService());
  const std::string id = newUuid();
  a.save(id, {{"n", 1}});
  b.save(newUuid(), {{"n", 2}});
  keep.save(id, {{"n", 3}});
  removeService(service);
  EXPECT_EQ(testing::hostFailureOf([&] { a.load(id); }), HostFailure::storage);
  EXPECT_EQ(keep.load(id)["n"], 3);
  removeService(service);  // nothing left: still fine
  keep.remove(id);
}

// A locked keyring is a storage failure, never a missing item, when it
// cannot be unlocked: without a display the keyring dismisses its unlock
// prompt at once. Ids are checked before the keyring is reached at all.
TEST(SystemVault, LockedKeyringFailsEveryOperation) {
  // Locking is seen by every test sharing the keyring: run in a session of
  // its own.
  if (testing::keyringProvider() != "gnome-keyring") {
    GTEST_SKIP() << "unlocking without a dialog needs gnome-keyring";
  }
  if (!testing::isIsolatedChild()) {
    const auto result = testing::rerunCurrentTest(testing::privateSessionCommand());
    EXPECT_TRUE(testing::passedAlone(result)) << result.out << result.err;
    return;
  }
  REQUIRE_PRIVATE_SESSION();
  const std::string service = uniqueService();
  SystemVault vault(originA, service);
  const std::string id = newUuid();
  vault.save(id, {{"n", 1}});

  testing::lockKeyring();
  EXPECT_EQ(testing::hostFailureOf([&] { vault.load(id); }), HostFailure::storage);
  EXPECT_EQ(testing::hostFailureOf([&] { vault.load(newUuid()); }), HostFailure::storage);
  EXPECT_EQ(testing::hostFailureOf([&] { vault.save(id, {{"n", 2}}); }), HostFailure::storage);
  EXPECT_EQ(testing::hostFailureOf([&] { vault.remove(id); }), HostFailure::storage);
  EXPECT_EQ(testing::hostFailureOf([&] { removeService(service); }), HostFailure::storage);
  for (const std::string& bad :
       std::vector<std::string>{"abc", "", "{" + id + "}", id.substr(1), id + "0"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(testing::hostFailureOf([&] { vault.save(bad, {{"n", 1}}); }), HostFailure::invalid);
    EXPECT_EQ(testing::hostFailureOf([&] { vault.load(bad); }), HostFailure::invalid);
    EXPECT_EQ(testing::hostFailureOf([&] { vault.remove(bad); }), HostFailure::invalid);
  }
  testing::unlockKeyring();

  EXPECT_EQ(vault.load(id)["n"], 1);
  vault.remove(id);
}

TEST(SystemVault, UnserialisableItemFailsBeforeTheIdIsChecked) {
  SystemVault vault(originA, uniqueService());
  EXPECT_THROW(vault.save("not-a-uuid", {{"bad", std::string("\xff")}}),
               nlohmann::json::type_error);
}

// With no Secret Service on the bus (and none that D-Bus could start),
// every operation fails promptly with a storage error.
TEST(SystemVault, NoSecretServiceIsAStorageFailure) {
  if (testing::isIsolatedChild()) {
    SystemVault vault(originA, uniqueService(), std::chrono::milliseconds(3000));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(testing::hostFailureOf([&] { vault.load(newUuid()); }), HostFailure::storage);
    EXPECT_EQ(testing::hostFailureOf([&] {
                vault.save(newUuid(), {{"n", 1}});
              }),
              HostFailure::storage);
    EXPECT_EQ(testing::hostFailureOf([&] { vault.remove(newUuid()); }), HostFailure::storage);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(9));
    return;
  }
  // A session bus that knows no services to activate.
  testing::TemporaryDirectory directory;
  const auto config = directory.path() / "bus.conf";
  testing::writeFile(config, R"(<!DOCTYPE busconfig PUBLIC
 "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:tmpdir=/tmp</listen>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)");
  const auto result = testing::rerunCurrentTest(
      {"/usr/bin/dbus-run-session", "--config-file=" + config.string(), "--"});
  EXPECT_TRUE(testing::passedAlone(result)) << result.out << result.err;
}

}  // namespace
}  // namespace vireko
