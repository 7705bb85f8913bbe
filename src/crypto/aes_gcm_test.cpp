/*
 * Tests the cipher in three ways: against published results in both directions, by flipping each
 * bit of a sealed message's inputs in turn, and with wrong sizes. The first two share one table of
 * hex strings, decoded as each test needs them. A failed tag and a wrong size are expected as
 * different exception types.
 */
#include "crypto/aes_gcm.h"

#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/helpers.h"

namespace vireko {
namespace {

using testing::copyOf;
using testing::fromHex;

// Everything but name is hex, two digits a byte; an empty string stands for no bytes.
struct Vector {
  const char* name;
  const char* key;
  const char* nonce;
  const char* associatedData;
  const char* plaintext;
  const char* ciphertext;
  const char* tag;
};

// The 256-bit, 96-bit-nonce test cases 13 to 16 of the original GCM
// submission (McGrew and Viega), as repeated in NIST's validation material.
const Vector vectors[] = {
    {"case 13", "0000000000000000000000000000000000000000000000000000000000000000",
     "000000000000000000000000", "", "", "", "530f8afbc74536b9a963b4f1c4cb738b"},
    {"case 14", "0000000000000000000000000000000000000000000000000000000000000000",
     "000000000000000000000000", "", "00000000000000000000000000000000",
     "cea7403d4d606b6e074ec5d3baf39d18", "d0d1c8a799996bf0265b98b5d48ab919"},
    {"case 15", "feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308",
     "cafebabefacedbaddecaf888", "",
     "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
     "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b391aafd255",
     "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa"
     "8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662898015ad",
     "b094dac5d93471bdec1a502270e3cc6c"},
    {"case 16", "feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308",
     "cafebabefacedbaddecaf888", "feedfacedeadbeeffeedfacedeadbeefabaddad2",
     "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
     "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b39",
     "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa"
     "8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662",
     "76fc6ece0f4e1768cddf8853bb2d551b"},
};

TEST(AesGcm, MatchesPublishedVectors) {
  for (const Vector& v : vectors) {
    SCOPED_TRACE(v.name);
    const auto key = fromHex(v.key);
    const auto nonce = fromHex(v.nonce);
    const auto associatedData = fromHex(v.associatedData);
    auto expected = fromHex(v.ciphertext);
    const auto tag = fromHex(v.tag);
    // The table keeps ciphertext and tag apart, while the functions use them joined, tag last.
    expected.insert(expected.end(), tag.begin(), tag.end());

    EXPECT_EQ(sealAesGcm(key, nonce, associatedData, fromHex(v.plaintext)), expected);
    // Opens the published bytes rather than the output of the seal above, so an error common to
    // both directions cannot cancel itself out.
    EXPECT_EQ(copyOf(openAesGcm(key, nonce, associatedData, expected)), fromHex(v.plaintext));
  }
}

// Every single-bit change to any input of an open must be caught by the tag.
TEST(AesGcm, EveryFlippedBitFailsAuthentication) {
  // Case 16 is the only one with associated data, so all four inputs have bits to flip. Its
  // 60-byte plaintext also ends in a partial block.
  const Vector& v = vectors[3];
  // In the order of openAesGcm's parameters, which the call below relies on. The sizes are 32, 12,
  // 20 and 76 bytes, which makes 1120 flips.
  const std::vector<std::uint8_t> inputs[] = {
      fromHex(v.key), fromHex(v.nonce), fromHex(v.associatedData),
      sealAesGcm(fromHex(v.key), fromHex(v.nonce), fromHex(v.associatedData),
                 fromHex(v.plaintext))};
  const char* names[] = {"key", "nonce", "associated data", "ciphertext and tag"};
  for (std::size_t which = 0; which < 4; ++which) {
    for (std::size_t bit = 0; bit < inputs[which].size() * 8; ++bit) {
      // A fresh copy each time, so that exactly one bit differs from the genuine inputs.
      auto altered = std::vector(std::begin(inputs), std::end(inputs));
      // Bit 13, for example, is in byte 1 under mask 0x20.
      altered[which][bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
      EXPECT_THROW(openAesGcm(altered[0], altered[1], altered[2], altered[3]),
                   AuthenticationFailure)
          << names[which] << " bit " << bit;
    }
  }
}

TEST(AesGcm, RefusesWrongSizesAsProgrammingErrors) {
  // These have accepted sizes, so each call below has a single wrong one to blame. The zero-filled
  // sealed message is never authenticated, because the key's size is refused first.
  const std::vector<std::uint8_t> key(32), nonce(12), sealed(16);
  EXPECT_THROW(sealAesGcm(std::vector<std::uint8_t>(31), nonce, {}, {}), std::invalid_argument);
  // GCM itself allows nonces of other lengths; this interface takes only 12 bytes.
  EXPECT_THROW(sealAesGcm(key, std::vector<std::uint8_t>(16), {}, {}), std::invalid_argument);
  // One byte short of a tag, the longest message that is refused for its length.
  EXPECT_THROW(openAesGcm(key, nonce, {}, std::vector<std::uint8_t>(15)), std::invalid_argument);
  EXPECT_THROW(openAesGcm(std::vector<std::uint8_t>(33), nonce, {}, sealed), std::invalid_argument);
}

}  // namespace
}  // namespace vireko
