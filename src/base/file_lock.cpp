#include "base/file_lock.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <utility>

#include "base/failure.h"
#include "base/flatpak.h"

namespace vireko {
namespace fs = std::filesystem;

namespace {

[[noreturn]] void storageFailure() { throw HostError(HostFailure::storage); }

fs::path absoluteEnvironmentPath(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return {};
  fs::path path(value);
  return path.is_absolute() ? path : fs::path();
}

// A directory of this user's own, not reached through a symbolic link.
bool ownDirectory(const fs::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == ::geteuid();
}

fs::path homeDirectory() {
  if (fs::path home = absoluteEnvironmentPath("HOME"); !home.empty()) return home;
  const passwd* entry = ::getpwuid(::geteuid());
  if (entry == nullptr || entry->pw_dir == nullptr || entry->pw_dir[0] != '/') return {};
  return entry->pw_dir;
}

fs::path cacheDirectory() {
  if (fs::path cache = absoluteEnvironmentPath("XDG_CACHE_HOME"); !cache.empty()) return cache;
  const fs::path home = homeDirectory();
  return home.empty() ? fs::path() : home / ".cache";
}

// mkdir's mode passes through the umask, which may even take the owner's
// own access away: a directory made here gets 0700 whatever the umask is.
bool makePrivateDirectory(const fs::path& path) {
  if (::mkdir(path.c_str(), S_IRWXU) != 0) return errno == EEXIST;
  return ::chmod(path.c_str(), S_IRWXU) == 0;
}

constexpr std::string_view lockDirectoryName = "vireko-secure-storage";

fs::path runtimeDirectory() {
  fs::path runtime = absoluteEnvironmentPath("XDG_RUNTIME_DIR");
  return !runtime.empty() && ownDirectory(runtime) ? runtime : fs::path();
}

// Inside a sandbox, the folder it shares with the outside when there is
// one: the private runtime directory lasts only as long as the sandbox.
fs::path runtimeLockDirectory() {
  const fs::path runtime = runtimeDirectory();
  if (runtime.empty()) return {};
  if (const std::string& app = flatpakSandboxApp(); !app.empty()) {
    const fs::path shared = runtime / "app" / app;
    if (ownDirectory(shared)) return shared / lockDirectoryName;
  }
  return runtime / lockDirectoryName;
}

fs::path cacheLockDirectory() {
  const fs::path cache = cacheDirectory();
  if (cache.empty()) return {};
  return cache / "vireko-secure-storage-locks";
}

// Opens a lock directory, creating it and the `parents` folders above it
// when missing. Another user's directory, a symbolic link or a directory
// others may write to would let them hold or remove our locks.
int openPrivateDirectory(const fs::path& directory, int parents) {
  if (directory.empty()) storageFailure();
  constexpr int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  // Created only the first time: every later request pays one open here.
  int fd = ::open(directory.c_str(), flags);
  if (fd < 0 && errno == ENOENT) {
    std::vector<fs::path> made{directory};
    for (int i = 0; i < parents; ++i) made.push_back(made.back().parent_path());
    for (auto folder = made.rbegin(); folder != made.rend(); ++folder) {
      if (!makePrivateDirectory(*folder)) storageFailure();
    }
    fd = ::open(directory.c_str(), flags);
  }
  if (fd < 0) storageFailure();
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid() ||
      (info.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
    ::close(fd);
    storageFailure();
  }
  return fd;
}

}  // namespace

// The cache directory's lock directory may be the first folder made there.
int openLockDirectory() { return openPrivateDirectory(lockDirectory(), 1); }

std::vector<fs::path> flatpakLockDirectories() {
  if (!flatpakSandboxApp().empty()) return {};
  const fs::path runtime = runtimeDirectory();
  const fs::path home = homeDirectory();
  if (runtime.empty() || home.empty()) return {};
  std::vector<fs::path> directories;
  for (const std::string_view app : flatpakBrowserApps) {
    struct stat info {};
    const fs::path installed = home / ".var/app" / app;
    if (::stat(installed.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
      directories.push_back(runtime / "app" / app / lockDirectoryName);
    }
  }
  return directories;
}

void removeLockDirectories() {
  std::vector<fs::path> directories = flatpakLockDirectories();
  directories.push_back(runtimeLockDirectory());
  directories.push_back(cacheLockDirectory());
  for (const fs::path& directory : directories) {
    if (directory.empty()) continue;
    struct stat info {};
    if (::lstat(directory.c_str(), &info) != 0) {
      if (errno == ENOENT || errno == ENOTDIR) continue;
      throw fs::filesystem_error("cannot inspect", directory,
                                 std::error_code(errno, std::generic_category()));
    }
    if (S_ISDIR(info.st_mode) && info.st_uid == ::geteuid()) fs::remove_all(directory);
  }
}

namespace {

void pause(std::chrono::milliseconds length) {
  timespec time{static_cast<time_t>(length.count() / 1000),
                static_cast<long>(length.count() % 1000) * 1000000L};
  while (::nanosleep(&time, &time) != 0 && errno == EINTR) {
  }
}

}  // namespace

fs::path lockDirectory() {
  if (fs::path runtime = runtimeLockDirectory(); !runtime.empty()) return runtime;
  return cacheLockDirectory();
}

FileLock::~FileLock() { release(); }

void FileLock::release() noexcept {
  for (const int fd : fds_) ::close(fd);
  fds_.clear();
}

FileLock::FileLock(FileLock&& other) noexcept : fds_(std::exchange(other.fds_, {})) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    release();
    fds_ = std::exchange(other.fds_, {});
  }
  return *this;
}

