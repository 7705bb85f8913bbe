// The per-user lock: one holder at a time across processes, a deadline on
// waiting, and a lock directory nobody else can reach.
#include "base/file_lock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/failure.h"
#include "testing/helpers.h"
#include "testing/process.h"

namespace vireko {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using testing::ScopedUmask;
using testing::ScopedVariable;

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

// What stands under a lock's name when it is not a lock file: a FIFO (which
// an ordinary open would wait on for good), a link, a directory.
enum class Planted { fifo, link, directory };

void plant(Planted kind, const fs::path& at, const fs::path& elsewhere) {
  switch (kind) {
    case Planted::fifo:
      ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0);
      break;
    case Planted::link:
      fs::create_symlink(elsewhere, at);
      break;
    case Planted::directory:
      fs::create_directory(at);
      break;
  }
}

// `acquire` fails with STORAGE_ERROR, and does so without waiting on the
// planted file. The bound only stops a hung call from hanging the test.
void expectRefusedAtOnce(const std::function<void()>& acquire, const fs::path& planted) {
  auto attempt = std::async(std::launch::async, [&] { return testing::hostFailureOf(acquire); });
  const bool finished = attempt.wait_for(10s) == std::future_status::ready;
  // Lets an open stuck on the FIFO go before the test ends.
  if (!finished) ::close(::open(planted.c_str(), O_WRONLY | O_NONBLOCK));
  ASSERT_TRUE(finished);
  EXPECT_EQ(attempt.get(), HostFailure::storage);
}

TEST(FileLock, AnythingButARegularLockFileIsRefusedWithoutWaiting) {
  for (const Planted kind : {Planted::fifo, Planted::link, Planted::directory}) {
    SCOPED_TRACE(static_cast<int>(kind));
    testing::TemporaryDirectory runtime;
    const ScopedVariable variable("XDG_RUNTIME_DIR", runtime.path().string());
    const fs::path elsewhere = runtime.path() / "elsewhere";
    // The per-user lock directory, then a lock kept beside the files it
    // guards.
    FileLock::acquire("vault-b", 1s);
    const fs::path inDirectory = runtime.path() / "vireko-secure-storage/vault-a";
    plant(kind, inDirectory, elsewhere);
    expectRefusedAtOnce([] { FileLock::acquire("vault-a", 100ms); }, inDirectory);

    const fs::path beside = runtime.path() / "install.lock";
    plant(kind, beside, elsewhere);
    expectRefusedAtOnce([&] { FileLock::acquireIn(runtime.path(), "install.lock", 100ms); },
                        beside);
    EXPECT_FALSE(fs::exists(elsewhere));
  }
}

