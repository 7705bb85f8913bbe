#include "install/atomic_file.h"

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "testing/process.h"
#include "testing/test_session.h"

namespace vireko {
namespace {
namespace fs = std::filesystem;
using testing::readWholeText;
using testing::TemporaryDirectory;

std::vector<std::string> names(const fs::path& directory) {
  std::vector<std::string> result;
  for (const auto& entry : fs::directory_iterator(directory)) {
    result.push_back(entry.path().filename().string());
  }
  std::sort(result.begin(), result.end());
  return result;
}

TEST(AtomicFile, ReplacesTheWholeFileWithItsMode) {
  TemporaryDirectory directory;
  const fs::path target = directory.path() / "list.json";
  testing::writeFile(target, "a much longer previous content than the new one");
  fs::permissions(target, fs::perms(0644));
  replaceFileAtomically(target, "[]", 0600);
  EXPECT_EQ(readWholeText(target), "[]");
  struct stat info {};
  ASSERT_EQ(::stat(target.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  EXPECT_EQ(names(directory.path()), std::vector<std::string>{"list.json"});
}

TEST(AtomicFile, AFailedReplacementLeavesTheTargetAndNoTemporaryFile) {
  TemporaryDirectory directory;
  // A directory that is not empty cannot be replaced by a file.
  const fs::path target = directory.path() / "list.json";
  fs::create_directories(target / "inside");
  EXPECT_THROW(replaceFileAtomically(target, "[]", 0600), fs::filesystem_error);
  EXPECT_TRUE(fs::is_directory(target / "inside"));
  EXPECT_EQ(names(directory.path()), std::vector<std::string>{"list.json"});

  const fs::path executable = directory.path() / "program";
  testing::writeFile(executable, "old");
  EXPECT_THROW(
      installFileAtomically(directory.path() / "missing", executable, ".program.new", 0700),
      fs::filesystem_error);
  EXPECT_THROW(installFileAtomically(executable, target, ".program.new", 0700),
               fs::filesystem_error);
  EXPECT_EQ(readWholeText(executable), "old");
  EXPECT_EQ(names(directory.path()), (std::vector<std::string>{"list.json", "program"}));
}

TEST(AtomicFile, AReaderSeesTheOldOrTheNewContentNeverAMix) {
  TemporaryDirectory directory;
  const fs::path target = directory.path() / "list.json";
  const std::string first(1 << 20, 'a');
  const std::string second(1 << 20, 'b');
  replaceFileAtomically(target, first, 0600);

  std::atomic<bool> done = false;
  std::atomic<int> torn = 0;
  std::thread reader([&] {
    while (!done) {
      const std::string seen = readWholeText(target);
      if (seen != first && seen != second) ++torn;
    }
  });
  for (int i = 0; i < 60; ++i) replaceFileAtomically(target, i % 2 ? first : second, 0600);
  done = true;
  reader.join();
  EXPECT_EQ(torn, 0);
}

}  // namespace
}  // namespace vireko
