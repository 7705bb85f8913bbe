#include "install/folder_beneath.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <utility>

namespace vireko {
namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(const char* what, const fs::path& path, int error) {
  throw fs::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}

constexpr int folderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

}  // namespace

std::optional<FolderBeneath> FolderBeneath::open(const fs::path& base, const fs::path& relative,
                                                 std::vector<fs::path>* made) {
  // The app's own folder is Flatpak's mount point inside the sandbox: the
  // app cannot put anything in its place.
  int fd = ::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT && made == nullptr) return std::nullopt;
    fail("cannot open", base, errno);
  }
  FolderBeneath folder(fd);
  fs::path reached = base;
  for (const fs::path& step : relative) {
    const std::string name = step.string();
    reached /= step;
    if (name.empty() || name == "." || name == ".." || name == "/") {
      fail("not a plain name", reached, EINVAL);
    }
    int next = ::openat(folder.fd_, name.c_str(), folderFlags);
    if (next < 0 && errno == ENOENT) {
      if (made == nullptr) return std::nullopt;
      if (::mkdirat(folder.fd_, name.c_str(), S_IRWXU) == 0) {
        made->push_back(reached);
      } else if (errno != EEXIST) {
        fail("cannot create directory", reached, errno);
      }
      next = ::openat(folder.fd_, name.c_str(), folderFlags);
      // mkdir's mode went through the umask.
      if (next >= 0 && !made->empty() && made->back() == reached && ::fchmod(next, S_IRWXU) != 0) {
        const int error = errno;
        ::close(next);
        fail("cannot set permissions", reached, error);
      }
    }
    if (next < 0) {
      // O_NOFOLLOW on a link, O_DIRECTORY on anything else.
      if (errno == ELOOP || errno == ENOTDIR) {
        throw fs::filesystem_error("not a directory", reached,
                                   std::make_error_code(std::errc::not_a_directory));
      }
      fail("cannot open", reached, errno);
    }
    ::close(std::exchange(folder.fd_, next));
  }
  return folder;
}

FolderBeneath::~FolderBeneath() {
  if (fd_ >= 0) ::close(fd_);
}

FolderBeneath::FolderBeneath(FolderBeneath&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

// Ending in ".": the descriptor's entry is itself a link, and a caller that
// opens the folder without following a link must still reach it.
fs::path FolderBeneath::path() const {
  return fs::path("/proc/self/fd") / std::to_string(fd_) / ".";
}

void FolderBeneath::removeFile(std::string_view name) const {
  const std::string file(name);
  if (::unlinkat(fd_, file.c_str(), 0) != 0 && errno != ENOENT && errno != EISDIR) {
    fail("cannot remove", path() / file, errno);
  }
}

void FolderBeneath::removeFolderOfFiles(std::string_view name) const noexcept {
  const std::string folder(name);
  const int fd = ::openat(fd_, folder.c_str(), folderFlags);
  if (fd < 0) return;
  if (DIR* listing = ::fdopendir(fd)) {
    while (const dirent* entry = ::readdir(listing)) {
      // Unlinking a folder fails, and "." and ".." are folders.
      ::unlinkat(fd, entry->d_name, 0);
    }
    ::closedir(listing);
  } else {
    ::close(fd);
  }
  removeEmptyFolder(name);
}

void FolderBeneath::removeEmptyFolder(std::string_view name) const noexcept {
  const std::string folder(name);
  ::unlinkat(fd_, folder.c_str(), AT_REMOVEDIR);
}

}  // namespace vireko
