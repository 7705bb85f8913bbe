#include "crypto/key_derivation.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/helpers.h"

namespace vireko {
namespace {

using testing::bytesOf;
using testing::copyOf;
using testing::fromHex;
using testing::hostFailureOf;

std::string repeated(std::string_view piece, int times) {
  std::string text;
  for (int i = 0; i < times; ++i) text += piece;
  return text;
}

const std::vector<std::uint8_t> salt16 = fromHex("000102030405060708090a0b0c0d0e0f");

TEST(Pbkdf2HmacSha256, MatchesPublishedVectors) {
  // Published PBKDF2-HMAC-SHA-256 vectors (the scrypt RFC's test vectors);
  // 64 bytes, so the block counter of the second block is exercised too.
  EXPECT_EQ(copyOf(pbkdf2HmacSha256(bytesOf("passwd"), bytesOf("salt"), 1, 64)),
            fromHex("55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc"
                    "49ca9cccf179b645991664b39d77ef317c71b845b1e30bd509112041d3a19783"));
  EXPECT_EQ(copyOf(pbkdf2HmacSha256(bytesOf("Password"), bytesOf("NaCl"), 80000, 64)),
            fromHex("4ddcd8f60b98be21830cee5ef22701f9641a4418d04c0414aeff08876b34ab56"
                    "a1d425a1225833549adb841b51c9b3176a272bdebba1d078478f62b397f33c8d"));
}

TEST(Pbkdf2HmacSha256, RefusesZeroIterationsOrLengthInsteadOfAborting) {
  EXPECT_THROW(pbkdf2HmacSha256(bytesOf("passwd"), bytesOf("salt"), 0, 32), std::invalid_argument);
  EXPECT_THROW(pbkdf2HmacSha256(bytesOf("passwd"), bytesOf("salt"), 1, 0), std::invalid_argument);
}

// Expected keys were computed independently, with Node's OpenSSL-backed
// crypto.pbkdf2Sync(password as UTF-8, salt16, 600000, 32, "sha256"). Each
// case is one full derivation, so the table stays at the boundaries.
TEST(Derived, AcceptsTenToTwoHundredFiftySixUtf16Units) {
  const struct {
    const char* name;
    std::string password;
    const char* key;
  } cases[] = {
      {"10 ASCII characters", "0123456789",
       "bddfcece2bf23c0fa60aa0a2b2ae45bc94f24298da25d23aaca84cab694e3d26"},
      {"256 ASCII characters", std::string(256, 'x'),
       "a044d7706ddd8afb0aa2e91d6e06e86b6facf4485cda06657f47b482f365874f"},
      // 10 characters, 20 code units, 40 UTF-8 bytes.
      {"10 characters outside the BMP", repeated("\U0001F511", 10),
       "400aae1fe0cca4ffd0135d207b7a5efde40c4d46ef4532507bd95541025d2a2a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const SecretBytes key = derived(c.password, salt16);
    EXPECT_EQ(copyOf(key), fromHex(c.key));
  }
}

TEST(Derived, RefusesWithLockedBeforeDeriving) {
  const struct {
    const char* name;
    std::string password;
    std::vector<std::uint8_t> salt;
  } cases[] = {
      {"9 characters", "012345678", salt16},
      {"257 characters", std::string(257, 'x'), salt16},
      // Counted in UTF-16 units, not bytes: 18 bytes, 9 units.
      {"9 two-byte characters", repeated("\u00e9", 9), salt16},
      // 129 code points, 258 units.
      {"129 characters outside the BMP", repeated("\U0001F511", 129), salt16},
      {"salt of 15 bytes", "0123456789", std::vector<std::uint8_t>(15, 7)},
      {"salt of 17 bytes", "0123456789", std::vector<std::uint8_t>(17, 7)},
      {"no salt", "0123456789", {}},
      {"invalid UTF-8 byte", "0123456789\xff", salt16},
      {"truncated sequence", "0123456789\xe2\x82", salt16},
      {"overlong encoding", "0123456789\xc0\xaf", salt16},
      {"encoded surrogate", "0123456789\xed\xa0\x80", salt16},
      {"beyond U+10FFFF", "0123456789\xf4\x90\x80\x80", salt16},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(hostFailureOf([&] { derived(c.password, c.salt); }), HostFailure::locked);
  }
}

}  // namespace
}  // namespace vireko
