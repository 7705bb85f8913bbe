// The per-user lock: one holder at a time across processes, a deadline on
// waiting, and a lock directory nobody else can reach.
#include "base/file_lock.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "base/failure.h"
#include "testing/helpers.h"
#include "testing/process.h"

namespace vireko {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Sets an environment variable (or unsets it, for nothing) for a scope.
class ScopedVariable {
 public:
  ScopedVariable(const char* name, const std::optional<std::string>& value) : name_(name) {
    if (const char* previous = std::getenv(name)) previous_ = previous;
    if (value) {
      setenv(name, value->c_str(), 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedVariable() {
    if (previous_) {
      setenv(name_, previous_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> previous_;
};

std::optional<HostFailure> failureOf(std::string_view name, std::chrono::milliseconds wait) {
  return testing::hostFailureOf([&] { FileLock::acquire(name, wait); });
}

TEST(FileLock, OneHolderAtATimeAndAnAnswerByTheDeadline) {
  testing::TemporaryDirectory runtime;
  const ScopedVariable variable("XDG_RUNTIME_DIR", runtime.path().string());
  const fs::path directory = runtime.path() / "vireko-secure-storage";
  EXPECT_EQ(lockDirectory(), directory);
  {
    // A second open of the file is another holder, as another process is.
    const FileLock held = FileLock::acquire("vault-a", 1s);
    EXPECT_TRUE(held.held());
    struct stat info {};
    ASSERT_EQ(::stat(directory.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0700u);
    EXPECT_EQ(failureOf("vault-a", 100ms), HostFailure::storage);
    EXPECT_EQ(failureOf("vault-b", 100ms), std::nullopt);
  }
  EXPECT_EQ(failureOf("vault-a", 100ms), std::nullopt);

  for (const std::string name : {"", ".", "..", "a/b"}) {
    EXPECT_EQ(failureOf(name, 100ms), HostFailure::storage) << name;
  }
}

TEST(FileLock, WithoutARuntimeDirectoryTheCacheDirectoryServes) {
  testing::TemporaryDirectory cache;
  const ScopedVariable runtime("XDG_RUNTIME_DIR", std::nullopt);
  const ScopedVariable variable("XDG_CACHE_HOME", (cache.path() / "cache").string());
  EXPECT_EQ(lockDirectory(), cache.path() / "cache/vireko-secure-storage-locks");
  EXPECT_EQ(failureOf("vault-a", 100ms), std::nullopt);
  EXPECT_TRUE(fs::is_directory(cache.path() / "cache/vireko-secure-storage-locks"));
}

// A lock directory that others could write to, or a link to one, would let
// them hold or remove the locks: refused, and nothing is locked there.
TEST(FileLock, ALockDirectoryThatIsNotPrivateIsRefused) {
  for (const bool link : {true, false}) {
    SCOPED_TRACE(link ? "symbolic link" : "open to others");
    testing::TemporaryDirectory runtime;
    const ScopedVariable variable("XDG_RUNTIME_DIR", runtime.path().string());
    const fs::path directory = runtime.path() / "vireko-secure-storage";
    const fs::path elsewhere = runtime.path() / "elsewhere";
    fs::create_directory(elsewhere);
    fs::permissions(elsewhere, fs::perms(0700));
    if (link) {
      fs::create_directory_symlink(elsewhere, directory);
    } else {
      fs::create_directory(directory);
      fs::permissions(directory, fs::perms(0777));
    }
    EXPECT_EQ(failureOf("vault-a", 100ms), HostFailure::storage);
    EXPECT_TRUE(fs::is_empty(elsewhere));
    if (!link) {
      EXPECT_TRUE(fs::is_empty(directory));
    }
  }
}

}  // namespace
}  // namespace vireko
