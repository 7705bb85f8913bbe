// Release signatures: the signing tool and the check the program runs.
#include "base/release.h"

#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "base/io.h"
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

TEST(Release, SigningToolRefusesMalformedKeyFiles) {
  testing::TemporaryDirectory directory;
  const fs::path copy = directory.path() / "VirekoSecureStorage";
  fs::copy_file(testing::hostExecutable(), copy);
#define DIGITS_63 "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"
  const std::string digits = DIGITS_63 "a";
  const std::string cases[] = {
      "",
      DIGITS_63 "\n",
      DIGITS_63 "aa",
      DIGITS_63 "a\n\n",
      DIGITS_63 "a\r\n",
      " " DIGITS_63,
      "+" DIGITS_63,
      DIGITS_63 "g",
      DIGITS_63 "a ",
  };
#undef DIGITS_63
  for (const auto& text : cases) {
    SCOPED_TRACE(::testing::PrintToString(text));
    std::ofstream(directory.path() / "bad.key", std::ios::trunc) << text;
    testing::ProcessOptions options;
    options.arguments = {VIREKO_SIGN_TOOL, "sign", (directory.path() / "bad.key").string(),
                         copy.string()};
    EXPECT_EQ(testing::run(options).exitStatus, 1);
    EXPECT_EQ(releaseTrailer(copy, digits), ReleaseTrailer::absent);
  }
  // Exactly 64 digits, with or without one final line feed, are a key.
  for (const std::string& text : {digits, digits + "\n"}) {
    std::ofstream(directory.path() / "good.key", std::ios::trunc) << text;
    sign(directory.path() / "good.key", copy);
  }
}

TEST(Release, SigningToolSignsALinksTargetAndWritesOnlyFilesOfItsOwn) {
  testing::TemporaryDirectory directory;
  const std::string key = makeKey(directory.path() / "release.key");
  const fs::path target = directory.path() / "VirekoSecureStorage";
  fs::copy_file(testing::hostExecutable(), target);
  const fs::path link = directory.path() / "link";
  fs::create_symlink(target, link);
  // A link planted where a careless tool would stage its output.
  const fs::path victim = directory.path() / "victim";
  std::ofstream(victim) << "untouched";
  fs::create_symlink(victim, target.string() + ".signing");
  fs::create_symlink(victim, link.string() + ".signing");

  sign(directory.path() / "release.key", link);
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(releaseTrailer(target, key), ReleaseTrailer::valid);
  EXPECT_EQ(*readWholeFile(victim, 100), "untouched");
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(directory.path())) ++entries;
  EXPECT_EQ(entries, 6u);  // two keys, the target, the link, two planted links
}

TEST(Release, DevelopmentBuildIsNeverASignedRelease) { EXPECT_FALSE(signedRelease()); }

}  // namespace
}  // namespace vireko
