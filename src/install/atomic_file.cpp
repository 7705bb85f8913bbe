#include "install/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>
#include <system_error>

#include "base/io.h"

namespace vireko {
namespace fs = std::filesystem;

namespace {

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
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) fail("cannot close", path_, errno);
    if (::rename(path_.c_str(), target.c_str()) != 0) fail("cannot replace", target, errno);
    path_.clear();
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

void installFileAtomically(const fs::path& source, const fs::path& staging, const fs::path& target,
                           mode_t mode) {
  const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) fail("cannot open", source, errno);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closeSource{in};

  // O_EXCL and O_NOFOLLOW: the staging name is fixed, so it must be a file
  // this call creates, never something that was already there.
  const int fd = ::open(staging.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                        S_IRUSR | S_IWUSR);
  if (fd < 0) fail("cannot create", staging, errno);
  PendingFile file(fd, staging);
  char buffer[1 << 16];
  for (;;) {
    const ssize_t n = ::read(in, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail("cannot read", source, errno);
    if (n == 0) break;
    file.write(buffer, static_cast<std::size_t>(n));
  }
  file.commit(target, mode);
}

}  // namespace vireko
