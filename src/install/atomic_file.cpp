#include "install/atomic_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "base/io.h"

namespace vireko {
namespace fs = std::filesystem;

namespace {

// A clean-up takes a new staging file only in the moment between its
// creation and its lock; losing that race this often means something else
// deletes the files.
constexpr int maximumStagingAttempts = 8;

[[noreturn]] void fail(const char* what, const fs::path& path, int error) {
  throw fs::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}

// Owns an open descriptor and the temporary file behind it until commit()
// has renamed it into place.
class PendingFile {
 public:
  PendingFile(int fd, fs::path path) : fd_(fd), path_(std::move(path)) {}
  ~PendingFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;

  int fd() const noexcept { return fd_; }

  void write(const char* data, std::size_t size) {
    errno = 0;
    if (!writeAll(fd_, std::string_view(data, size))) {
      fail("cannot write", path_, errno != 0 ? errno : EIO);
    }
  }

  // Permissions are set on the descriptor before the rename, so the file
  // never appears at the target with the umask's permissions.
  void commit(const fs::path& target, mode_t mode) {
    if (::fchmod(fd_, mode) != 0) fail("cannot set permissions", path_, errno);
    if (::fsync(fd_) != 0) fail("cannot flush", path_, errno);
    // Renamed while still open, so a lock on the file lasts until it is in
    // place; after the fsync, closing has nothing left to report.
    if (::rename(path_.c_str(), target.c_str()) != 0) fail("cannot replace", target, errno);
    path_.clear();
    ::close(std::exchange(fd_, -1));
    syncDirectory(target.parent_path());
  }

 private:
  // Makes the rename itself survive a crash. Best effort: the file is
  // already in place, and some file systems refuse to sync a directory.
  static void syncDirectory(const fs::path& directory) {
    const int fd =
        ::open(directory.empty() ? "." : directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
  }

  int fd_;
  fs::path path_;
};

}  // namespace

void replaceFileAtomically(const fs::path& target, std::string_view content, mode_t mode) {
  // A dot name keeps the temporary file out of sight of a reader listing
  // the directory; mkostemp makes it unique, so two writers never share it.
  std::string name = ".";
  name.append(target.filename().string()).append(".XXXXXX");
  std::string pattern = (target.parent_path() / name).string();
  const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (fd < 0) fail("cannot create temporary file", pattern, errno);
  PendingFile file(fd, pattern);
  file.write(content.data(), content.size());
  file.commit(target, mode);
}

void installFileAtomically(const fs::path& source, const fs::path& target,
                           std::string_view stagingPrefix, mode_t mode) {
  const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) fail("cannot open", source, errno);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closeSource{in};

  // A name of this run's own, made by mkostemp with O_EXCL: two installers
  // at once never write into, or rename, each other's unfinished copy. The
  // lock marks the copy as in use until this run ends, however it ends.
  // Until it is taken, another run's clean-up may take the new file for an
  // abandoned one and delete it: then this run starts over with a new file.
  for (int attempt = 1;; ++attempt) {
    std::string pattern = (target.parent_path() / stagingPrefix).string() + ".XXXXXX";
    const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd < 0) fail("cannot create", pattern, errno);
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      const int error = errno;
      ::close(fd);
      // Held by a clean-up, which deletes it: try again with another name.
      // Any other failure leaves the file to this run to delete.
      if (error != EWOULDBLOCK || attempt == maximumStagingAttempts) {
        if (error != EWOULDBLOCK) ::unlink(pattern.c_str());
        fail("cannot lock", pattern, error);
      }
      continue;
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0 || info.st_nlink == 0) {
      // A clean-up deleted it before this run held the lock.
      ::close(fd);
      if (attempt == maximumStagingAttempts) fail("cannot keep", pattern, ENOENT);
      continue;
    }
    PendingFile file(fd, pattern);
    char buffer[1 << 16];
    for (;;) {
      const ssize_t n = ::read(in, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) fail("cannot read", source, errno);
      if (n == 0) break;
      file.write(buffer, static_cast<std::size_t>(n));
    }
    file.commit(target, mode);
    return;
  }
}

void removeStaleStagingFiles(const fs::path& directory, std::string_view stagingPrefix) noexcept {
  const int dirFd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dirFd < 0) return;
  DIR* listing = ::fdopendir(dirFd);
  if (listing == nullptr) {
    ::close(dirFd);
    return;
  }
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view name = entry->d_name;
    if (!name.starts_with(stagingPrefix)) continue;
    if (name.size() != stagingPrefix.size() && name[stagingPrefix.size()] != '.') continue;
    const int fd =
        ::openat(dirFd, entry->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat info {};
    // A copy whose run is still going holds its lock; only an abandoned one
    // can be taken, and only then is it deleted.
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      ::unlinkat(dirFd, entry->d_name, 0);
    }
    ::close(fd);
  }
  ::closedir(listing);
}

}  // namespace vireko
