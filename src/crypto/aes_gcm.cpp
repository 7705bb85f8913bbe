/*
 * Seals and opens messages with nettle's AES-256-GCM. Both directions build a GcmContext, which
 * checks the sizes, loads key and nonce and hashes the associated data; they then run the message
 * through it and take the tag last. The context serves one message and wipes itself when it goes
 * out of scope, also when an exception is thrown.
 */
#include "crypto/aes_gcm.h"

#include <cstring>
#include <stdexcept>

#include <nettle/gcm.h>
#include <nettle/memops.h>

namespace vireko {
namespace {

// The expanded key schedule and hash subkey are as secret as the key itself.
class GcmContext {
 public:
  GcmContext(std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce,
             std::span<const std::uint8_t> associatedData) {
    // Checked before nettle sees the key: gcm_aes256_set_key takes no length and reads 32 bytes
    // regardless.
    if (key.size() != aesGcmKeySize)
      throw std::invalid_argument("AES-256-GCM key must be 32 bytes");
    if (nonce.size() != aesGcmNonceSize) {
      throw std::invalid_argument("AES-GCM nonce must be 12 bytes");
    }
    // The order is fixed: the key yields the hash subkey, the nonce starts the counter, and
    // associated data must be hashed before any message bytes.
    gcm_aes256_set_key(&context_, key.data());
    gcm_aes256_set_iv(&context_, nonce.size(), nonce.data());
    gcm_aes256_update(&context_, associatedData.size(), associatedData.data());
  }
  // A copy would be a second set of key material to wipe.
  GcmContext(const GcmContext&) = delete;
  GcmContext& operator=(const GcmContext&) = delete;
  // Unlike a plain memset, explicit_bzero is not optimised away for an object about to die.
  ~GcmContext() { explicit_bzero(&context_, sizeof context_); }

  gcm_aes256_ctx* get() { return &context_; }

 private:
  gcm_aes256_ctx context_;
};

}  // namespace

const char* AuthenticationFailure::what() const noexcept {
  return "vault envelope failed authentication";
}

std::vector<std::uint8_t> sealAesGcm(std::span<const std::uint8_t> key,
                                     std::span<const std::uint8_t> nonce,
                                     std::span<const std::uint8_t> associatedData,
                                     std::span<const std::uint8_t> plaintext) {
  GcmContext context(key, nonce, associatedData);
  std::vector<std::uint8_t> sealed(plaintext.size() + aesGcmTagSize);
  gcm_aes256_encrypt(context.get(), plaintext.size(), sealed.data(), plaintext.data());
  // The tag covers the ciphertext, so it is taken after encryption. A 60-byte plaintext gives 76
  // bytes, with the tag at offset 60.
  gcm_aes256_digest(context.get(), aesGcmTagSize, sealed.data() + plaintext.size());
  return sealed;
}

SecretBytes openAesGcm(std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce,
                       std::span<const std::uint8_t> associatedData,
                       std::span<const std::uint8_t> sealed) {
  // Keeps the subtraction below from wrapping round. Exactly 16 bytes is accepted as an empty
  // message, whose tag is still verified.
  if (sealed.size() < aesGcmTagSize)
    throw std::invalid_argument("sealed message shorter than its tag");
  GcmContext context(key, nonce, associatedData);
  const std::size_t length = sealed.size() - aesGcmTagSize;
  // nettle decrypts before the tag can be checked; the plaintext is held in
  // SecretBytes so that a failed check wipes it on the way out.
  SecretBytes plaintext(length);
  gcm_aes256_decrypt(context.get(), length, plaintext.data(), sealed.data());
  std::uint8_t tag[aesGcmTagSize];
  gcm_aes256_digest(context.get(), aesGcmTagSize, tag);
  // memeql_sec takes the same time wherever the bytes differ, so timing does not show how much of
  // a tag was right.
  const bool authentic = memeql_sec(tag, sealed.data() + length, aesGcmTagSize);
  // After a failed check this holds the valid tag for the altered message, so it is wiped before
  // the throw.
  explicit_bzero(tag, sizeof tag);
  if (!authentic) throw AuthenticationFailure();
  return plaintext;
}

}  // namespace vireko
