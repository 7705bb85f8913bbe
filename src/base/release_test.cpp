// Release signatures: the signing tool and the check the program runs.
#include "base/release.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <iterator>

#include <gtest/gtest.h>

#include "base/io.h"
#include "testing/build_paths.h"
#include "testing/helpers.h"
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

// A verified release is remembered by a marker file in the user's private
// directory. Whatever else stands under the marker's name is no marker: the
// file is checked anew, and nothing waits on it (a FIFO that nobody reads
// would block an ordinary open for writing for good).
TEST(Release, OnlyARegularMarkerIsRememberedAndNothingElseIsWaitedOn) {
  testing::TemporaryDirectory directory;
  const std::string key = makeKey(directory.path() / "release.key");
  const fs::path copy = directory.path() / "VirekoSecureStorage";
  fs::copy_file(testing::hostExecutable(), copy);
  sign(directory.path() / "release.key", copy);
  const testing::ScopedVariable runtime("XDG_RUNTIME_DIR", directory.path().string());

  EXPECT_TRUE(verifiedRelease(copy, key));
  fs::path marker;
  for (const auto& entry : fs::directory_iterator(directory.path() / "vireko-secure-storage")) {
    if (entry.path().filename().string().starts_with("verified-release-")) marker = entry.path();
  }
  ASSERT_FALSE(marker.empty());
  EXPECT_TRUE(fs::is_regular_file(marker));
  EXPECT_TRUE(verifiedRelease(copy, key));

  const fs::path elsewhere = directory.path() / "elsewhere";
  for (const char* kind : {"fifo", "link", "directory"}) {
    SCOPED_TRACE(kind);
    fs::remove(marker);
    if (kind == std::string_view("fifo")) {
      ASSERT_EQ(::mkfifo(marker.c_str(), 0600), 0);
    } else if (kind == std::string_view("link")) {
      fs::create_symlink(elsewhere, marker);
    } else {
      fs::create_directory(marker);
    }
    auto check = std::async(std::launch::async, [&] { return verifiedRelease(copy, key); });
    // The bound only stops a hung check from hanging the test.
    const bool finished = check.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    if (!finished) ::close(::open(marker.c_str(), O_RDONLY | O_NONBLOCK));
    ASSERT_TRUE(finished);
    EXPECT_TRUE(check.get());
    EXPECT_FALSE(fs::exists(elsewhere));
    struct stat info {};
    ASSERT_EQ(::lstat(marker.c_str(), &info), 0);
    EXPECT_FALSE(S_ISREG(info.st_mode));
  }
  // Whatever stands there, a changed file is not taken for the verified one.
  fs::remove(marker);
  std::ofstream(copy, std::ios::app) << "x";
  EXPECT_FALSE(verifiedRelease(copy, key));
}

TEST(Release, DevelopmentBuildIsNeverASignedRelease) { EXPECT_FALSE(signedRelease()); }

}  // namespace
}  // namespace vireko
