#include "crypto/base64url.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/helpers.h"

namespace vireko {
namespace {

using testing::copyOf;
using testing::hostFailureOf;

TEST(Base64url, CanonicalTextsDecodeAndEncodeBothWays) {
  const struct {
    std::string text;
    std::vector<std::uint8_t> bytes;
  } cases[] = {
      {"AA", {0x00}},
      {"AAA", {0x00, 0x00}},
      {"AAAA", {0x00, 0x00, 0x00}},
      {"-_8", {0xFB, 0xFF}},  // the two characters that differ from standard Base64
      {"AQIDBA", {0x01, 0x02, 0x03, 0x04}},
      {"_w", {0xFF}},
      {"Zm9vYmFy", {'f', 'o', 'o', 'b', 'a', 'r'}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(copyOf(decode(c.text)), c.bytes);
    EXPECT_EQ(encode(c.bytes), c.text);
  }
  EXPECT_EQ(encode({}), "");
}

TEST(Base64url, RefusesEverythingButCanonicalUnpaddedText) {
  const std::string cases[] = {
      "",          // encode's output for no bytes, still refused
      "A",         // remainder 1 carries no whole byte
      "AAAAA",     //
      "AA=",       // padding
      "AA==",      //
      "AAA=",      //
      "+w",        // standard Base64 characters
      "/w",        //
      "AA AA",     // white space anywhere
      " AAAA",     //
      "AAAA\n",    // a trailing line break
      "AA\r\nAA",  //
      "AA\tA",     //
      std::string("AA\0A", 4),
      "AAÄA",  // outside ASCII
      "AB",    // unused low bits set: only "AA" is the text of 0x00
      "AAB",   //
  };
  for (const auto& text : cases) {
    SCOPED_TRACE(::testing::PrintToString(text));
    EXPECT_EQ(hostFailureOf([&] { decode(text); }), HostFailure::invalid);
  }
}

TEST(Base64url, LengthBoundIsTwentyFourThousandCharacters) {
  const SecretBytes longest = decode(std::string(24000, 'A'));
  EXPECT_EQ(longest.size(), 18000u);
  EXPECT_EQ(copyOf(longest), std::vector<std::uint8_t>(18000, 0));
  EXPECT_EQ(hostFailureOf([] { decode(std::string(24001, 'A')); }), HostFailure::invalid);
  // The bound is checked before remainder or alphabet: 24002 is remainder 2.
  EXPECT_EQ(hostFailureOf([] { decode(std::string(24002, 'A')); }), HostFailure::invalid);
}

TEST(Base64url, EveryByteValueAndLengthRoundTrips) {
  std::vector<std::uint8_t> bytes;
  for (int length = 1; length <= 300; ++length) {
    bytes.push_back(static_cast<std::uint8_t>(length * 167 + 13));
    const std::string text = encode(bytes);
    ASSERT_EQ(
        text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
        std::string::npos)
        << text;
    ASSERT_EQ(copyOf(decode(text)), bytes) << text;
  }
}

}  // namespace
}  // namespace vireko
