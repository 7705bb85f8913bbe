// Exclusive advisory locks shared by every process of one user.
//
// A lock is an flock(2) on a file in a directory private to the user:
// "vireko-secure-storage" under $XDG_RUNTIME_DIR (per login, on tmpfs), or,
// when there is no usable runtime directory, "vireko-secure-storage-locks"
// under the user's cache directory. The lock is released when its holder
// lets go of the object or the process ends in any way, so a killed holder
// never leaves a lock behind. The lock files themselves stay: removing a
// file that another process may be about to lock would split the lock.
#pragma once

#include <chrono>
#include <filesystem>
#include <string_view>

namespace vireko {

class FileLock {
 public:
  // Holds nothing.
  FileLock() noexcept = default;
  // Releases the lock.
  ~FileLock();
  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  // Takes the exclusive lock named `name` (a plain file name: no "/", not
  // "." or ".."), waiting at most `deadline` for another holder to let go.
  // Throws HostError(storage) when the lock directory is missing and cannot
  // be made, is not a directory of this user's own or is open to others,
  // when the lock file cannot be opened, or when the deadline passes.
  static FileLock acquire(std::string_view name, std::chrono::milliseconds deadline);

  bool held() const noexcept { return fd_ >= 0; }

 private:
  explicit FileLock(int fd) noexcept : fd_(fd) {}
  int fd_ = -1;
};

// The directory that holds the lock files, chosen as described above,
// without creating or checking it.
std::filesystem::path lockDirectory();

// That directory opened, made when missing, and checked to be this user's
// own and closed to others; the caller closes the descriptor. Throws
// HostError(storage) when it cannot be had so.
int openLockDirectory();

}  // namespace vireko