namespace {

bool plainName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos;
}

}  // namespace

// A FIFO under the lock's name would block an ordinary open until someone
// opened its other end, and a link would lead elsewhere: the file is opened
// without following a link and without waiting, and taken only when it is
// a regular file.
FileLock FileLock::lockInClosing(int directory, std::string_view name,
                                 std::chrono::milliseconds deadline) {
  try {
    FileLock lock = lockIn(directory, name, deadline);
    ::close(directory);
    return lock;
  } catch (...) {
    ::close(directory);
    throw;
  }
}

FileLock FileLock::lockIn(int directory, std::string_view name,
                          std::chrono::milliseconds deadline) {
  const std::string file(name);
  const int fd = ::openat(directory, file.c_str(),
                          O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC,
                          S_IRUSR | S_IWUSR);
  if (fd < 0) storageFailure();
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    storageFailure();
  }
  // The creating open's mode went through the umask; a file the next
  // process could not open would refuse it the lock.
  if ((info.st_mode & 07777) != (S_IRUSR | S_IWUSR) && ::fchmod(fd, S_IRUSR | S_IWUSR) != 0) {
    ::close(fd);
    storageFailure();
  }
  FileLock lock(fd);

  // Polled rather than blocking: a blocking flock has no timeout of its
  // own, and a signal-driven one would disturb the rest of the process.
  // The pause grows to a few milliseconds, short against a holder's key
  // derivation and keyring calls.
  const auto end = std::chrono::steady_clock::now() + deadline;
  std::chrono::milliseconds wait{1};
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return lock;
    if (errno != EWOULDBLOCK && errno != EINTR) storageFailure();
    if (std::chrono::steady_clock::now() >= end) storageFailure();
    pause(wait);
    wait = std::min(wait * 2, std::chrono::milliseconds{16});
  }
}

FileLock FileLock::acquire(std::string_view name, std::chrono::milliseconds deadline) {
  if (!plainName(name)) storageFailure();
  const auto end = std::chrono::steady_clock::now() + deadline;
  FileLock lock = lockInClosing(openLockDirectory(), name, deadline);
  for (const fs::path& directory : flatpakLockDirectories()) {
    // $XDG_RUNTIME_DIR/app and the app's folder are Flatpak's, made here
    // when the app has not run since login, so that it finds our lock
    // directory when it starts.
    const auto left = std::max(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   end - std::chrono::steady_clock::now()),
                               std::chrono::milliseconds{0});
    FileLock shared = lockInClosing(openPrivateDirectory(directory, 2), name, left);
    lock.fds_.push_back(std::exchange(shared.fds_, {}).front());
  }
  return lock;
}

FileLock FileLock::acquireIn(const fs::path& directory, std::string_view name,
                             std::chrono::milliseconds deadline) {
  if (!plainName(name)) storageFailure();
  const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) storageFailure();
  return lockInClosing(fd, name, deadline);
}

}  // namespace vireko
