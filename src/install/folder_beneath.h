// Folders beneath a Flatpak browser's own folder, ~/.var/app/<app id>.
//
// The browser in its sandbox can write there: a link it put in place of one
// of our folders must not lead the installer, which runs outside the
// sandbox, anywhere else in the home. Every step below the app's folder is
// therefore opened without following a link, and the folder reached is used
// through its open descriptor, so renaming the names above it afterwards
// changes nothing.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

namespace vireko {

class FolderBeneath {
 public:
  // Opens `relative` (plain names, no "." or "..") beneath `base`. With
  // `made`, missing folders are created with mode 0700, whatever the umask,
  // and their absolute paths appended to `made`, outermost first; without,
  // a missing folder gives nothing. Throws std::filesystem::filesystem_error
  // "not a directory" when a step is a link or not a folder, and with the
  // error of the call that failed otherwise.
  static std::optional<FolderBeneath> open(const std::filesystem::path& base,
                                           const std::filesystem::path& relative,
                                           std::vector<std::filesystem::path>* made = nullptr);
  ~FolderBeneath();
  FolderBeneath(FolderBeneath&& other) noexcept;
  FolderBeneath& operator=(FolderBeneath&&) = delete;
  FolderBeneath(const FolderBeneath&) = delete;
  FolderBeneath& operator=(const FolderBeneath&) = delete;

  int fd() const noexcept { return fd_; }
  // A path that leads to this folder, and only to it, for as long as the
  // object lives: its descriptor under /proc/self/fd.
  std::filesystem::path path() const;

  // Removes the file `name` from the folder, never following a link; a
  // missing file is no error, nor is a folder under that name, which stays.
  // Throws std::filesystem::filesystem_error otherwise.
  void removeFile(std::string_view name) const;
  // Removes the folder `name` with the files in it, never following a link;
  // a folder inside it, or one that is missing or is not a folder, stays.
  // Best effort; never throws.
  void removeFolderOfFiles(std::string_view name) const noexcept;
  // Removes the folder `name` when it is empty. Best effort; never throws.
  void removeEmptyFolder(std::string_view name) const noexcept;

 private:
  explicit FolderBeneath(int fd) noexcept : fd_(fd) {}
  int fd_;
};

}  // namespace vireko
