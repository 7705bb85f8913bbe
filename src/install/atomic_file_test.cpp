#include "install/atomic_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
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

// What another installer's clean-up of stale staging copies does in the
// moment between a new copy's creation and its lock: it has taken the copy
// for an abandoned one and deleted it, or it holds the copy's lock and is
// about to delete it.
enum class CleanUp { none, finished, holding };
std::atomic<CleanUp> beforeNextLock = CleanUp::none;

TEST(AtomicFile, AStagingCopyACleanUpTookBeforeItsLockIsReplacedByANewOne) {
  for (const CleanUp cleanUp : {CleanUp::finished, CleanUp::holding}) {
    SCOPED_TRACE(cleanUp == CleanUp::finished ? "deleted" : "held");
    TemporaryDirectory directory;
    const fs::path source = directory.path() / "source";
    testing::writeFile(source, "the program");
    const fs::path target = directory.path() / "program";
    beforeNextLock = cleanUp;
    EXPECT_NO_THROW(installFileAtomically(source, target, ".program.new", 0700));
    EXPECT_EQ(beforeNextLock, CleanUp::none);
    EXPECT_EQ(readWholeText(target), "the program");
    EXPECT_EQ(names(directory.path()), (std::vector<std::string>{"program", "source"}));
  }
}

}  // namespace
}  // namespace vireko

// Every flock of this test program comes here. When a test asks for it,
// the clean-up runs, in this very moment, before the lock is taken; the
// lock itself is always the system's.
extern "C" int flock(int fd, int operation) noexcept {
  using vireko::CleanUp;
  const CleanUp cleanUp = vireko::beforeNextLock.exchange(CleanUp::none);
  std::filesystem::path path;
  if (cleanUp != CleanUp::none) {
    std::error_code error;
    path = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), error);
  }
  if (cleanUp == CleanUp::finished) {
    vireko::removeStaleStagingFiles(path.parent_path(), ".program.new");
  }
  int holder = -1;
  if (cleanUp == CleanUp::holding) {
    holder = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ::syscall(SYS_flock, holder, LOCK_EX | LOCK_NB);
  }
  const int result = static_cast<int>(::syscall(SYS_flock, fd, operation));
  if (holder >= 0) {
    const int saved = errno;
    ::unlink(path.c_str());
    ::close(holder);
    errno = saved;
  }
  return result;
}
