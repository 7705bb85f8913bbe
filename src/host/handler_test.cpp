// The request handlers, against the real store in the private keyring and
// against the in-memory store that stands in for it.
#include "host/handler.h"

#include <cmath>
#include <functional>
#include <memory>

#include <gtest/gtest.h>

#include "accounts/authenticator_account.h"
#include "accounts/otp_generator.h"
#include "crypto/envelope.h"
#include "host/channel.h"
#include "storage/system_vault.h"
#include "testing/helpers.h"
#include "testing/keyring.h"
#include "testing/memory_vault.h"
#include "testing/process.h"
#include "testing/vault_fixture.h"

namespace vireko {
namespace {

using nlohmann::json;
using testing::importRequest;
using testing::loginRecordFor;
using testing::otpRecordFor;
using testing::portalSignInPage;
using testing::vaultKeyText;

// Both the fixture's keyring store and the real executable in the pipe session are given this one
// origin.
const std::string origin = "chrome-extension://abcdefghijklmnopabcdefghijklmnop/";

// The parameter names the store: "keyring" or "memory".
class Handler : public ::testing::TestWithParam<std::string> {
 protected:
  // The in-memory variant returns before the session check, so it needs no private keyring
  // session. The vault stays null until a store has been chosen, which is why TearDown tests it
  // first.
  void SetUp() override {
    if (GetParam() == "memory") {
      vault = std::make_unique<testing::MemoryVault>();
      return;
    }
    REQUIRE_PRIVATE_SESSION();
    vault = std::make_unique<SystemVault>(origin, testing::uniqueService());
  }

  // Sends a request through the same envelope the channel writes, and keeps
  // every reply for the leak check at the end.
  json send(const json& request, const Clock& clock = systemTime) {
    // The lambda exists to hand on the test's clock: handle would fall back to systemTime without
    // it. Going through replyEnvelope turns a thrown refusal into a reply with an "error" string,
    // so the tests can compare wire errors instead of catching exceptions.
    const json reply = replyEnvelope(
        [&](const json& r, VaultStore& store) { return handle(r, store, clock); }, request, *vault);
    replies.push_back(reply.dump());
    return reply;
  }
  // Reduces a reply to one word, "ok" or the wire error, so that success and each refusal compare
  // alike in the tables. The reply still goes through send and therefore into the leak check.
  std::string code(const json& request, const Clock& clock = systemTime) {
    const json reply = send(request, clock);
    return reply["ok"] == true ? "ok" : reply["error"].get<std::string>();
  }

  // Reaches the state by sending requests rather than by writing to the store, and relies on the
  // id having no item yet, so "absent" needs no work. An ASSERT that fails here leaves only this
  // helper; the calling test runs on.
  void enter(const std::string& state) {
    if (state == "absent") return;
    // Import stores the item with its locked flag false, so "unlocked" is complete after this step
    // and only "locked" needs another request.
    ASSERT_EQ(code(importRequest(id, otpRecordFor(id))), "ok");
    if (state == "locked") {
      ASSERT_EQ(code({{"type", "lock"}, {"id", id}}), "ok");
    }
  }

  // Removes only the item under the current id. A test that changes the id has to remove the
  // earlier items itself.
  void TearDown() override {
    if (!vault) return;
    vault->remove(id);
    // Nothing the host ever answered carries the account's secrets.
    for (const auto& reply : replies) {
      // The search runs over the whole dumped reply, so a secret is found wherever it sits, in a
      // result or in an error.
      for (const char* secret : {testing::rfcSecret, testing::sampleUsername,
                                 testing::samplePassword, testing::vaultPassword}) {
        EXPECT_EQ(reply.find(secret), std::string::npos) << reply;
      }
    }
  }

