#include "storage/session_key.h"

#include <cstring>

#include <gmp.h>
#include <nettle/aes.h>
#include <nettle/cbc.h>
#include <nettle/hkdf.h>
#include <nettle/hmac.h>

#include "base/failure.h"
#include "crypto/random.h"

namespace vireko::keyring {
namespace {

// RFC 2409, section 6.2: the second Oakley group, 2^1024 - 2^960 - 1 +
// 2^64 * (floor(2^894 pi) + 129093), with generator 2.
constexpr std::uint8_t groupPrime[sessionPublicKeySize] = {
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xC9, 0x0F, 0xDA, 0xA2, 0x21, 0x68, 0xC2, 0x34,
    0xC4, 0xC6, 0x62, 0x8B, 0x80, 0xDC, 0x1C, 0xD1, 0x29, 0x02, 0x4E, 0x08, 0x8A, 0x67, 0xCC, 0x74,
    0x02, 0x0B, 0xBE, 0xA6, 0x3B, 0x13, 0x9B, 0x22, 0x51, 0x4A, 0x08, 0x79, 0x8E, 0x34, 0x04, 0xDD,
    0xEF, 0x95, 0x19, 0xB3, 0xCD, 0x3A, 0x43, 0x1B, 0x30, 0x2B, 0x0A, 0x6D, 0xF2, 0x5F, 0x14, 0x37,
    0x4F, 0xE1, 0x35, 0x6D, 0x6D, 0x51, 0xC2, 0x45, 0xE4, 0x85, 0xB5, 0x76, 0x62, 0x5E, 0x7E, 0xC6,
    0xF4, 0x4C, 0x42, 0xE9, 0xA6, 0x37, 0xED, 0x6B, 0x0B, 0xFF, 0x5C, 0xB6, 0xF4, 0x06, 0xB7, 0xED,
    0xEE, 0x38, 0x6B, 0xFB, 0x5A, 0x89, 0x9F, 0xA5, 0xAE, 0x9F, 0x24, 0x11, 0x7C, 0x4B, 0x1F, 0xE6,
    0x49, 0x28, 0x66, 0x51, 0xEC, 0xE6, 0x53, 0x81, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
constexpr unsigned long groupGenerator = 2;
constexpr std::size_t aesKeySize = 16;
constexpr std::size_t blockSize = AES_BLOCK_SIZE;

// A GMP integer, wiped when it dies. (GMP's own scratch space during a
// power is not ours to wipe.)
class Number {
 public:
  Number() { mpz_init(value_); }
  explicit Number(std::span<const std::uint8_t> bigEndian) : Number() {
    mpz_import(value_, bigEndian.size(), 1, 1, 1, 0, bigEndian.data());
  }
  Number(const Number&) = delete;
  Number& operator=(const Number&) = delete;
  ~Number() {
    if (const std::size_t limbs = mpz_size(value_); limbs > 0) {
      explicit_bzero(mpz_limbs_modify(value_, static_cast<mp_size_t>(limbs)),
                     limbs * sizeof(mp_limb_t));
    }
    mpz_clear(value_);
  }

  mpz_ptr get() noexcept { return value_; }
  mpz_srcptr get() const noexcept { return value_; }
  std::size_t bits() const noexcept { return mpz_sgn(value_) == 0 ? 0 : mpz_sizeinbase(value_, 2); }

  // Written big-endian into the last bytes of `out`, zeros before; `out`
  // must have room.
  void exportTo(std::span<std::uint8_t> out) const {
    std::memset(out.data(), 0, out.size());
    const std::size_t bytes = (bits() + 7) / 8;
    std::size_t written = 0;
    if (bytes > 0) mpz_export(out.data() + out.size() - bytes, &written, 1, 1, 1, 0, value_);
  }

 private:
  mpz_t value_;
};

const Number& prime() {
  static const Number* const p = new Number(groupPrime);
  return *p;
}

// p - 1: neither it, nor 0 or 1, is a key of the group's to take or give.
const Number& upperBound() {
  static const Number* const bound = [] {
    auto* n = new Number;
    mpz_sub_ui(n->get(), prime().get(), 1);
    return n;
  }();
  return *bound;
}

// base ^ exponent mod the prime, in time that does not depend on the
// exponent's bits.
void power(Number& result, const Number& base, const Number& exponent) {
  mpz_powm_sec(result.get(), base.get(), exponent.get(), prime().get());
}

// generator ^ exponent mod the prime: the public key of a private one.
void publicKeyOf(Number& result, const Number& exponent) {
  Number generator;
  mpz_set_ui(generator.get(), groupGenerator);
  power(result, generator, exponent);
}

// HKDF-SHA-256 (RFC 5869) of the 128-byte shared secret with no salt (a
// salt of 32 zero bytes, the same HMAC key) and no info.
SecretBytes sessionKey(std::span<const std::uint8_t> sharedSecret) {
  hmac_sha256_ctx mac;
  const std::uint8_t noSalt[SHA256_DIGEST_SIZE] = {};
  hmac_sha256_set_key(&mac, sizeof noSalt, noSalt);
  SecretBytes pseudorandomKey(SHA256_DIGEST_SIZE);
  hkdf_extract(&mac, reinterpret_cast<nettle_hash_update_func*>(hmac_sha256_update),
               reinterpret_cast<nettle_hash_digest_func*>(hmac_sha256_digest), SHA256_DIGEST_SIZE,
               sharedSecret.size(), sharedSecret.data(), pseudorandomKey.data());
  hmac_sha256_set_key(&mac, pseudorandomKey.size(), pseudorandomKey.data());
  SecretBytes key(aesKeySize);
  hkdf_expand(&mac, reinterpret_cast<nettle_hash_update_func*>(hmac_sha256_update),
              reinterpret_cast<nettle_hash_digest_func*>(hmac_sha256_digest), SHA256_DIGEST_SIZE, 0,
              nullptr, key.size(), key.data());
  explicit_bzero(&mac, sizeof mac);
  return key;
}

class Aes128 {
 public:
  Aes128(const SecretBytes& key, bool decrypt) {
    if (decrypt) {
      aes128_set_decrypt_key(&context_, key.data());
    } else {
      aes128_set_encrypt_key(&context_, key.data());
    }
  }
  Aes128(const Aes128&) = delete;
  Aes128& operator=(const Aes128&) = delete;
  ~Aes128() { explicit_bzero(&context_, sizeof context_); }
  const aes128_ctx* get() const noexcept { return &context_; }

 private:
  aes128_ctx context_;
};

}  // namespace

SealedSecret SessionCipher::seal(std::span<const std::uint8_t> plaintext) const {
  const std::size_t padding = blockSize - plaintext.size() % blockSize;
  SecretBytes padded(plaintext.size() + padding);
  if (!plaintext.empty()) std::memcpy(padded.data(), plaintext.data(), plaintext.size());
  std::memset(padded.data() + plaintext.size(), static_cast<int>(padding), padding);

  SealedSecret sealed{std::vector<std::uint8_t>(sessionIvSize),
                      std::vector<std::uint8_t>(padded.size())};
  fillRandom(sealed.iv);
  std::uint8_t chain[sessionIvSize];
  std::memcpy(chain, sealed.iv.data(), sizeof chain);
  const Aes128 aes(key_, false);
  cbc_encrypt(aes.get(), reinterpret_cast<nettle_cipher_func*>(aes128_encrypt), blockSize, chain,
              padded.size(), sealed.ciphertext.data(), padded.data());
  return sealed;
}

std::optional<SecretBytes> SessionCipher::open(std::span<const std::uint8_t> iv,
                                               std::span<const std::uint8_t> ciphertext) const {
  if (iv.size() != sessionIvSize || ciphertext.empty() || ciphertext.size() % blockSize != 0) {
    return std::nullopt;
  }
  SecretBytes padded(ciphertext.size());
  std::uint8_t chain[sessionIvSize];
  std::memcpy(chain, iv.data(), sizeof chain);
  const Aes128 aes(key_, true);
  cbc_decrypt(aes.get(), reinterpret_cast<nettle_cipher_func*>(aes128_decrypt), blockSize, chain,
              ciphertext.size(), padded.data(), ciphertext.data());
  const std::size_t padding = padded[padded.size() - 1];
  if (padding == 0 || padding > blockSize) return std::nullopt;
  for (std::size_t i = padded.size() - padding; i < padded.size(); ++i) {
    if (padded[i] != padding) return std::nullopt;
  }
  return SecretBytes(padded.span().first(padded.size() - padding));
}

SessionKeyPair SessionKeyPair::generate() {
  for (;;) {
    SessionKeyPair pair;
    pair.privateKey_ = SecretBytes(sessionPublicKeySize);
    fillRandom(pair.privateKey_.span());
    const Number exponent(pair.privateKey_);
    // Below 2 or above p - 2 is drawn again (about 1 in 2^64).
    if (mpz_cmp_ui(exponent.get(), 2) < 0 || mpz_cmp(exponent.get(), upperBound().get()) >= 0) {
      continue;
    }
    Number publicKey;
    publicKeyOf(publicKey, exponent);
    // 128 bytes with the top bit clear: 1017 to 1023 bits, about one draw
    // in two.
    if (publicKey.bits() <= 8 * (sessionPublicKeySize - 1) ||
        publicKey.bits() >= 8 * sessionPublicKeySize) {
      continue;
    }
    publicKey.exportTo(pair.publicKey_);
    return pair;
  }
}

SessionKeyPair::SessionKeyPair(std::span<const std::uint8_t> privateKey)
    : privateKey_(privateKey) {
  Number publicKey;
  publicKeyOf(publicKey, Number(privateKey_));
  publicKey.exportTo(publicKey_);
}

std::optional<SessionCipher> SessionKeyPair::agree(
    std::span<const std::uint8_t> servicePublicKey) const {
  const Number theirs(servicePublicKey);
  // 1 < key < p - 1: 0, 1 and p - 1 would fix the shared secret whatever
  // our key, and nothing at or above p is in the group.
  if (mpz_cmp_ui(theirs.get(), 1) <= 0 || mpz_cmp(theirs.get(), upperBound().get()) >= 0) {
    throw HostError(HostFailure::storage);
  }
  const Number exponent(privateKey_);
  Number shared;
  power(shared, theirs, exponent);
  SecretBytes sharedSecret(sessionPublicKeySize);
  shared.exportTo(sharedSecret.span());
  if (sharedSecret[0] == 0) return std::nullopt;
  return SessionCipher(sessionKey(sharedSecret));
}

}  // namespace vireko::keyring
