// Key-derivation benchmark: derived (nettle) against OpenSSL's
// PKCS5_PBKDF2_HMAC on the same inputs in the same process, and against the
// raw SHA-256 compression rate, the floor of this derivation: 600000
// iterations x 2 HMAC halves = 1.2 million 64-byte compressions.
//
// Usage: kdf_bench [rounds]   (default 7; medians are reported)
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include <nettle/sha2.h>
#include <openssl/evp.h>

#include "crypto/envelope.h"
#include "crypto/key_derivation.h"
#include "report.h"

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Takes its own copy, so sorting leaves the caller's samples in order. An odd count gives the
// middle value, an even one the mean of the two in the middle: with 4 samples, indexes 1 and 2.
// The list must not be empty.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t middle = values.size() / 2;
  return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  // atoi gives 0 for text that is not a number; raising it to 1 keeps at least one sample in each
  // list for median.
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
  constexpr std::string_view password = "correct horse battery staple";
  std::uint8_t salt[vireko::envelopeFormat::saltSize];
  // A fixed pattern (3, 14, 25, ...) rather than random bytes, so that runs can be compared with
  // each other.
  for (std::size_t i = 0; i < sizeof salt; ++i) salt[i] = static_cast<std::uint8_t>(i * 11 + 3);

  constexpr std::size_t blocksPerCall = 1000;
  // With 600000 iterations this is 2 * 600000 / 1000 = 1200 calls of 64000 bytes each, 1.2 million
  // blocks in all. The division drops any remainder, so an iteration count that is not a multiple
  // of 500 would leave the floor slightly short.
  constexpr std::size_t calls = 2 * vireko::envelopeFormat::derivationIterations / blocksPerCall;
  std::vector<std::uint8_t> blocks(blocksPerCall * SHA256_BLOCK_SIZE, 0x36);

  std::vector<double> nettleTimes, opensslTimes, shaTimes;
  for (int round = 0; round < rounds; ++round) {
    // Interleaved, so that load from other processes hits all three alike.
    auto start = Clock::now();
    const vireko::SecretBytes ours = vireko::derived(password, salt);
    nettleTimes.push_back(secondsSince(start));

    std::uint8_t theirs[vireko::envelopeFormat::keySize];
    start = Clock::now();
    const int status =
        PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt, sizeof salt,
                          static_cast<int>(vireko::envelopeFormat::derivationIterations),
                          EVP_sha256(), sizeof theirs, theirs);
    opensslTimes.push_back(secondsSince(start));
    // Checked after both clocks have been read, so the comparison costs neither side time. A
    // mismatch ends the run before a row is printed, since the speed of a different result means
    // nothing.
    if (status != 1 || ours.size() != sizeof theirs ||
        std::memcmp(ours.data(), theirs, sizeof theirs) != 0) {
      std::fprintf(stderr, "derived and OpenSSL disagree\n");
      return 1;
    }

    sha256_ctx context;
    sha256_init(&context);
    start = Clock::now();
    for (std::size_t call = 0; call < calls; ++call) {
      sha256_update(&context, blocks.size(), blocks.data());
    }
    std::uint8_t digest[SHA256_DIGEST_SIZE];
    // The input is whole blocks, so finishing adds one padding block, which is lost among the 1.2
    // million.
    sha256_digest(&context, sizeof digest, digest);
    shaTimes.push_back(secondsSince(start));
  }

  const double nettle = median(nettleTimes);
  const double openssl = median(opensslTimes);
  const double floor = median(shaTimes);
  vireko::bench::row("derived (600000 iterations)", nettle * 1e3, "OpenSSL PKCS5_PBKDF2_HMAC",
                     openssl * 1e3, "ms", 0.55);
  vireko::bench::row("derived (600000 iterations)", nettle * 1e3, "SHA-256 floor (1.2M blocks)",
                     floor * 1e3, "ms");
  // Exit status 2 means the goal was missed, 1 that the two results differ. The 0.55 here repeats
  // the goal of the first row, so change both together; the floor has no goal and does not affect
  // the status.
  return nettle / openssl <= 0.55 ? 0 : 2;
}