// The modes do not depend on the umask: an umask that took the owner's own
// write access away would make the directory or the lock file unusable for
// the next process.
TEST(FileLock, ModesDoNotDependOnTheUmask) {
  for (const mode_t mask : {mode_t{0000}, mode_t{0277}}) {
    SCOPED_TRACE(mask);
    testing::TemporaryDirectory runtime;
    const ScopedVariable variable("XDG_RUNTIME_DIR", runtime.path().string());
    const fs::path directory = runtime.path() / "vireko-secure-storage";
    {
      const ScopedUmask umask(mask);
      EXPECT_EQ(failureOf("vault-a", 100ms), std::nullopt);
      EXPECT_EQ(failureOf("vault-a", 100ms), std::nullopt);
    }
    struct stat info {};
    ASSERT_EQ(::stat(directory.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0700u);
    ASSERT_EQ(::stat((directory / "vault-a").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
  }
}

// A host outside every sandbox also takes the lock in the folder each
// Flatpak browser present shares with its sandbox, where the hosts inside
// take theirs; one held there keeps it waiting, and it holds nothing when
// it gives up.
TEST(FileLock, OutsideTheSandboxesTheLockIsAlsoTakenInEachFlatpakBrowsersSharedFolder) {
  testing::TemporaryDirectory root;
  const fs::path home = root.path() / "home";
  const fs::path runtime = root.path() / "run";
  for (const char* app : {"com.brave.Browser", "org.chromium.Chromium", "org.example.Other"}) {
    fs::create_directories(home / ".var/app" / app);
  }
  fs::create_directory(runtime);
  fs::permissions(runtime, fs::perms(0700));
  const ScopedVariable homeVariable("HOME", home.string());
  const ScopedVariable runtimeVariable("XDG_RUNTIME_DIR", runtime.string());
  const fs::path chromium = runtime / "app/org.chromium.Chromium/vireko-secure-storage";
  const fs::path brave = runtime / "app/com.brave.Browser/vireko-secure-storage";
  EXPECT_EQ(flatpakLockDirectories(), (std::vector<fs::path>{chromium, brave}));

  {
    const FileLock outside = FileLock::acquire("vault-a", 1s);
    for (const fs::path& made : {runtime / "app", chromium.parent_path(), chromium, brave}) {
      struct stat info {};
      ASSERT_EQ(::stat(made.c_str(), &info), 0) << made;
      EXPECT_EQ(info.st_mode & 07777, 0700u) << made;
    }
    // A host inside either sandbox waits.
    for (const fs::path& inside : {chromium, brave}) {
      EXPECT_EQ(testing::hostFailureOf([&] { FileLock::acquireIn(inside, "vault-a", 100ms); }),
                HostFailure::storage)
          << inside;
    }
  }
  {
    const FileLock inside = FileLock::acquireIn(brave, "vault-a", 1s);
    EXPECT_EQ(failureOf("vault-a", 100ms), HostFailure::storage);
    // Given up: neither its own lock nor Chromium's is still held.
    for (const fs::path& directory : {runtime / "vireko-secure-storage", chromium}) {
      EXPECT_NO_THROW(FileLock::acquireIn(directory, "vault-a", 0ms)) << directory;
    }
  }
  EXPECT_EQ(failureOf("vault-a", 100ms), std::nullopt);

  removeLockDirectories();
  EXPECT_FALSE(fs::exists(chromium));
  EXPECT_FALSE(fs::exists(brave));
  EXPECT_TRUE(fs::is_directory(chromium.parent_path()));
}

// Removing every saved account takes both possible lock directories away,
// and nothing that only stands under their names.
TEST(FileLock, RemovingTheLockDirectoriesTakesBothAndFollowsNoLink) {
  testing::TemporaryDirectory root;
  const fs::path runtime = root.path() / "run";
  const fs::path cache = root.path() / "cache";
  fs::create_directory(runtime);
  fs::permissions(runtime, fs::perms(0700));
  const ScopedVariable cacheVariable("XDG_CACHE_HOME", cache.string());
  {
    const ScopedVariable runtimeVariable("XDG_RUNTIME_DIR", std::nullopt);
    FileLock::acquire("vault-a", 1s);
  }
  const ScopedVariable runtimeVariable("XDG_RUNTIME_DIR", runtime.string());
  FileLock::acquire("vault-a", 1s);
  ASSERT_TRUE(fs::exists(cache / "vireko-secure-storage-locks/vault-a"));
  ASSERT_TRUE(fs::exists(runtime / "vireko-secure-storage/vault-a"));

  removeLockDirectories();
  EXPECT_FALSE(fs::exists(cache / "vireko-secure-storage-locks"));
  EXPECT_FALSE(fs::exists(runtime / "vireko-secure-storage"));
  EXPECT_TRUE(fs::is_directory(cache));
  removeLockDirectories();  // nothing left: not an error

  const fs::path kept = root.path() / "kept";
  fs::create_directory(kept);
  testing::writeFile(kept / "file", "kept");
  fs::create_directory_symlink(kept, runtime / "vireko-secure-storage");
  removeLockDirectories();
  EXPECT_TRUE(fs::is_symlink(runtime / "vireko-secure-storage"));
  EXPECT_TRUE(fs::exists(kept / "file"));
}

}  // namespace
}  // namespace vireko
