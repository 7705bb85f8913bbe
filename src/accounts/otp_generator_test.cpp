/*
 * Checks code generation and Base32 decoding against fixed vectors, boundary inputs and an
 * independent program. Small builders produce accounts that differ from a sound default in one or
 * two fields, and a helper turns the expected exception into a boolean. The last test draws
 * pseudo-random accounts, computes each code in-process, runs oathtool as a child process with the
 * same parameters and compares the two texts. Its secrets must satisfy the decoder's strict rules,
 * so they are adjusted before use.
 */
#include "accounts/otp_generator.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/authenticator_failure.h"

extern char** environ;

namespace vireko {
namespace {

// Base32 of the RFC 4226 / RFC 6238 seeds "1234567890..." of 20, 32 and 64 bytes.
const std::string seedSHA1 = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";
const std::string seedSHA256 = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQGEZA";
// 103 characters carry 515 bits: 64 bytes and three leftover bits, which the final "A" leaves at
// zero.
const std::string seedSHA512 =
    "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQGEZDGNBVGY3TQO"
    "JQGEZDGNA";

AuthenticatorAccount makeAccount(std::string secret, std::string algorithm = "SHA1",
                                 std::int64_t digits = 6, std::int64_t period = 30,
                                 std::string type = "totp", std::uint64_t counter = 0) {
  return AuthenticatorAccount{
      .issuer = "Example",
      .name = "j.doe",
      .secret = std::move(secret),
      .algorithm = std::move(algorithm),
      .digits = digits,
      .period = period,
      .type = std::move(type),
      .counter = counter,
      .domains = {"portal.example.net"},
  };
}

// The period stays at a valid 30 although HOTP never divides by it, because account validation
// looks at it for this type too.
AuthenticatorAccount hotpAccount(std::uint64_t counter, std::int64_t digits = 6) {
  return makeAccount(seedSHA1, "SHA1", digits, 30, "hotp", counter);
}

// True only for an AuthenticatorError of kind `invalid`. Returning normally or failing with
// another kind gives false, and an exception of another type escapes and fails the test.
bool refused(auto call) {
  try {
    call();
  } catch (const AuthenticatorError& error) {
    return error.failure() == AuthenticatorFailure::invalid;
  }
  return false;
}

std::string asText(const SecretBytes& bytes) { return std::string(bytes.view()); }

TEST(OTPGeneratorTest, HotpVectors) {
  const char* expected[] = {"755224", "287082", "359152", "969429", "338314",
                            "254676", "287922", "162583", "399871", "520489"};
  for (std::uint64_t counter = 0; counter < 10; ++counter) {
    EXPECT_EQ(OTPGenerator::code(hotpAccount(counter), 0), expected[counter]) << counter;
  }
}

TEST(OTPGeneratorTest, TotpVectors) {
  struct Case {
    double at;
    const char* sha1;
    const char* sha256;
    const char* sha512;
  };
  // 1111111109 and 1111111111 lie on either side of a step boundary: divided by 30 they give steps
  // 37037036 and 37037037. The last time no longer fits in 32 bits.
  const Case cases[] = {
      {59, "94287082", "46119246", "90693936"},
      {1111111109, "07081804", "68084774", "25091201"},
      {1111111111, "14050471", "67062674", "99943326"},
      {1234567890, "89005924", "91819424", "93441116"},
      {2000000000, "69279037", "90698825", "38618901"},
      {20000000000, "65353130", "77737706", "47863826"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(OTPGenerator::code(makeAccount(seedSHA1, "SHA1", 8), c.at), c.sha1) << c.at;
    EXPECT_EQ(OTPGenerator::code(makeAccount(seedSHA256, "SHA256", 8), c.at), c.sha256) << c.at;
    EXPECT_EQ(OTPGenerator::code(makeAccount(seedSHA512, "SHA512", 8), c.at), c.sha512) << c.at;
  }
  // Time 59 is step 1, so this equals the HOTP code for counter 1. It is also the tail of the
  // eight-digit 94287082, since both lengths reduce the same truncated value.
  EXPECT_EQ(OTPGenerator::code(makeAccount(seedSHA1), 59), "287082");
}

TEST(OTPGeneratorTest, KeepsLeadingZeros) {
  // The value here is 26920; the digit loop stops once it reaches zero, and the leading "0" comes
  // from the string's initial fill.
  EXPECT_EQ(OTPGenerator::code(hotpAccount(30, 6), 0), "026920");
  EXPECT_EQ(OTPGenerator::code(hotpAccount(21, 8), 0), "05191635");
}

TEST(OTPGeneratorTest, TimeSteps) {
  auto totp = makeAccount(seedSHA1);
  EXPECT_EQ(OTPGenerator::code(totp, 0), "755224");
  EXPECT_EQ(OTPGenerator::code(totp, -0.0), "755224");
  EXPECT_EQ(OTPGenerator::code(totp, 29.999), "755224");
  EXPECT_EQ(OTPGenerator::code(totp, 30), "287082");
  EXPECT_EQ(OTPGenerator::code(totp, 59.0), "287082");
  EXPECT_EQ(OTPGenerator::code(totp, 59.9), "287082");
  EXPECT_EQ(OTPGenerator::code(totp, 60), "359152");
  // Largest accepted time: step 300239975158033.
  EXPECT_EQ(OTPGenerator::code(totp, 9007199254740990.0), "803152");

  // The limit itself, 9007199254740991, is in the list because the upper bound is exclusive.
  const double refusedTimes[] = {-1,
                                 -0.001,
                                 std::numeric_limits<double>::infinity(),
                                 -std::numeric_limits<double>::infinity(),
                                 std::numeric_limits<double>::quiet_NaN(),
                                 9007199254740991.0,
                                 9007199254740992.0,
                                 1e300};
  for (double at : refusedTimes) {
    EXPECT_TRUE(refused([&] { OTPGenerator::code(totp, at); })) << at;
    // HOTP accounts are refused as well, since the time is checked before the account type is
    // looked at.
    EXPECT_TRUE(refused([&] { OTPGenerator::code(hotpAccount(1), at); })) << at;
  }
}

TEST(OTPGeneratorTest, HotpUsesItsCounterNotTheTime) {
  // Only 59 falls in step 1; time 0, for instance, is step 0. A generator that used the time would
  // therefore fail on the others.
  for (double at : {0.0, 59.0, 1e9, 9007199254740990.0}) {
    EXPECT_EQ(OTPGenerator::code(hotpAccount(1), at), "287082") << at;
  }
  // This counter has bits set in seven of the eight message bytes, so cutting it to 32 bits on the
  // way would change the HMAC input.
  EXPECT_EQ(OTPGenerator::code(hotpAccount(9007199254740991ULL), 0), "891307");
  auto account = hotpAccount(1);
  OTPGenerator::code(account, 0);
  EXPECT_EQ(account.counter, 1u) << "the counter must not advance";
}

TEST(OTPGeneratorTest, ValidatesTheAccount) {
  auto hotpWithShortPeriod = hotpAccount(1);
  hotpWithShortPeriod.period = 14;
  // The generator picks its modulus by asking only whether the length is 8, so it relies on
  // validation to keep out lengths such as 7.
  auto sevenDigits = makeAccount(seedSHA1, "SHA1", 7);
  auto lowerCaseSecret = makeAccount("gezdgnbvgy3tqojqgezdgnbvgy3tqojq");
  for (const auto* account : {&hotpWithShortPeriod, &sevenDigits, &lowerCaseSecret}) {
    EXPECT_TRUE(refused([&] { OTPGenerator::code(*account, 59); })) << account->secret;
  }
}

TEST(DecodeBase32Test, AcceptedSecrets) {
  EXPECT_EQ(asText(OTPGenerator::decodeBase32("GEZDGNBVGY3TQOJQ")), "1234567890");
  EXPECT_EQ(asText(OTPGenerator::decodeBase32(seedSHA1)), "12345678901234567890");
  EXPECT_EQ(asText(OTPGenerator::decodeBase32(seedSHA256)), "12345678901234567890123456789012");
  EXPECT_EQ(asText(OTPGenerator::decodeBase32(seedSHA512)),
            "1234567890123456789012345678901234567890123456789012345678901234");
  // 18 characters: the last one's two low bits are left over and are zero.
  EXPECT_EQ(asText(OTPGenerator::decodeBase32("GEZDGNBVGY3TQOJQGE")), "12345678901");
  // "E" is 4, binary 00100: its two low bits are leftover and zero, while the set bit belongs to
  // the eleventh byte. So a nonzero last character is fine as long as the leftover bits are clear.
  EXPECT_EQ(OTPGenerator::decodeBase32("AAAAAAAAAAAAAAAAAE").size(), 11u);

  struct Length {
    std::size_t characters, bytes;
  };
  for (auto [characters, bytes] : {Length{16, 10}, Length{20, 12}, Length{21, 13}, Length{23, 14},
                                   Length{24, 15}, Length{1024, 640}}) {
    EXPECT_EQ(OTPGenerator::decodeBase32(std::string(characters, 'A')).size(), bytes) << characters;
  }
}

TEST(DecodeBase32Test, RefusedSecrets) {
  // Several entries isolate one rule. 15 and 1032 characters have the acceptable remainders 7 and
  // 0, so only the length bounds can refuse them. The text with six "=" is 24 characters long and
  // fails on the alphabet alone. The last entry passes its length explicitly, as the zero byte
  // would otherwise end the string at 15.
  const std::string refusedSecrets[] = {
      "",
      "GEZDGNBVGY3TQOJ",         // 15 characters
      "GEZDGNBVGY3TQOJQG",       // 17: a remainder of 1
      "GEZDGNBVGY3TQOJQGEZ",     // 19: a remainder of 3
      "GEZDGNBVGY3TQOJQGEZDGN",  // 22: a remainder of 6
      std::string(1025, 'A'),
      std::string(1032, 'A'),
      "AAAAAAAAAAAAAAAAAB",  // leftover bits set
      "GEZDGNBVGY3TQOJQGF",
      "gezdgnbvgy3tqojq",
      "GEZDGNBVGY3TQOJq",
      "GEZDGNBVGY3TQOJ0",
      "GEZDGNBVGY3TQOJ1",
      "GEZDGNBVGY3TQOJ8",
      "GEZDGNBVGY3TQOJ9",
      "GEZDGNBV GY3TQOJQ",  // separator (and 17 characters)
      "GEZDGNBVGY3TQOJ ",
      "GEZDGNBVGY3TQOJQ\n",
      "GEZDGNBVGY3TQOJ\n",
      "GEZDGNBVGY3TQOJQGE======",
      "GEZDGNBVGY3TQOJQGEZDGNB=",
      "GEZDGNBVGY3TQOJ\xC3\x89",  // a non-ASCII letter
      "GEZDGNBVGY3TQOJ\xFF",
      std::string("GEZDGNBVGY3TQOJ\0", 16),
  };
  for (const auto& secret : refusedSecrets) {
    EXPECT_TRUE(refused([&] { OTPGenerator::decodeBase32(secret); })) << secret;
  }
}

// Runs `arguments` (no shell) and returns its standard output, or nothing
// when it could not be run or did not exit with status 0.
std::optional<std::string> run(const std::vector<std::string>& arguments) {
  // `arguments` must not be empty, and its first element must be a path, because posix_spawn does
  // not search PATH.
  int pipeEnds[2];
  if (pipe(pipeEnds) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, pipeEnds[0]);
  posix_spawn_file_actions_addclose(&actions, pipeEnds[1]);
  std::vector<char*> argv;
  // The pointers borrow the strings of `arguments`, which outlive the spawn call; the list must
  // end with a null pointer.
  for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  pid_t child = 0;
  int spawned = posix_spawn(&child, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent has to drop its own write end first: while it stays open, read() never reports end
  // of file and the loop below would hang.
  close(pipeEnds[1]);
  std::string output;
  char buffer[256];
  ssize_t got = 0;
  // Output is drained before waiting for the child, which could otherwise block on a full pipe and
  // never exit.
  while (spawned == 0 && (got = read(pipeEnds[0], buffer, sizeof buffer)) > 0)
    output.append(buffer, got);
  close(pipeEnds[0]);
  if (spawned != 0) return std::nullopt;
  int status = 0;
  if (waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return std::nullopt;
  }
  // Strips the one newline that ends the printed line, so the result compares equal to a bare
  // code.
  if (!output.empty() && output.back() == '\n') output.pop_back();
  return output;
}

// Our codes against oathtool's for generated secrets of every accepted
// length class, all three hashes, both code lengths, a spread of periods,
// times and counters.
TEST(OTPGeneratorTest, AgreesWithOathtool) {
  const std::string oathtool = "/usr/bin/oathtool";
  ASSERT_EQ(access(oathtool.c_str(), X_OK), 0) << "oathtool is a test dependency";
  const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  const char* algorithms[] = {"SHA1", "SHA256", "SHA512"};
  // Modulo 8 these cover each accepted remainder: 16 gives 0, 18 gives 2, 20 gives 4, 21 gives 5
  // and 23 gives 7. 16 and 1024 are the bounds.
  const std::size_t lengths[] = {16, 18, 20, 21, 23, 32, 52, 103, 160, 256, 1024};
  // The fixed seed makes each run produce the same cases, so a reported case number can be
  // reproduced.
  std::mt19937_64 random(20240611);

  for (int i = 0; i < 48; ++i) {
    std::size_t length = lengths[i % std::size(lengths)];
    std::string secret;
    for (std::size_t j = 0; j < length; ++j) secret += alphabet[random() % 32];
    // Clear the last character's bits that fall beyond the final whole byte.
    unsigned leftover = length * 5 % 8;
    int last = static_cast<int>(std::string_view(alphabet).find(secret.back()));
    // With 18 characters, 90 bits leave 2 over, so the mask clears two bits: "F" (5) becomes "E"
    // (4). Without this the decoder would refuse many of the secrets.
    secret.back() = alphabet[last & ~((1 << leftover) - 1)];

    std::string algorithm = algorithms[i % 3];
    std::int64_t digits = (i / 3) % 2 ? 8 : 6;
    std::vector<std::string> command = {oathtool, "--base32", "-d", std::to_string(digits)};
    std::string ours;
    if (i % 4 == 3) {
      // HOTP: oathtool's HOTP mode is SHA-1 only.
      std::uint64_t counter = random() % 9007199254740992ULL;
      // One case is pinned to the largest counter the draw above can yield.
      if (i == 3) counter = 9007199254740991ULL;
      ours = OTPGenerator::code(makeAccount(secret, "SHA1", digits, 30, "hotp", counter), 0);
      command.insert(command.end(), {"--hotp", "-c", std::to_string(counter)});
      // From here on the name only labels a failure message; the code was already computed with
      // SHA1.
      algorithm = "SHA1 hotp";
    } else {
      // Periods range from 15 to 120 seconds.
      std::int64_t period = 15 + static_cast<std::int64_t>(random() % 106);
      // The exponent grows with the case number from 20 to at most 51, mixing small and large
      // times. Each stays below the generator's limit and converts to double exactly.
      auto at = static_cast<std::int64_t>(random() % (std::int64_t{1} << (20 + i % 32)));
      ours = OTPGenerator::code(makeAccount(secret, algorithm, digits, period),
                                static_cast<double>(at));
      // Appended rather than built with operator+ on a literal, which GCC 12
      // misreads at -O3 as an overlapping copy (-Wrestrict).
      std::string totp = "--totp=";
      totp += algorithm;
      std::string moment = "@";
      moment += std::to_string(at);
      command.insert(command.end(), {totp, "-s", std::to_string(period) + "s", "-N", moment});
    }
    command.push_back(secret);
    auto theirs = run(command);
    // Must stop the test here, because the next line dereferences the result.
    ASSERT_TRUE(theirs) << "oathtool failed for case " << i;
    EXPECT_EQ(ours, *theirs) << "case " << i << " " << algorithm << " length " << length;
  }
}

}  // namespace
}  // namespace vireko
