// The keyring session's reading of what the Secret Service sends: its
// public key, and the IV and ciphertext of each secret. Input: one byte
// giving the key's length, the key, 16 bytes of IV, the ciphertext.
// Whatever comes, the answer is a cipher, a refusal or a storage error;
// whatever opens is a plaintext that seals and opens back to itself.
#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "base/failure.h"
#include "fuzz_check.h"
#include "storage/session_key.h"

namespace {

using vireko::keyring::SessionCipher;
using vireko::keyring::SessionKeyPair;

const SessionKeyPair& ours() {
  static const std::uint8_t privateKey[] = {0x5e, 0xc7, 0x3a, 0x91, 0x0f, 0x42, 0xd8, 0x6b,
                                            0x27, 0xe4, 0x19, 0xa0, 0x73, 0xbc, 0x58, 0x0d};
  static const SessionKeyPair pair(privateKey);
  return pair;
}

void openAndReseal(const SessionCipher& cipher, std::span<const std::uint8_t> iv,
                   std::span<const std::uint8_t> ciphertext) {
  const std::optional<vireko::SecretBytes> plaintext = cipher.open(iv, ciphertext);
  if (!plaintext) return;
  FUZZ_CHECK(plaintext->size() < ciphertext.size());
  FUZZ_CHECK(plaintext->size() + 16 >= ciphertext.size());
  const auto sealed = cipher.seal(*plaintext);
  const std::optional<vireko::SecretBytes> again = cipher.open(sealed.iv, sealed.ciphertext);
  FUZZ_CHECK(again && vireko::equalConstantTime(*again, *plaintext));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);
  if (input.empty()) return 0;
  const std::size_t keyLength = std::min<std::size_t>(input[0], input.size() - 1);
  const auto serviceKey = input.subspan(1, keyLength);
  const auto rest = input.subspan(1 + keyLength);
  const auto iv = rest.first(std::min<std::size_t>(16, rest.size()));
  const auto ciphertext = rest.subspan(iv.size());

  // A fixed session, so that the secret's reading is reached whatever the
  // key: the service's key 2 is in the group, and with this private key the
  // shared secret's first byte is not zero.
  static const std::optional<SessionCipher> fixed = ours().agree(std::array<std::uint8_t, 1>{2});
  FUZZ_CHECK(fixed.has_value());
  openAndReseal(*fixed, iv, ciphertext);

  try {
    if (const std::optional<SessionCipher> cipher = ours().agree(serviceKey)) {
      openAndReseal(*cipher, iv, ciphertext);
    }
  } catch (const vireko::HostError& error) {
    FUZZ_CHECK(error.failure() == vireko::HostFailure::storage);
  }
  return 0;
}
