/*
 * Checks which vault records account() accepts, how it refuses the others, and which rules
 * validate() and validDomain() apply to values set directly. The table tests start from one valid
 * record or account, make a small change to it and compare the result with an expected Outcome.
 * outcomeOf() turns the exception thrown, or its absence, into that Outcome, which lets a case
 * tell a misshapen record from one that breaks an account rule. Each case starts from a fresh
 * value, so no change carries over to the next. The failure codes and their text forms are tested
 * here as well.
 */
#include "accounts/authenticator_account.h"

#include <cstddef>
#include <functional>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "base/authenticator_failure.h"
#include "base/failure.h"

namespace vireko {
namespace {

using nlohmann::json;

// What a call gave: an account, a shape error, or an account-rule error.
enum class Outcome { accepted, shape, invalid, other };

// Lets a failed comparison print words instead of a number. The names are indexed by the
// enumerator's value, so they must stay in the order in which Outcome declares them.
std::ostream& operator<<(std::ostream& out, Outcome outcome) {
  const char* names[] = {"accepted", "shape (HostFailure::invalid)",
                         "invalid (AuthenticatorFailure::invalid)", "other error"};
  return out << names[static_cast<int>(outcome)];
}

// Runs the call and reports how it ended, dropping any returned value. Shape and rule errors are
// told apart by exception type, not by code: both types have a failure called invalid.
template <typename Call>
Outcome outcomeOf(Call call) {
  try {
    call();
    return Outcome::accepted;
  } catch (const HostError& error) {
    // The right type with another code becomes "other", so a HostError for a storage fault cannot
    // pass for a shape error.
    return error.failure() == HostFailure::invalid ? Outcome::shape : Outcome::other;
  } catch (const AuthenticatorError& error) {
    return error.failure() == AuthenticatorFailure::invalid ? Outcome::invalid : Outcome::other;
  } catch (...) {
    // Catches what is left, such as an exception from the JSON library, so that one bad case fails
    // under its own label and the loop goes on.
    return Outcome::other;
  }
}

// The baseline must itself be accepted, otherwise a refused case would prove nothing about its
// change. It is returned by value, so callers may alter it freely.
json validRecord() {
  // The JSON library reads a brace list as an object only when every element is a pair that starts
  // with a string. The two plain strings under "domains" therefore become an array.
  return {
      {"v", 1},
      {"mode", "otp"},
      {"connection", {{"kind", "portal"}}},
      {"credential",
       {{"issuer", "Example Portal"},
        {"name", "j.doe"},
        {"secret", "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ"},
        {"algorithm", "SHA1"},
        {"digits", 6},
        {"period", 30},
        {"domains", {"portal.example.net", "idp.example.net"}}}},
  };
}

// Counts units, not bytes: 200 flags are 1600 bytes and 400 code points, yet 200 characters.
std::string repeat(std::string_view unit, std::size_t times) {
  std::string text;
  for (std::size_t i = 0; i < times; ++i) text += unit;
  return text;
}

json domainList(std::size_t count) {
  // Starts as an explicit array, so that a count of zero would give an empty list and not null.
  json list = json::array();
  // The number keeps the entries distinct, and each has two labels ("host0.example"), so only the
  // length of the list can cause a refusal.
  for (std::size_t i = 0; i < count; ++i) list.push_back("host" + std::to_string(i) + ".example");
  return list;
}

// Takes 8 bytes in UTF-8, so a limit that counted bytes or code points would refuse 200 of them.
const std::string flag = "\U0001F1E9\U0001F1EA";  // two regional indicators, one character
// Takes 3 bytes and two code points; the combining mark must not count as a character of its own.
const std::string accented = "e\u0301";           // e + combining acute, one character

TEST(AuthenticatorFailureTest, RawValuesInDeclarationOrder) {
  const char* raw[] = {"SESSION_BUSY",   "INVALID_REQUEST",   "LOCKED",
                       "STORAGE_ERROR",  "ACCOUNT_NOT_FOUND", "DEVICE_LOCK_REQUIRED",
                       "AUTH_CANCELLED", "NOT_CONFIGURED",    "LOGIN_COOLDOWN",
                       "LOGIN_REJECTED", "UNSUPPORTED_LOGIN", "NETWORK_ERROR"};
  // Checks both directions for each code. The cast relies on the enumerators being numbered from
  // zero without gaps, so reordering them or inserting one breaks this test until the list above
  // follows.
  for (int i = 0; i < 12; ++i) {
    auto failure = static_cast<AuthenticatorFailure>(i);
    EXPECT_EQ(rawValue(failure), raw[i]);
    EXPECT_EQ(authenticatorFailure(raw[i]), failure);
  }
  // The lookup is case-sensitive: the same word in lower case is no code.
  EXPECT_EQ(authenticatorFailure("invalid_request"), std::nullopt);
  EXPECT_EQ(authenticatorFailure(""), std::nullopt);

  // what() carries the wire text of the failure, not a sentence.
  AuthenticatorError error(AuthenticatorFailure::invalid);
  EXPECT_STREQ(error.what(), "INVALID_REQUEST");
  // Must not be caught as a HostError: the channel reports it as a storage fault.
  EXPECT_EQ(dynamic_cast<const HostError*>(static_cast<const std::exception*>(&error)), nullptr);
}

// Covers both what is copied from the record and what account() fixes itself: type, counter and
// the two absent sign-in fields.
TEST(AccountTest, BuildsTheOneTimeCodeFormOfARecord) {
  auto built = account(validRecord());
  EXPECT_EQ(built.issuer, "Example Portal");
  EXPECT_EQ(built.name, "j.doe");
  EXPECT_EQ(built.secret, "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ");
  EXPECT_EQ(built.algorithm, "SHA1");
  EXPECT_EQ(built.digits, 6);
  EXPECT_EQ(built.period, 30);
  EXPECT_EQ(built.type, "totp");
  EXPECT_EQ(built.counter, 0u);
  EXPECT_EQ(built.domains, (std::vector<std::string>{"portal.example.net", "idp.example.net"}));
  EXPECT_FALSE(built.username);
  EXPECT_FALSE(built.password);

  // A set drops duplicates, so five entries at the end mean that the five ids differed, although
  // the records were equal.
  std::set<std::string> ids;
  for (int i = 0; i < 5; ++i) {
    auto id = account(validRecord()).id;
    ASSERT_EQ(id.size(), 36u);
    // The text form has groups of 8, 4, 4, 4 and 12 characters, which puts the hyphens at indexes
    // 8, 13, 18 and 23.
    for (std::size_t at : {8u, 13u, 18u, 23u}) EXPECT_EQ(id[at], '-') << id;
    // Lower-case hexadecimal would fail here; newAccountId() asks for the upper-case form.
    EXPECT_EQ(id.find_first_not_of("0123456789ABCDEF-"), std::string::npos) << id;
    ids.insert(id);
  }
  EXPECT_EQ(ids.size(), 5u);
}

// A number's spelling in JSON must not matter as long as its value is whole.
TEST(AccountTest, DigitsAndPeriodTakeIntegralNumbersOfAnyJsonForm) {
  auto record = validRecord();
  record["credential"]["digits"] = 8.0;
  // Parsed from text because the exponent makes the library store a floating-point number, here
  // 60.0, which the integral check turns into 60.
  record["credential"]["period"] = json::parse("6e1");
  auto built = account(record);
  EXPECT_EQ(built.digits, 8);
  EXPECT_EQ(built.period, 60);
}

// One row of the table: the change is applied to a fresh valid record, and the label names the row
// when it fails.
struct RecordCase {
  const char* label;
  std::function<void(json&)> change;
  Outcome expected;
};

// Writes into the credential, adding the key or replacing its value. Changes to the top level of
// the record, such as to "mode", go through the record directly.
void set(json& record, const char* key, json value) {
  record["credential"][key] = std::move(value);
}

// Shape cases must fail before validate() runs, rule cases inside it. Limits are tested on both
// sides, for example periods 14 and 15, then 120 and 121, so a shifted comparison shows up.
TEST(AccountTest, RecordChanges) {
  // Some numbers probe the conversion. 2^63 is one past the signed 64-bit range and is a shape
  // error as an integer and as a float. -2^63 is exactly representable, so it passes the shape
  // check and is then refused as a period below 15. 2^32 + 6 would turn into 6 if it were cut to
  // 32 bits, so its refusal shows that the full value reaches the rule.
  const RecordCase cases[] = {
      // Shape of the record.
      {"record is an array", [](json& r) { r = json::array({r}); }, Outcome::shape},
      {"record is empty", [](json& r) { r = json::object(); }, Outcome::shape},
      {"no credential", [](json& r) { r.erase("credential"); }, Outcome::shape},
      {"credential is a string", [](json& r) { r["credential"] = "x"; }, Outcome::shape},
      {"no mode", [](json& r) { r.erase("mode"); }, Outcome::shape},
      {"mode login_otp", [](json& r) { r["mode"] = "login_otp"; }, Outcome::shape},
      {"mode OTP", [](json& r) { r["mode"] = "OTP"; }, Outcome::shape},
      {"mode in credential only",
       [](json& r) {
         // Removes the top-level member first, so the copy inside the credential is the only one
         // left; it must not be accepted in its place.
         r.erase("mode");
         set(r, "mode", "otp");
       },
       Outcome::shape},
      {"username null", [](json& r) { set(r, "username", nullptr); }, Outcome::shape},
      {"username text", [](json& r) { set(r, "username", "j.doe"); }, Outcome::shape},
      {"password null", [](json& r) { set(r, "password", nullptr); }, Outcome::shape},
      {"password text", [](json& r) { set(r, "password", "hunter2"); }, Outcome::shape},
      {"unknown keys ignored",
       [](json& r) {
         // Adds one unknown key at each level, the record and the credential, since both are read
         // by name and neither is checked for extras.
         r["extra"] = 1;
         set(r, "note", {1, 2});
       },
       Outcome::accepted},
      // Shape of each credential field.
      {"no issuer", [](json& r) { r["credential"].erase("issuer"); }, Outcome::shape},
      {"no name", [](json& r) { r["credential"].erase("name"); }, Outcome::shape},
      {"no secret", [](json& r) { r["credential"].erase("secret"); }, Outcome::shape},
      {"no algorithm", [](json& r) { r["credential"].erase("algorithm"); }, Outcome::shape},
      {"no digits", [](json& r) { r["credential"].erase("digits"); }, Outcome::shape},
      {"no period", [](json& r) { r["credential"].erase("period"); }, Outcome::shape},
      {"no domains", [](json& r) { r["credential"].erase("domains"); }, Outcome::shape},
      {"issuer null", [](json& r) { set(r, "issuer", nullptr); }, Outcome::shape},
      {"name number", [](json& r) { set(r, "name", 5); }, Outcome::shape},
      {"secret array", [](json& r) { set(r, "secret", json::array({"GEZDGNBVGY3TQOJQ"})); },
       Outcome::shape},
      {"digits text", [](json& r) { set(r, "digits", "6"); }, Outcome::shape},
      {"digits true", [](json& r) { set(r, "digits", true); }, Outcome::shape},
      {"digits 6.0", [](json& r) { set(r, "digits", 6.0); }, Outcome::accepted},
      {"digits 6.5", [](json& r) { set(r, "digits", 6.5); }, Outcome::shape},
      {"digits 2^63", [](json& r) { set(r, "digits", 9223372036854775808ULL); }, Outcome::shape},
      {"digits 2^63 as float", [](json& r) { set(r, "digits", 0x1p63); }, Outcome::shape},
      {"digits 1e300", [](json& r) { set(r, "digits", 1e300); }, Outcome::shape},
      {"period false", [](json& r) { set(r, "period", false); }, Outcome::shape},
      {"period 30.5", [](json& r) { set(r, "period", 30.5); }, Outcome::shape},
      {"domains text", [](json& r) { set(r, "domains", "portal.example.net"); }, Outcome::shape},
      {"domains with a number",
       [](json& r) {
         set(r, "domains", {"a.b", 1});
       },
       Outcome::shape},
      {"domains with null",
       [](json& r) {
         set(r, "domains", {"a.b", nullptr});
       },
       Outcome::shape},
      // A record that is both misshapen and invalid reports the shape.
      {"digits 7 and no mode",
       [](json& r) {
         set(r, "digits", 7);
         // Seven digits alone would be a rule error. With the mode gone as well, the shape error
         // must win, because account() finishes its shape checks before it calls validate().
         r.erase("mode");
       },
       Outcome::shape},
      {"bad secret and a password",
       [](json& r) {
         set(r, "secret", "short");
         set(r, "password", "x");
       },
       Outcome::shape},
      // Rules on the built account.
      {"digits 7", [](json& r) { set(r, "digits", 7); }, Outcome::invalid},
      {"digits 8", [](json& r) { set(r, "digits", 8); }, Outcome::accepted},
      {"digits -6", [](json& r) { set(r, "digits", -6); }, Outcome::invalid},
      {"digits 2^32 + 6", [](json& r) { set(r, "digits", 4294967302LL); }, Outcome::invalid},
      {"period -2^63 as float", [](json& r) { set(r, "period", -0x1p63); }, Outcome::invalid},
      {"period 14", [](json& r) { set(r, "period", 14); }, Outcome::invalid},
      {"period 15", [](json& r) { set(r, "period", 15); }, Outcome::accepted},
      {"period 120", [](json& r) { set(r, "period", 120); }, Outcome::accepted},
      {"period 121", [](json& r) { set(r, "period", 121); }, Outcome::invalid},
      {"name empty", [](json& r) { set(r, "name", ""); }, Outcome::invalid},
      {"name three spaces", [](json& r) { set(r, "name", "   "); }, Outcome::invalid},
      {"name of Unicode spaces and breaks",
       [](json& r) { set(r, "name", "\u3000\u2028\u00A0\r\n\u0085"); }, Outcome::invalid},
      {"name padded with spaces", [](json& r) { set(r, "name", "  j.doe  "); }, Outcome::accepted},
      {"name 200 characters", [](json& r) { set(r, "name", repeat("n", 200)); }, Outcome::accepted},
      {"name 201 characters", [](json& r) { set(r, "name", repeat("n", 201)); }, Outcome::invalid},
      {"name 200 flags", [](json& r) { set(r, "name", repeat(flag, 200)); }, Outcome::accepted},
      {"name 201 flags", [](json& r) { set(r, "name", repeat(flag, 201)); }, Outcome::invalid},
      {"name 200 accented letters", [](json& r) { set(r, "name", repeat(accented, 200)); },
       Outcome::accepted},
      {"name 201 accented letters", [](json& r) { set(r, "name", repeat(accented, 201)); },
       Outcome::invalid},
      {"name with a tab", [](json& r) { set(r, "name", "j.\tdoe"); }, Outcome::invalid},
      {"name with a zero-width joiner", [](json& r) { set(r, "name", "j.\u200Ddoe"); },
       Outcome::invalid},
      {"name with a NUL", [](json& r) { set(r, "name", std::string("j.\0doe", 6)); },
       Outcome::invalid},
      {"name not UTF-8", [](json& r) { set(r, "name", "j.\xC3"); }, Outcome::invalid},
      {"name with a surrogate", [](json& r) { set(r, "name", "j.\xED\xA0\x80"); },
       Outcome::invalid},
      {"issuer empty", [](json& r) { set(r, "issuer", ""); }, Outcome::accepted},
      {"issuer 200 characters", [](json& r) { set(r, "issuer", repeat(accented, 200)); },
       Outcome::accepted},
      {"issuer 201 characters", [](json& r) { set(r, "issuer", repeat("i", 201)); },
       Outcome::invalid},
      {"issuer with a line feed", [](json& r) { set(r, "issuer", "Example\nPortal"); },
       Outcome::invalid},
      {"issuer with a byte-order mark", [](json& r) { set(r, "issuer", "\uFEFFExample"); },
       Outcome::invalid},
      {"issuer not UTF-8", [](json& r) { set(r, "issuer", "\xFF"); }, Outcome::invalid},
      {"algorithm SHA256", [](json& r) { set(r, "algorithm", "SHA256"); }, Outcome::accepted},
      {"algorithm SHA512", [](json& r) { set(r, "algorithm", "SHA512"); }, Outcome::accepted},
      {"algorithm sha1", [](json& r) { set(r, "algorithm", "sha1"); }, Outcome::invalid},
      {"algorithm SHA-1", [](json& r) { set(r, "algorithm", "SHA-1"); }, Outcome::invalid},
      {"algorithm MD5", [](json& r) { set(r, "algorithm", "MD5"); }, Outcome::invalid},
      {"secret lower case", [](json& r) { set(r, "secret", "gezdgnbvgy3tqojqgezdgnbvgy3tqojq"); },
       Outcome::invalid},
      {"secret with = padding", [](json& r) { set(r, "secret", "GEZDGNBVGY3TQOJQGE======"); },
       Outcome::invalid},
      {"secret of 15 characters", [](json& r) { set(r, "secret", "GEZDGNBVGY3TQOJ"); },
       Outcome::invalid},
      {"no domains listed", [](json& r) { set(r, "domains", json::array()); }, Outcome::accepted},
      {"ten domains", [](json& r) { set(r, "domains", domainList(10)); }, Outcome::accepted},
      {"eleven domains", [](json& r) { set(r, "domains", domainList(11)); }, Outcome::invalid},
      {"a later domain refused",
       [](json& r) {
         set(r, "domains", {"a.b", "Portal.example.net"});
       },
       Outcome::invalid},
  };
  for (const auto& c : cases) {
    // Built anew for each case, because the change edits the record in place.
    auto record = validRecord();
    c.change(record);
    // The account itself is thrown away; only the way the call ended is compared.
    EXPECT_EQ(outcomeOf([&] { account(record); }), c.expected) << c.label;
  }
}

// Rules account() cannot reach because it fixes type, counter, username and
// password; the other operations hand such accounts to validate().
TEST(ValidateTest, FieldsThatAccountFixes) {
  // Like RecordCase, but the change edits a built account, which reaches fields that no accepted
  // record can set.
  struct Case {
    const char* label;
    std::function<void(AuthenticatorAccount&)> change;
    Outcome expected;
  };
  // The counter cases stand on both sides of the largest accepted value, 2^53 - 1. The text limits
  // are again counted in characters: a password of 4096 accented letters is 12288 bytes long and
  // still accepted. An empty username is accepted too, since only the name must hold something
  // other than spaces.
  const Case cases[] = {
      {"hotp", [](auto& a) { a.type = "hotp"; }, Outcome::accepted},
      {"HOTP", [](auto& a) { a.type = "HOTP"; }, Outcome::invalid},
      {"empty type", [](auto& a) { a.type = ""; }, Outcome::invalid},
      {"counter 2^53-1", [](auto& a) { a.counter = 9007199254740991ULL; }, Outcome::accepted},
      {"counter 2^53", [](auto& a) { a.counter = 9007199254740992ULL; }, Outcome::invalid},
      {"hotp counter 2^53",
       [](auto& a) {
         // The type is itself valid here, so the counter alone causes the refusal. Together with
         // the row before it, this shows that the bound holds for both types.
         a.type = "hotp";
         a.counter = 9007199254740992ULL;
       },
       Outcome::invalid},
      {"username 200", [](auto& a) { a.username = repeat(flag, 200); }, Outcome::accepted},
      {"username 201", [](auto& a) { a.username = repeat("u", 201); }, Outcome::invalid},
      {"username empty", [](auto& a) { a.username = ""; }, Outcome::accepted},
      {"password 4096", [](auto& a) { a.password = repeat(accented, 4096); }, Outcome::accepted},
      {"password 4097", [](auto& a) { a.password = repeat("p", 4097); }, Outcome::invalid},
      {"password not UTF-8", [](auto& a) { a.password = "\x80"; }, Outcome::invalid},
  };
  for (const auto& c : cases) {
    // Starts from an account that has already passed validate(), so a refusal below comes from the
    // change alone.
    auto built = account(validRecord());
    c.change(built);
    // Calls validate() directly, which raises no shape errors; a broken rule must come out as
    // "invalid".
    EXPECT_EQ(outcomeOf([&] { built.validate(); }), c.expected) << c.label;
  }
}

TEST(ValidDomainTest, AcceptedAndRefusedEntries) {
  // The longest label allowed; the refused list has one of 64 characters as its counterpart.
  const std::string label63 = repeat("a", 63);
  // Three labels of 63, three dots and a last label of 61 make 189 + 3 + 61 = 253 characters, the
  // longest entry allowed.
  const std::string entry253 = label63 + "." + label63 + "." + label63 + "." + repeat("d", 61);
  // The numeric entries mark the edges of the address rule: five numbers pass, and so do four
  // labels when one holds a letter.
  const std::string accepted[] = {
      "a.b",       "portal.example.net", "1.2.3.4.5",          "1.2.3.a", "xn--bcher-kva.example",
      "a-b.c-d.e", "0.example",          label63 + ".example", entry253,
  };
  // Each entry is meant to break one rule. Adding "d" to the longest entry makes its last label 62
  // characters, still within the label limit, so the total of 254 is what refuses it. The last
  // entry is given an explicit length because a plain literal would end at the NUL and become the
  // accepted "a.b".
  const std::string refused[] = {
      "",
      "localhost",
      "Portal.example.net",
      "a..b",
      ".a.b",
      "a.b.",
      "-a.b",
      "a-.b",
      "a.-b",
      "1.2.3.4",
      "255.255.255.255",
      repeat("a", 64) + ".example",
      entry253 + "d",
      "a_b.example",
      "a b.example",
      "a.b\n",
      "b\u00FCcher.example",
      "[::1]",
      std::string("a.b\0", 4),
  };
  // Guards the sum above: if the entry were shorter, neither list would test the length limit at
  // its edge.
  EXPECT_EQ(entry253.size(), 253u);
  // The entry is printed on failure, since these lists have no labels.
  for (const auto& entry : accepted) EXPECT_TRUE(AuthenticatorAccount::validDomain(entry)) << entry;
  for (const auto& entry : refused) EXPECT_FALSE(AuthenticatorAccount::validDomain(entry)) << entry;
}

}  // namespace
}  // namespace vireko
