#include "storage/session_key.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/failure.h"

namespace vireko::keyring {
namespace {

std::vector<std::uint8_t> fromHex(std::string_view hex) {
  std::vector<std::uint8_t> bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return bytes;
}

// Our private key for every known answer below. The service keys, the
// shared secrets and the AES keys were computed apart from this code, with
// Python's pow and hmac; each ciphertext is what `openssl enc
// -aes-128-cbc` made of the plaintext under that AES key and IV.
constexpr std::string_view ourPrivateKey =
    "ce4236da1ce69540ba8dba96b75476543c76d6e0cbd054c8809f1e5c45a2489a89667c6b814e561863e4ccd27e1566"
    "9fe3f934d45e4faa9311998574c8713c08cdf6c2e5ebefc0760a04e6a25287bea5e72d97200846b583bf5d76472d02"
    "3dcd6066e44d49b311800dae9352ec55178564a97009546c33089062802e154a5214";
constexpr std::string_view knownPlaintext = R"({"vault":"known answer"})";

struct KnownAnswer {
  const char* name;
  std::string serviceKey;
  std::string iv;
  std::string ciphertext;
};

const std::string shortKey =
    "7707c98057129e66c68a2b2e0b220319f9b4860ca5948a02d4f0a72d2d43b280ec758fa743cbe645098e7db30992a56a"
    "26a35df47997bf35b106706343d6a6a0bbd90e2a2bafc737a166a18941c9dcadcd194bdd12236b8c8ab4df07453ad1c4"
    "1519ca91f320aea2eb2a677f29ac7f88c8320233e976b424bb9bc550e1c9b2";
const std::string shortKeyIv = "d03f9ed030e2e17c992b5e3a641c7bd4";
const std::string shortKeyCiphertext =
    "5121ff45b12fef8bd47c5995531980f15cdfe51cc6826f5cc0ba7f412c8d1339";

const KnownAnswer knownAnswers[] = {
    {"a key of 128 bytes",
     "1812763e2bb4be9887a584f02e2a8479aeb4e2d285722bd3c18b0e12fee8130dfe9c2a04725902fd4fdad762005673e8"
     "b1d2109ad2acf32ca704bed6979d0d71ec4718d643f22a3861838c62dfd8bb08650be4730cf3d8bd87323c91778db3d3"
     "4245dde485d627064fa88b2315efc320cad692ef86b6433d1a82017cf223a395",
     "f067cfbe8484f6bafe6f1a5ef38e2331",
     "03c05bf74540700e4d719452c8d10db001fb4480a9fab5bc3da5fc3ea4143696"},
    // Read as a negative number, this one would give another secret.
    {"a key with its top bit set",
     "9b21b28fda68d6c7cd84f01d129e9881b4e65abde540d1c0c1fe144e4ab2cfe92c68c673ef5fe3963025ae226de04381"
     "2076506c8430105f673747304d74ffce18396c2f147654ccb47fea7a26bc499f81d4a74bdbc39c3f12a78ef40af8c4a4"
     "93862e867dad4e39b37f1d53bfa4133af6b697fd0935ae95e7095197aa4e6cc1",
     "a237fdcb6a90b91478549fc5059379b8",
     "d78bfc425bb45a2f6e12a7a009c935b83dfc506d6ca24b9d037e2980352026ee"},
    // One number, written in 127 bytes, with one and with two leading zero
    // bytes: the same key.
    {"a key of 127 bytes", shortKey, shortKeyIv, shortKeyCiphertext},
    {"the same key in 128 bytes", "00" + shortKey, shortKeyIv, shortKeyCiphertext},
    {"the same key in 129 bytes", "0000" + shortKey, shortKeyIv, shortKeyCiphertext},
};

TEST(SessionKey, AgreesWithKnownAnswersWhateverTheFormOfTheServiceKey) {
  const SessionKeyPair ours(fromHex(ourPrivateKey));
  for (const KnownAnswer& known : knownAnswers) {
    SCOPED_TRACE(known.name);
    const std::optional<SessionCipher> cipher = ours.agree(fromHex(known.serviceKey));
    ASSERT_TRUE(cipher.has_value());
    const std::optional<SecretBytes> opened =
        cipher->open(fromHex(known.iv), fromHex(known.ciphertext));
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(opened->view(), knownPlaintext);
  }
}

TEST(SessionKey, ASharedSecretWithALeadingZeroByteIsNeverUsed) {
  // This service key makes a shared secret whose first byte is zero.
  const std::string serviceKey =
      "2c57ac38628da696cc2166fcb49b1826379ad1190f6c6ef014fd55eedd6f92587c80505584b1676c3eef08f55407"
      "b6774e9b4b1cffa5bbed0283fa7cdf42d8cd67ac0431121cfb60e0b04943ef0b48ecb9a491a0e731edb22eb898b8"
      "870527662583cabc592dacfbd60998e319ff6ddecd65d3c7ded53a24ea2c750f2fe59b95";
  EXPECT_FALSE(SessionKeyPair(fromHex(ourPrivateKey)).agree(fromHex(serviceKey)).has_value());
}

TEST(SessionKey, ServiceKeysOutsideTheGroupAreAStorageErrorAndTheEdgesInsideAreTaken) {
  const std::string pMinusOne =
      "ffffffffffffffffc90fdaa22168c234c4c6628b80dc1cd129024e088a67cc74020bbea63b139b22514a08798e34"
      "04ddef9519b3cd3a431b302b0a6df25f14374fe1356d6d51c245e485b576625e7ec6f44c42e9a637ed6b0bff5cb6"
      "f406b7edee386bfb5a899fa5ae9f24117c4b1fe649286651ece65381fffffffffffffffe";
  std::string p = pMinusOne;
  p.back() = 'f';
  const std::pair<const char*, std::string> outside[] = {
      {"empty", ""},
      {"zero", "00"},
      {"one", "0001"},
      {"the prime less one", pMinusOne},
      {"the prime", p},
      {"129 bytes of value", "01" + pMinusOne},
  };
  const SessionKeyPair ours(fromHex(ourPrivateKey));
  // The edges inside are taken.
  std::string pMinusTwo = pMinusOne;
  pMinusTwo.back() = 'd';
  for (const std::string& inside : {std::string("02"), pMinusTwo}) {
    SCOPED_TRACE(inside);
    EXPECT_NO_THROW(ours.agree(fromHex(inside)));
  }
  for (const auto& [name, key] : outside) {
    SCOPED_TRACE(name);
    try {
      ours.agree(fromHex(key));
      ADD_FAILURE() << "accepted";
    } catch (const HostError& error) {
      EXPECT_EQ(error.failure(), HostFailure::storage);
    }
  }
}

TEST(SessionKey, OurPublicKeysAre128BytesWithTheTopBitClearAndBothSidesAgree) {
  for (int i = 0; i < 64; ++i) {
    const SessionKeyPair ours = SessionKeyPair::generate();
    const SessionKeyPair theirs = SessionKeyPair::generate();
    const auto key = ours.publicKey();
    ASSERT_NE(key[0], 0);
    ASSERT_LT(key[0], 0x80);
    const std::optional<SessionCipher> mine = ours.agree(theirs.publicKey());
    const std::optional<SessionCipher> yours = theirs.agree(ours.publicKey());
    // Both sides see the same shared secret, so both skip the same ones.
    ASSERT_EQ(mine.has_value(), yours.has_value());
    if (!mine) continue;
    const SealedSecret sealed = mine->seal(asBytes(knownPlaintext));
    const std::optional<SecretBytes> opened = yours->open(sealed.iv, sealed.ciphertext);
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(opened->view(), knownPlaintext);
  }
}

TEST(SessionKey, SealOpensForEveryLengthAndUnderAFreshIvEachTime) {
  const std::optional<SessionCipher> cipher =
      SessionKeyPair(fromHex(ourPrivateKey)).agree(fromHex(knownAnswers[0].serviceKey));
  ASSERT_TRUE(cipher.has_value());
  const std::string text(40, 'x');
  for (std::size_t length = 0; length <= text.size(); ++length) {
    SCOPED_TRACE(length);
    const SealedSecret sealed = cipher->seal(asBytes(std::string_view(text).substr(0, length)));
    EXPECT_EQ(sealed.ciphertext.size(), (length / 16 + 1) * 16);
    const std::optional<SecretBytes> opened = cipher->open(sealed.iv, sealed.ciphertext);
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(opened->view(), text.substr(0, length));
  }
  EXPECT_NE(cipher->seal(asBytes("same")).iv, cipher->seal(asBytes("same")).iv);
}

TEST(SessionKey, GarbledOrTruncatedSecretsDoNotOpen) {
  const std::optional<SessionCipher> cipher =
      SessionKeyPair(fromHex(ourPrivateKey)).agree(fromHex(knownAnswers[0].serviceKey));
  ASSERT_TRUE(cipher.has_value());
  const std::vector<std::uint8_t> iv = fromHex(knownAnswers[0].iv);
  const std::vector<std::uint8_t> ciphertext = fromHex(knownAnswers[0].ciphertext);

  // A block whose padding is wrong, made under the same key: every last
  // byte of the plaintext from 0 to 17, and 16 bytes of padding with one
  // byte off.
  auto sealedRaw = [&](std::vector<std::uint8_t> block) {
    // A raw block is a one-block plaintext with a whole block of padding;
    // cutting that padding block off leaves the raw block's ciphertext.
    SealedSecret sealed = cipher->seal(block);
    sealed.ciphertext.resize(16);
    return sealed;
  };
  std::vector<std::pair<std::string, SealedSecret>> refused;
  for (int last : {0, 17, 255}) {
    std::vector<std::uint8_t> block(16, 1);
    block.back() = static_cast<std::uint8_t>(last);
    refused.emplace_back("last byte " + std::to_string(last), sealedRaw(block));
  }
  std::vector<std::uint8_t> uneven(16, 16);
  uneven[3] = 15;
  refused.emplace_back("padding bytes that differ", sealedRaw(uneven));
  refused.emplace_back("no ciphertext", SealedSecret{iv, {}});
  refused.emplace_back("a short IV", SealedSecret{{iv.begin(), iv.end() - 1}, ciphertext});
  refused.emplace_back("a long IV", SealedSecret{fromHex(knownAnswers[0].iv + "00"), ciphertext});
  refused.emplace_back("part of a block",
                       SealedSecret{iv, {ciphertext.begin(), ciphertext.end() - 1}});
  for (const auto& [name, sealed] : refused) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(cipher->open(sealed.iv, sealed.ciphertext).has_value());
  }
  // The padding that is right opens: 16 bytes of 16.
  const SealedSecret wholeBlock = sealedRaw(std::vector<std::uint8_t>(16, 16));
  EXPECT_TRUE(cipher->open(wholeBlock.iv, wholeBlock.ciphertext).has_value());
}

}  // namespace
}  // namespace vireko::keyring