  // GoogleTest builds a new fixture object for each test, so each starts with an id of its own.
  // The table test below replaces it for each row as well.
  std::string id = testing::newUuid();
  std::unique_ptr<VaultStore> vault;
  std::vector<std::string> replies;
};

// One row of the table: a starting state, a request, the answer expected and the state expected
// afterwards.
struct Case {
  const char* name;
  const char* state;  // "absent", "unlocked" or "locked" before the request
  // A function rather than a finished request, because the id is drawn only when the row runs and
  // import has to seal a record that names it.
  std::function<json(const std::string& id)> request;
  const char* code;        // "ok" or the wire error
  const char* afterState;  // the state the request leaves
};

// Carries nothing but the type and the id, so "unlock" built this way lacks its password and
// "fill" its url. Rows that test a missing field depend on that.
json typed(const char* type, const std::string& id) { return {{"type", type}, {"id", id}}; }

TEST_P(Handler, RequestsAgainstEveryStoredState) {
  const std::string page = portalSignInPage();
  // The rows also pin the order of the checks. An unknown type gives STORAGE_ERROR with no item,
  // because the load comes first, then LOCKED on a locked item, because the flag is read before
  // the type, and INVALID_REQUEST only on an open one.
  const Case cases[] = {
      {"empty request", "unlocked", [](auto&) { return json::object(); }, "INVALID_REQUEST",
       "unlocked"},
      {"type not a string", "unlocked",
       [](auto& id) {
         return json{{"type", 1}, {"id", id}};
       },
       "INVALID_REQUEST", "unlocked"},
      {"status needs no id", "absent",
       [](auto&) {
         // Status is answered before the id is looked at, so leaving the id out is no error.
         return json{{"type", "status"}};
       },
       "ok", "absent"},
      {"Status is not status", "absent",
       [](auto&) {
         // Types are compared exactly. "Status" misses the early answer and goes on to the id
         // check, where the missing id refuses it.
         return json{{"type", "Status"}};
       },
       "INVALID_REQUEST", "absent"},
      {"id as a number", "unlocked",
       [](auto&) {
         return json{{"type", "lock"}, {"id", 7}};
       },
       "INVALID_REQUEST", "unlocked"},
      {"id not a UUID", "unlocked",
       [](auto&) {
         // The handler checks only that the id is a string; the refusal of its form comes from the
         // store it is passed to.
         return json{{"type", "delete"}, {"id", "abc"}};
       },
       "INVALID_REQUEST", "unlocked"},
      {"delete of nothing", "absent", [](auto& id) { return typed("delete", id); }, "ok", "absent"},
      {"delete", "locked", [](auto& id) { return typed("delete", id); }, "ok", "absent"},
      {"lock of nothing", "absent", [](auto& id) { return typed("lock", id); }, "STORAGE_ERROR",
       "absent"},
      {"lock", "unlocked", [](auto& id) { return typed("lock", id); }, "ok", "locked"},
      {"lock again", "locked", [](auto& id) { return typed("lock", id); }, "ok", "locked"},
      {"unlock without password", "locked", [](auto& id) { return typed("unlock", id); }, "LOCKED",
       "locked"},
      {"unlock with a numeric password", "locked",
       [](auto& id) {
         // A password of the wrong JSON type counts as missing, and a missing password is answered
         // LOCKED, not INVALID_REQUEST.
         return json{{"type", "unlock"}, {"id", id}, {"password", 1234567890}};
       },
       "LOCKED", "locked"},
      {"unlock with a wrong password", "locked",
       [](auto& id) {
         return json{{"type", "unlock"}, {"id", id}, {"password", testing::wrongPassword}};
       },
       "LOCKED", "locked"},
      {"unlock", "locked",
       [](auto& id) {
         return json{{"type", "unlock"}, {"id", id}, {"password", testing::vaultPassword}};
       },
       "ok", "unlocked"},
      {"unlock when not locked", "unlocked",
       [](auto& id) {
         // Unlock never looks at the current flag: it checks the password and saves the item
         // again, so repeating it succeeds.
         return json{{"type", "unlock"}, {"id", id}, {"password", testing::vaultPassword}};
       },
       "ok", "unlocked"},
      {"unlock of nothing", "absent",
       [](auto& id) {
         // The right password makes no difference here, since the item is loaded before the
         // password is read.
         return json{{"type", "unlock"}, {"id", id}, {"password", testing::vaultPassword}};
       },
       "STORAGE_ERROR", "absent"},
      {"unknown type, no item", "absent", [](auto& id) { return typed("rename", id); },
       "STORAGE_ERROR", "absent"},
      {"unknown type, locked", "locked", [](auto& id) { return typed("rename", id); }, "LOCKED",
       "locked"},
      {"unknown type, open", "unlocked", [](auto& id) { return typed("rename", id); },
       "INVALID_REQUEST", "unlocked"},
      {"metadata, locked", "locked", [](auto& id) { return typed("metadata", id); }, "LOCKED",
       "locked"},
      {"metadata of nothing", "absent", [](auto& id) { return typed("metadata", id); },
       "STORAGE_ERROR", "absent"},
      {"fill, locked", "locked",
       [&](auto& id) {
         // The url is the right one, so the locked flag alone causes the refusal. It is checked
         // before the url is read.
         return json{{"type", "fill"}, {"id", id}, {"url", page}};
       },
       "LOCKED", "locked"},
      {"fill without url", "unlocked", [](auto& id) { return typed("fill", id); },
       "INVALID_REQUEST", "unlocked"},
      {"fill with a numeric url", "unlocked",
       [](auto& id) {
         return json{{"type", "fill"}, {"id", id}, {"url", 5}};
       },
       "INVALID_REQUEST", "unlocked"},
      {"fill on a foreign host", "unlocked",
       [](auto& id) {
         return json{{"type", "fill"},
                     {"id", id},
                     {"url", "https://evil.example.org/admin/authentifizierung"}};
       },
       "INVALID_REQUEST", "unlocked"},
      {"fill on another path", "unlocked",
       [&](auto& id) {
         // One more path segment is refused, while a bare trailing slash is served, as a later
         // test shows.
         return json{{"type", "fill"}, {"id", id}, {"url", page + "/x"}};
       },
       "INVALID_REQUEST", "unlocked"},
      {"import", "absent", [](auto& id) { return importRequest(id, otpRecordFor(id)); }, "ok",
       "unlocked"},
      {"import over a locked item", "locked",
       [](auto& id) { return importRequest(id, otpRecordFor(id)); }, "ok", "unlocked"},
      {"import naming another connection", "absent",
       [](auto& id) { return importRequest(id, otpRecordFor(testing::newUuid())); },
       "INVALID_REQUEST", "absent"},
      {"import without connection", "absent",
       [](auto& id) {
         json record = otpRecordFor(id);
         record.erase("connection");
         return importRequest(id, record);
       },
       "INVALID_REQUEST", "absent"},
      {"import with vault not an object", "absent",
       [](auto& id) {
         // The key is the right one, so the refusal comes from the shape of "vault" alone, before
         // any decryption.
         return json{{"type", "import"}, {"id", id}, {"vault", "x"}, {"key", vaultKeyText()}};
       },
       "INVALID_REQUEST", "absent"},
      {"import with a numeric key", "absent",
       [](auto& id) {
         json request = importRequest(id, otpRecordFor(id));
         request["key"] = 1;
         return request;
       },
       "INVALID_REQUEST", "absent"},
      {"import under a wrong key", "absent",
       [](auto& id) {
         json request = importRequest(id, otpRecordFor(id));
         // This key is a string and passes the type check, so the failure comes from opening the
         // envelope. That is why the answer is STORAGE_ERROR where the numeric key above gets
         // INVALID_REQUEST.
         request["key"] = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
         return request;
       },
       "STORAGE_ERROR", "absent"},
      {"import of an account that breaks the rules", "absent",
       [](auto& id) {
         json record = otpRecordFor(id);
         // The envelope opens and names the right connection, so the refusal comes later, from the
         // account rules. A value that breaks a rule gives STORAGE_ERROR; a missing member, as in
         // the next row, gives INVALID_REQUEST.
         record["credential"]["digits"] = 7;
         return importRequest(id, record);
       },
       "STORAGE_ERROR", "absent"},
      {"import of a misshapen account", "absent",
       [](auto& id) {
         json record = otpRecordFor(id);
         record["credential"].erase("secret");
         return importRequest(id, record);
       },
       "INVALID_REQUEST", "absent"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh id means that nothing an earlier row stored can affect this one.
    id = testing::newUuid();
    enter(c.state);
    EXPECT_EQ(code(c.request(id)), c.code);
    // Where the vault stands now: metadata tells all three states apart.
    const std::string after = code(typed("metadata", id));
    // Metadata answers STORAGE_ERROR without an item, LOCKED on a locked one and "ok" on an open
    // one. The conversion to std::string matters: comparing two char pointers with == would
    // compare addresses, not text.
    const std::string expected = std::string(c.afterState) == "absent"   ? "STORAGE_ERROR"
                                 : std::string(c.afterState) == "locked" ? "LOCKED"
                                                                         : "ok";
    EXPECT_EQ(after, expected);
    // TearDown knows only the last id, so each row clears its own item. Removing an absent item is
    // allowed, as the "delete of nothing" row requires.
    vault->remove(id);
  }
}

TEST_P(Handler, StatusReportsTheBuild) {
  // The whole reply is compared, so a field added to status, or a new value of
  // NativeBuild::version, has to be entered here too.
  EXPECT_EQ(send({{"type", "status"}}), (json{{"ok", true},
                                              {"result",
                                               {{"version", 1},
                                                {"app_version", "0.3.8"},
                                                {"platform", "Linux"},
                                                {"storage", "Secret Service"},
                                                {"signedRelease", false}}}}));
}

TEST_P(Handler, MetadataLeavesOutTheSecretsAndTheClaim) {
  enter("unlocked");
  const json reply = send(typed("metadata", id));
  ASSERT_EQ(reply["ok"], true) << reply;
  // Starts from the full record and takes out just two members. Comparing the whole result then
  // catches a field that metadata drops by mistake as well as one it should have held back.
  json expected = otpRecordFor(id);
  expected["credential"].erase("secret");
  expected.erase("claim");
  EXPECT_EQ(reply["result"], expected);
}

// An item written in the older sign-in form loses its user name and password
// on the first request that loads it, keeps its locked flag, and keeps its
// key, so the right password still unlocks it.
TEST_P(Handler, OlderItemsAreMigratedOnFirstLoad) {
  const json older = {
      {"vault", testing::seal(loginRecordFor(id))}, {"key", vaultKeyText()}, {"locked", true}};
  // Written straight to the store, because an import would convert the record before saving it and
  // there would be nothing old left to migrate.
  vault->save(id, older);

  // The request is refused, yet it still migrates the item: the rewrite is saved while the item is
  // being prepared, before the locked flag is checked.
  EXPECT_EQ(code(typed("metadata", id)), "LOCKED");
  const json stored = vault->load(id);
  EXPECT_EQ(stored["locked"], true);
  EXPECT_EQ(stored["key"], older["key"]);
  // The salt has to survive, because unlock derives a key from the password and this salt and
  // compares it with the stored key. A new salt would make the right password fail.
  EXPECT_EQ(stored["vault"]["salt"], older["vault"]["salt"]);
  // The key stays the same while the plaintext changes, and a nonce must not serve twice under one
  // key, so the resealed envelope needs a new one.
  EXPECT_NE(stored["vault"]["nonce"], older["vault"]["nonce"]);
  const json record = decrypt(stored["vault"], vaultKeyText());
  EXPECT_EQ(record["mode"], "otp");
  EXPECT_FALSE(record["credential"].contains("username"));
  EXPECT_FALSE(record["credential"].contains("password"));

  // Already migrated: loading again rewrites nothing.
  EXPECT_EQ(code(typed("lock", id)), "ok");
  // Lock does save the item again, but only with its flag changed. A second resealing would show
  // as a different nonce.
  EXPECT_EQ(vault->load(id)["vault"], stored["vault"]);

  EXPECT_EQ(code({{"type", "unlock"}, {"id", id}, {"password", testing::vaultPassword}}), "ok");
  EXPECT_EQ(code(typed("metadata", id)), "ok");
}

// Damaged stored data is the store's fault, not the request's: every type
// that loads the item says "STORAGE_ERROR", and nothing is rewritten.
TEST_P(Handler, DamagedItemsAreStorageErrorsForEveryType) {
  // A sound envelope, used in the rows that damage only the key, so each of those items has a
  // single defect.
  const json sealed = testing::seal(otpRecordFor(id));
  const struct {
    const char* name;
    json item;
  } damaged[] = {
      {"no vault", {{"key", vaultKeyText()}, {"locked", false}}},
      {"vault not an object", {{"vault", "x"}, {"key", vaultKeyText()}, {"locked", false}}},
      {"no key", {{"vault", sealed}, {"locked", false}}},
      {"key not a string", {{"vault", sealed}, {"key", 7}, {"locked", true}}},
  };
  for (const auto& d : damaged) {
    vault->save(id, d.item);
    // These types all load the item first. The locked flags differ between the items and the fill
    // has no url, yet neither shows in the answer, because the shape of the item is checked before
    // both. Delete and import are left out, as they do not load the old item.
    for (const json& request :
         {typed("lock", id), typed("metadata", id), typed("fill", id), typed("frobnicate", id),
          json{{"type", "unlock"}, {"id", id}, {"password", testing::vaultPassword}}}) {
      SCOPED_TRACE(std::string(d.name) + ", " + request.dump());
      EXPECT_EQ(code(request), "STORAGE_ERROR");
    }
    EXPECT_EQ(vault->load(id), d.item);
  }
}

TEST_P(Handler, FillRefusesCodesAboutToExpire) {
  enter("unlocked");
  const json request = {{"type", "fill"}, {"id", id}, {"url", portalSignInPage()}};
  const double step = 1800000000.0;  // the start of a 30-second step
  // The function needs its namespace here because the variable of the same name already hides it
  // in its own initializer.
  const AuthenticatorAccount account = vireko::account(otpRecordFor(id));
  struct Moment {
    double secondsIntoStep;
    const char* code;
  };
  // The check counts whole seconds and refuses fewer than 5. At 25.99 the time is cut to 25, which
  // leaves 30 - 25 = 5 and passes; at 26 it leaves 4 and is refused.
  for (const Moment m : {Moment{0, "ok"}, Moment{24.9, "ok"}, Moment{25, "ok"}, Moment{25.99, "ok"},
                         Moment{26, "CODE_EXPIRING"}, Moment{29.999, "CODE_EXPIRING"}}) {
    SCOPED_TRACE(m.secondsIntoStep);
    const double now = step + m.secondsIntoStep;
    const json reply = send(request, [&] { return now; });
    EXPECT_EQ(reply["ok"] == true ? "ok" : reply["error"].get<std::string>(), m.code);
    if (reply["ok"] == true) {
      EXPECT_EQ(reply["result"]["code"], OTPGenerator::code(account, now));
      // The step began at 1800000000 and lasts 30 seconds, so it ends at 1800000030, given in
      // milliseconds. Each moment that is served has the same end.
      EXPECT_EQ(reply["result"]["valid_until"], 1800000030000);
      // Needed beside the comparison above, since the JSON library treats an integer and an equal
      // floating-point number as equal.
      EXPECT_TRUE(reply["result"]["valid_until"].is_number_integer());
    }
  }
}

TEST_P(Handler, FillAnswersWithTheCodeAndTheEndOfItsStep) {
  enter("unlocked");
  const json request = {{"type", "fill"}, {"id", id}, {"url", portalSignInPage() + "/"}};
  // 1000.9 lies in the step from 990 to 1020. Cut to 1000 it is 10 seconds in, which leaves 20,
  // and the end is 1020 seconds, or 1020000 milliseconds.
  const json early = send(request, [] { return 1000.9; });
  ASSERT_EQ(early["ok"], true) << early;
  EXPECT_EQ(early["result"]["valid_until"], 1020000);
  // Time 30 lies in the step of the published code for time 59, early
  // enough to be served.
  EXPECT_EQ(send(request, [] { return 30.0; })["result"]["code"], "287082");
  // 1005 is in the same step as 1000.9, so both the code and its end must repeat.
  const json again = send(request, [] { return 1005.0; });
  EXPECT_EQ(again["result"], early["result"]);
}

// Runs each TEST_P above once per store. The lambda makes the store's name part of the test's
// name, which GoogleTest limits to letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Stores, Handler, ::testing::Values("keyring", "memory"),
                         [](const auto& info) { return info.param; });

// An item that carries our attributes and others beside them (left by a
// restored backup or another program) is the one "lock" must lock: a second
// item beside it would leave the vault readable.
TEST(HandlerSession, APlantedItemWithMoreAttributesIsLockedInPlace) {
  REQUIRE_PRIVATE_SESSION();
  const std::string service = testing::uniqueService();
  const std::string id = testing::newUuid();
  testing::MemoryVault made;
  // Importing into a memory store yields an item in exactly the form the host saves, ready to be
  // planted in the keyring with other attributes.
  ASSERT_EQ(handle(importRequest(id, otpRecordFor(id)), made, systemTime), json::object());
  SystemVault vault(origin, service);
  SecretAttributes attributes = vault.query(id);
  attributes.emplace_back("restored", "yes");
  testing::plantItem(attributes, made.load(id).dump());

  // Shows first that the planted item is found and readable, so that the refusal after the lock
  // can only come from locking it.
  ASSERT_EQ(handle(typed("metadata", id), vault, systemTime)["connection"]["id"], id);
  EXPECT_EQ(handle(typed("lock", id), vault, systemTime), json::object());
  // Here handle is called without the reply envelope, so the refusal arrives as an exception and
  // is compared as a HostFailure, not as a wire error.
  EXPECT_EQ(testing::hostFailureOf([&] { handle(typed("metadata", id), vault, systemTime); }),
            HostFailure::locked);
  vault.remove(id);
}

// One whole session of the real executable over pipes, on the real store.
TEST(HandlerSession, OverPipesOnTheRealStore) {
  REQUIRE_PRIVATE_SESSION();
  const std::string liveId = testing::newUuid();
  testing::HostCopy host(std::vector<std::string>{origin});
  std::string input;
  const json fill = {{"type", "fill"}, {"id", liveId}, {"url", portalSignInPage()}};
  // The order matters, since each request meets the state left by those before it. The same fill
  // is sent before and after the lock, and the last metadata asks for an item just deleted.
  for (const json& request :
       {importRequest(liveId, otpRecordFor(liveId)), typed("metadata", liveId), fill,
        typed("lock", liveId), fill,
        json{{"type", "unlock"}, {"id", liveId}, {"password", testing::vaultPassword}},
        typed("delete", liveId), typed("metadata", liveId)}) {
    input += testing::frameMessage(request);
  }
  const auto result = host.session(origin, input);
  EXPECT_EQ(result.exitStatus, 0);
  const auto bodies = testing::unframe(result.out);
  // Stops the test on a wrong count, because the checks below index up to replies[7].
  ASSERT_EQ(bodies.size(), 8u) << result.out;
  std::vector<json> replies;
  for (const auto& body : bodies) replies.push_back(json::parse(body));
  EXPECT_EQ(replies[0], (json{{"ok", true}, {"result", json::object()}}));
  EXPECT_EQ(replies[1]["result"]["connection"]["id"], liveId);
  // A fill may meet the last seconds of a step; either answer is right.
  if (replies[2]["ok"] == true) {
    EXPECT_EQ(replies[2]["result"]["code"].get<std::string>().size(), 6u);
  } else {
    EXPECT_EQ(replies[2]["error"], "CODE_EXPIRING");
  }
  EXPECT_EQ(replies[3]["ok"], true);
  // Unlike the earlier fill, this one has a single right answer at any time of day, because the
  // locked flag is checked before the clock is read.
  EXPECT_EQ(replies[4]["error"], "LOCKED");
  EXPECT_EQ(replies[5]["ok"], true);
  EXPECT_EQ(replies[6]["ok"], true);
  EXPECT_EQ(replies[7]["error"], "STORAGE_ERROR");
  for (const auto& body : bodies) {
    EXPECT_EQ(body.find(testing::rfcSecret), std::string::npos);
    replies.push_back(body);
  }
}

}  // namespace
}  // namespace vireko
