/*
 * Exercises encrypt and decrypt as a pair, then pins down which kind of error each stage of
 * opening or sealing gives. A test typically starts from blankEnvelope, seals it through encrypt,
 * or through sealedEnvelope when the plaintext or associated data must be chosen freely, alters a
 * copy and opens it. Shape errors surface as HostFailure::invalid, cipher errors as
 * AuthenticationFailure, and unreadable plaintext as a JSON parse error. The shared keys and
 * record are constants, so the tests can run in any order. The last test compares against a stored
 * fixture instead of the code's own output.
 */
#include "crypto/envelope.h"

#include <cstdint>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/bounded_json.h"
#include "crypto/base64url.h"
#include "crypto/key_derivation.h"
#include "testing/build_paths.h"
#include "testing/helpers.h"

namespace vireko {
namespace {

using nlohmann::json;
using testing::bytesOf;
using testing::copyOf;
using testing::hostFailureOf;

// The bytes follow a fixed pattern (1, 8, 15, ...), so runs are repeatable and a shorter key is a
// prefix of a longer one: the 31-byte key differs from keyText in length alone.
std::string keyTextOfSize(std::size_t size) {
  std::vector<std::uint8_t> key(size);
  for (std::size_t i = 0; i < size; ++i) key[i] = static_cast<std::uint8_t>(i * 7 + 1);
  return encode(key);
}

const std::string keyText = keyTextOfSize(32);
// Also a well-formed 32-byte key, so it passes every size check and can be refused only by the
// cipher.
const std::string otherKeyText = encode(std::vector<std::uint8_t>(32, 0x5A));

const json record = {
    {"v", 1},
    {"connection", {{"id", "3f2a9c1e-7b4d-4e8a-9f61-0c5d2b7a8e13"}, {"token", "t"}}},
    {"mode", "otp"},
    {"credential", {{"issuer", "Example"}, {"name", "jane"}, {"secret", "JBFHX9CSUMMI2IFV"}}},
};

// An envelope as the extension writes it, before its first seal.
json blankEnvelope() { return {{"v", 1}, {"salt", encode(std::vector<std::uint8_t>(16, 3))}}; }

// `plaintext` sealed by hand, so tests can put anything inside an envelope.
json sealedEnvelope(std::string_view plaintext,
                    std::string_view associatedData = envelopeFormat::formatTag) {
  // The nonce must be 12 bytes to get past decrypt's size check. Being fixed, it makes the
  // envelope depend on the two arguments alone.
  const std::vector<std::uint8_t> nonce(12, 9);
  json sealed = blankEnvelope();
  sealed["nonce"] = encode(nonce);
  // Calling the cipher directly skips encrypt's JSON serialisation and its fixed format tag. The
  // result still has a valid shape, so decrypt gets as far as the tag check or the parser.
  sealed["ciphertext"] =
      encode(sealAesGcm(decode(keyText), nonce, bytesOf(associatedData), bytesOf(plaintext)));
  return sealed;
}

// Bits count from the least significant bit of byte 0: bit 95 is byte 11, mask 0x80. `bit` must
// lie below eight times the decoded size. Flipping bytes and encoding again keeps the text
// canonical Base64url; changing a character directly could make decode refuse it before the cipher
// ran.
std::string flippedBit(const std::string& text, std::size_t bit) {
  auto bytes = copyOf(decode(text));
  bytes[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
  return encode(bytes);
}

TEST(Envelope, SealThenOpenRoundTripsAndKeepsOtherMembers) {
  json original = blankEnvelope();
  // A member the envelope code does not know, standing for whatever else must survive a seal.
  original["extension_data"] = {1, 2, 3};
  const json sealed = encrypt(original, record, keyText);

  EXPECT_EQ(decrypt(sealed, keyText), record);
  for (const char* kept : {"v", "salt", "extension_data"}) EXPECT_EQ(sealed[kept], original[kept]);
  EXPECT_EQ(decode(sealed["nonce"].get<std::string>()).size(), 12u);
  // The ciphertext member is the GCM ciphertext followed by the tag.
  EXPECT_EQ(decode(sealed["ciphertext"].get<std::string>()).size(), record.dump().size() + 16);

  // Sealing an already sealed envelope replaces both members. The record and key are the same, so
  // the differences below come from the newly drawn nonce.
  const json again = encrypt(sealed, record, keyText);
  EXPECT_NE(again["nonce"], sealed["nonce"]);
  EXPECT_NE(again["ciphertext"], sealed["ciphertext"]);
  EXPECT_EQ(decrypt(again, keyText), record);
}

TEST(Envelope, OpensWithoutSaltAndWithVersionWrittenAsFloatOrUnsigned) {
  json sealed = encrypt(blankEnvelope(), record, keyText);
  sealed.erase("salt");
  EXPECT_EQ(decrypt(sealed, keyText), record);
  // nlohmann stores 1.0 as a float and 1u as unsigned, while the plain 1 in blankEnvelope is a
  // signed integer. Together the three opens reach each numeric branch of the version check.
  sealed["v"] = 1.0;
  EXPECT_EQ(decrypt(sealed, keyText), record);
  sealed["v"] = 1u;
  EXPECT_EQ(decrypt(sealed, keyText), record);
}

TEST(Envelope, RefusesMalformedEnvelopesAndKeys) {
  const json good = encrypt(blankEnvelope(), record, keyText);
  const std::string nonce = good["nonce"];
  const std::string ciphertext = good["ciphertext"];
  // Holds the whole decoded ciphertext, tag included; the tag-only case below takes its last 16
  // bytes. It must outlive the table, because that case captures it by reference.
  const auto shortCiphertext = copyOf(decode(ciphertext));

  const struct {
    const char* name;
    std::function<void(json&, std::string&)> change;
  } cases[] = {
      {"envelope not an object", [](json& e, std::string&) { e = json::array({e}); }},
      {"no v", [](json& e, std::string&) { e.erase("v"); }},
      {"v 2", [](json& e, std::string&) { e["v"] = 2; }},
      {"v 0.5", [](json& e, std::string&) { e["v"] = 0.5; }},
      {"v \"1\"", [](json& e, std::string&) { e["v"] = "1"; }},
      {"v true", [](json& e, std::string&) { e["v"] = true; }},
      {"v null", [](json& e, std::string&) { e["v"] = nullptr; }},
      {"no nonce", [](json& e, std::string&) { e.erase("nonce"); }},
      {"nonce a number", [](json& e, std::string&) { e["nonce"] = 12; }},
      {"no ciphertext", [](json& e, std::string&) { e.erase("ciphertext"); }},
      {"ciphertext an array", [](json& e, std::string&) { e["ciphertext"] = json::array(); }},
      {"key text empty", [](json&, std::string& k) { k = ""; }},
      {"key text padded", [](json&, std::string& k) { k += "="; }},
      {"nonce text not Base64url", [](json& e, std::string&) { e["nonce"] = "AAAA+AAAAAAA"; }},
      {"ciphertext text not Base64url",
       [](json& e, std::string&) { e["ciphertext"] = e["ciphertext"].get<std::string>() + " "; }},
      {"key of 31 bytes", [](json&, std::string& k) { k = keyTextOfSize(31); }},
      {"key of 33 bytes", [](json&, std::string& k) { k = keyTextOfSize(33); }},
      {"nonce of 16 bytes",
       [](json& e, std::string&) { e["nonce"] = encode(std::vector<std::uint8_t>(16)); }},
      {"nonce of 11 bytes",
       [](json& e, std::string&) { e["nonce"] = encode(std::vector<std::uint8_t>(11)); }},
      {"ciphertext of exactly a tag",
       [&](json& e, std::string&) {
         e["ciphertext"] = encode(std::span(shortCiphertext).last(16));
       }},
      // The envelope's shape is checked before the cipher runs, so a wrong
      // key never hides a malformed envelope.
      {"v 2 and another key",
       [](json& e, std::string& k) {
         e["v"] = 2;
         k = otherKeyText;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh copies for each case, so that one case's change cannot cause the next one's refusal.
    json envelope = good;
    std::string key = keyText;
    c.change(envelope, key);
    EXPECT_EQ(hostFailureOf([&] { decrypt(envelope, key); }), HostFailure::invalid);
  }
}

TEST(Envelope, AnyAlterationFailsWithTheCiphersError) {
  const json good = encrypt(blankEnvelope(), record, keyText);
  // The tag is the last 128 bits. With 20 sealed bytes, or 160 bits, the GCM ciphertext ends at
  // bit 31 (160 - 129) and the tag runs from bit 32 to bit 159.
  const std::size_t sealedBits = decode(good["ciphertext"].get<std::string>()).size() * 8;
  // First and last bit of the nonce, of the GCM ciphertext and of the tag.
  for (std::size_t bit : {std::size_t{0}, std::size_t{95}}) {
    json altered = good;
    altered["nonce"] = flippedBit(good["nonce"], bit);
    EXPECT_THROW(decrypt(altered, keyText), AuthenticationFailure) << "nonce bit " << bit;
  }
  for (std::size_t bit : {std::size_t{0}, sealedBits - 129, sealedBits - 128, sealedBits - 1}) {
    json altered = good;
    altered["ciphertext"] = flippedBit(good["ciphertext"], bit);
    EXPECT_THROW(decrypt(altered, keyText), AuthenticationFailure) << "ciphertext bit " << bit;
  }
  EXPECT_THROW(decrypt(good, otherKeyText), AuthenticationFailure);
  EXPECT_THROW(decrypt(sealedEnvelope(record.dump(), "vireko-vault:v2"), keyText),
               AuthenticationFailure);
  EXPECT_THROW(decrypt(sealedEnvelope(record.dump(), ""), keyText), AuthenticationFailure);
  // The control for the two checks above: the same helper with the right format tag opens, so
  // their failures come from the associated data.
  EXPECT_EQ(decrypt(sealedEnvelope(record.dump()), keyText), record);
}

TEST(Envelope, PlaintextMustBeAJsonObject) {
  EXPECT_EQ(hostFailureOf([] { decrypt(sealedEnvelope("[]"), keyText); }), HostFailure::invalid);
  EXPECT_EQ(hostFailureOf([] { decrypt(sealedEnvelope("[{\"mode\":\"otp\"}]"), keyText); }),
            HostFailure::invalid);
  // The extension's JSON reader takes no bare scalar as a document, so these
  // are parse errors, not malformed records.
  for (const char* plaintext : {"not json", "{\"a\":1", "{} {}", "1", "\"text\"", "null",
                                "{\"name\":\"\xff\"}", "{\"digits\":1E400}"}) {
    // The cases fail at different points: "1", "\"text\"" and "null" parse well and are refused by
    // decrypt's own check for a bare scalar, while the others must fail inside parseJson. 1E400 is
    // valid JSON grammar but too large for a double, and it must still arrive as a parse_error.
    EXPECT_THROW(decrypt(sealedEnvelope(plaintext), keyText), json::parse_error) << plaintext;
  }
  // The explicit length keeps the leading NUL and what follows it. Without it the string would end
  // at the NUL, nothing would be appended, and the record would open.
  EXPECT_THROW(decrypt(sealedEnvelope(record.dump() + std::string("\0junk", 5)), keyText),
               json::parse_error);
  // A record opened for metadata is copied and serialised level by level:
  // one nested deeper than the bound is refused before it is built.
  auto nestedRecord = [](int arrays) {
    // The outer object is one level itself, so the depth is `arrays` + 1: two arrays give
    // {"a":[[]]}, three levels deep. Hence maximumJsonDepth - 1 arrays land exactly on the bound
    // and one more exceeds it.
    return "{\"a\":" + std::string(arrays, '[') + std::string(arrays, ']') + "}";
  };
  EXPECT_NO_THROW(decrypt(sealedEnvelope(nestedRecord(maximumJsonDepth - 1)), keyText));
  EXPECT_THROW(decrypt(sealedEnvelope(nestedRecord(maximumJsonDepth)), keyText), json::parse_error);
}

TEST(Envelope, ParseErrorsNeverQuoteThePlaintext) {
  try {
    decrypt(sealedEnvelope("{\"secret\": hunter2hunter2}"), keyText);
    // Reached only when nothing was thrown; without it, a decrypt that succeeded would pass the
    // test.
    FAIL() << "opened";
  } catch (const json::parse_error& error) {
    EXPECT_EQ(std::string(error.what()).find("hunter2"), std::string::npos) << error.what();
  }
}

TEST(Envelope, SealingRefusals) {
  EXPECT_EQ(hostFailureOf([] { encrypt(blankEnvelope(), record, "not a key!"); }),
            HostFailure::invalid);
  EXPECT_EQ(hostFailureOf([] { encrypt(blankEnvelope(), record, ""); }), HostFailure::invalid);
  // A key of the wrong size is a caller's fault the cipher refuses, never a
  // HostError, and never an out-of-bounds read.
  EXPECT_THROW(encrypt(blankEnvelope(), record, keyTextOfSize(31)), std::invalid_argument);
  try {
    // \xe9 opens a three-byte UTF-8 sequence that "-" cannot continue, so serialising the record
    // throws before the key is decoded or a nonce drawn.
    encrypt(blankEnvelope(), {{"name", "caf\xe9-secret"}}, keyText);
    FAIL() << "sealed text that is not UTF-8";
  } catch (const json::type_error& error) {
    EXPECT_EQ(std::string(error.what()).find("E9"), std::string::npos) << error.what();
  }
}

// An envelope sealed by WebCrypto in the same way as the extension does (see
// testdata/make_webcrypto_fixture.mjs).
TEST(Envelope, OpensWhatWebCryptoSealedUnderTheKeyDerivedFromThePassword) {
  std::ifstream file(VIREKO_CRYPTO_TESTDATA "/webcrypto_envelope.json");
  // Stops here when the fixture cannot be opened, rather than letting the parser throw on an empty
  // stream.
  ASSERT_TRUE(file) << "missing fixture";
  const json fixture = json::parse(file);
  const std::string fixtureKey = fixture["key"];

  // The round trips above use the same constants on both sides, so they would still pass if the
  // format tag changed. This envelope was sealed elsewhere and would stop opening.
  EXPECT_EQ(decrypt(fixture["envelope"], fixtureKey), fixture["record"]);

  // decrypt does not read "salt", so the derivation needs its own check. Arriving at the key that
  // just opened the envelope ties the password, salt and iteration count to it.
  const SecretBytes salt = decode(fixture["envelope"]["salt"].get<std::string>());
  const SecretBytes key = derived(fixture["password"].get<std::string>(), salt);
  EXPECT_EQ(encode(key), fixtureKey);
}

}  // namespace
}  // namespace vireko
