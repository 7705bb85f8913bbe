/*
 * Seals small records into stored items under one fixed key, runs them through otpRecord and
 * compares the whole result. The helpers build a record, a credential and an item in turn, so a
 * case states only what differs from the current form. Refusals are told apart by failure kind,
 * which also shows how far an item got before it was turned away.
 */
#include "storage/stored_item.h"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "crypto/base64url.h"
#include "crypto/envelope.h"
#include "testing/helpers.h"

namespace vireko {
namespace {

using nlohmann::json;
using testing::hostFailureOf;

const std::string keyText = encode(std::vector<std::uint8_t>(32, 0x42));

const json connection = {{"id", "3f2a9c1e-7b4d-4e8a-9f61-0c5d2b7a8e13"}, {"token", "t-1"}};
const json otpCredential = {
    {"issuer", "Example"}, {"name", "jane@example.net"}, {"secret", "JBFHX9CSUMMI2IFV"}};

// A discarded mode stands for no "mode" member at all, since null would itself be a value to
// store.
json recordWith(const json& mode, const json& credential) {
  json record = {{"v", 1},
                 {"connection", connection},
                 {"credential", credential},
                 {"claim", {{"label", "work"}}},
                 {"extra", "kept"}};
  if (!mode.is_discarded()) record["mode"] = mode;
  return record;
}

// Members go into a copy, so otpCredential stays the expected result for the cases that add to it.
json credentialWith(const json& members) {
  json credential = otpCredential;
  credential.update(members);
  return credential;
}

// A stored item holding `record` sealed under keyText.
json itemWith(const json& record, bool locked = false) {
  // This envelope has no nonce or ciphertext yet; encrypt supplies them and keeps the rest.
  const json blank = {{"v", 1}, {"salt", encode(std::vector<std::uint8_t>(16, 1))}};
  return {{"vault", encrypt(blank, record, keyText)},
          {"key", keyText},
          {"locked", locked},
          {"other", 5}};
}

TEST(OtpRecord, ReturnsAnItemInOneTimeCodeFormUnchanged) {
  const json item = itemWith(recordWith("otp", otpCredential));
  // Sealing again would draw a fresh nonce, so equality also proves that the early return was
  // taken.
  EXPECT_EQ(otpRecord(item), item);  // same nonce and ciphertext: nothing to save
}

TEST(OtpRecord, RewritesEveryOlderForm) {
  const json absent(json::value_t::discarded);
  // Each row misses the early return in its own way: another mode, a mode that is absent or not a
  // string, or a leftover member, even a null or empty one. "OTP" counts as another mode because
  // the comparison is exact.
  const struct {
    const char* name;
    json mode;
    json credential;
  } cases[] = {
      {"login_otp with user name and password", "login_otp",
       credentialWith({{"username", "jane"}, {"password", "hunter2"}})},
      {"otp with a null user name", "otp", credentialWith({{"username", nullptr}})},
      {"otp with only a password", "otp", credentialWith({{"password", ""}})},
      {"no mode", absent, otpCredential},
      {"mode a number", 1, otpCredential},
      {"mode in other case", "OTP", credentialWith({{"username", "jane"}})},
  };
  for (const bool locked : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (locked ? ", locked" : ""));
      const json before = itemWith(recordWith(c.mode, c.credential), locked);
      const json after = otpRecord(before);

      // Comparing whole records also proves that "claim", "connection" and "extra" came through
      // the rewrite.
      EXPECT_EQ(decrypt(after["vault"], keyText), recordWith("otp", otpCredential));
      EXPECT_NE(after["vault"]["nonce"], before["vault"]["nonce"]);
      // Only "nonce" and "ciphertext" of the envelope change.
      json expected = before;
      // The two members that must differ are copied over, so the comparison below catches a change
      // anywhere else, "locked" and "other" included.
      expected["vault"]["nonce"] = after["vault"]["nonce"];
      expected["vault"]["ciphertext"] = after["vault"]["ciphertext"];
      EXPECT_EQ(after, expected);
      // A rewritten item is in the current form: loading it again saves nothing.
      EXPECT_EQ(otpRecord(after), after);
    }
  }
}

TEST(OtpRecord, RefusesItemsWithoutVaultOrKeyBeforeDecrypting) {
  // The vault and key here are valid, so each refusal below comes from the one thing its row
  // spoils.
  const json good = itemWith(recordWith("login_otp", credentialWith({{"username", "jane"}})));
  const struct {
    const char* name;
    json item;
  } cases[] = {
      {"item not an object", json::array({good})},
      {"no vault", json{{"key", keyText}, {"locked", false}}},
      {"vault a string", json{{"vault", good["vault"].dump()}, {"key", keyText}}},
      {"no key", json{{"vault", good["vault"]}}},
      {"key a number", json{{"vault", good["vault"]}, {"key", 42}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(hostFailureOf([&] { otpRecord(c.item); }), HostFailure::invalid);
  }
}

TEST(OtpRecord, RefusesARecordWithoutCredentialObject) {
  json record = recordWith("login_otp", otpCredential);
  record.erase("credential");
  EXPECT_EQ(hostFailureOf([&] { otpRecord(itemWith(record)); }), HostFailure::invalid);
  // A credential of the wrong type is refused just like the missing one above.
  record["credential"] = "jane:hunter2";
  EXPECT_EQ(hostFailureOf([&] { otpRecord(itemWith(record)); }), HostFailure::invalid);
}

TEST(OtpRecord, PassesTheErrorsOfDecryptThrough) {
  json item = itemWith(recordWith("login_otp", otpCredential));
  // A key of the right length but other bytes: the item passes the shape checks and fails only in
  // decrypt.
  item["key"] = encode(std::vector<std::uint8_t>(32, 0x43));
  EXPECT_THROW(otpRecord(item), AuthenticationFailure);
  // The key is still the wrong one, yet the failure is now invalid: decrypt rejects the version
  // before it tries the key.
  item["vault"]["v"] = 2;
  EXPECT_EQ(hostFailureOf([&] { otpRecord(item); }), HostFailure::invalid);
}

}  // namespace
}  // namespace vireko
