// Release signatures: the signing tool and the check the program runs.
#include "base/release.h"

#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "testing/process.h"

namespace vireko {
namespace {

namespace fs = std::filesystem;

std::string makeKey(const fs::path& file) {
  testing::ProcessOptions options;
  options.arguments = {VIREKO_SIGN_TOOL, "keygen", file.string()};
  const auto result = testing::run(options);
  EXPECT_EQ(result.exitStatus, 0) << result.err;
  return result.out.substr(0, 64);
}

void sign(const fs::path& key, const fs::path& executable) {
  testing::ProcessOptions options;
  options.arguments = {VIREKO_SIGN_TOOL, "sign", key.string(), executable.string()};
  ASSERT_EQ(testing::run(options).exitStatus, 0);
}

std::vector<std::uint8_t> bytes(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(Release, SignedCopyVerifiesOnlyUnderItsKeyAndUntouched) {
  testing::TemporaryDirectory directory;
  const std::string key = makeKey(directory.path() / "release.key");
  const std::string otherKey = makeKey(directory.path() / "other.key");
  const fs::path copy = directory.path() / "VirekoSecureStorage";
  fs::copy_file(testing::hostExecutable(), copy);

  EXPECT_EQ(releaseTrailer(copy, key), ReleaseTrailer::absent);
  sign(directory.path() / "release.key", copy);
  EXPECT_EQ(releaseTrailer(copy, key), ReleaseTrailer::valid);
  EXPECT_EQ(releaseTrailer(copy, otherKey), ReleaseTrailer::invalid);
  EXPECT_EQ(releaseTrailer(copy, ""), ReleaseTrailer::invalid);

  // Signing again replaces the trailer instead of stacking another.
  const auto size = fs::file_size(copy);
  sign(directory.path() / "release.key", copy);
  EXPECT_EQ(fs::file_size(copy), size);

  auto file = bytes(copy);
  for (std::size_t at : {std::size_t{0}, file.size() / 2, file.size() - releaseTrailerSize}) {
    SCOPED_TRACE(at);
    file[at] ^= 0x01;
    EXPECT_EQ(releaseTrailer(file, key), ReleaseTrailer::invalid);
    file[at] ^= 0x01;
  }
  EXPECT_EQ(releaseTrailer(file, key), ReleaseTrailer::valid);

  // The signed copy still runs.
  testing::ProcessOptions run;
  run.arguments = {copy.string(), "--version-check-only"};
  EXPECT_EQ(testing::run(run).exitStatus, 1);  // no allowed-origins file: refused, not crashed
}

TEST(Release, DevelopmentBuildIsNeverASignedRelease) { EXPECT_FALSE(signedRelease()); }

}  // namespace
}  // namespace vireko
