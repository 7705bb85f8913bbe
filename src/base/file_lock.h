// Exclusive advisory locks shared by every process of one user.
//
// A lock is an flock(2) on a file in a directory private to the user:
// "vireko-secure-storage" under $XDG_RUNTIME_DIR (per login, on tmpfs), or,
// when there is no usable runtime directory, "vireko-secure-storage-locks"
// under the user's cache directory. The lock is released when its holder
// lets go of the object or the process ends in any way, so a killed holder
// never leaves a lock behind. The lock files themselves stay: removing a
// file that another process may be about to lock would split the lock. Only
// removing every saved account (removeLockDirectories) takes them away.
//
// Hosts inside a Flatpak browser's sandbox (flatpak.h) see neither place:
// theirs is "vireko-secure-storage" in the folder the sandbox shares with
// the outside, $XDG_RUNTIME_DIR/app/<app id>. A process outside every
// sandbox therefore takes a lock in its own directory first and then the
// same lock in that folder of each Flatpak browser present in the home
// (~/.var/app/<app id>), in the fixed order of flatpakBrowserApps; a process
// inside takes its app's lock alone. So a host in a sandbox and one outside
// never hold the same name at once, and no two processes can wait on each
// other. Two different sandboxes share no folder: their hosts are not kept
// apart.
//
// A lock file is only ever a regular file of the user's own: anything else
// under its name (a FIFO, a link, a device) is refused without waiting on it.
#pragma once

#include <chrono>
#include <filesystem>
#include <string_view>
#include <vector>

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
  // "." or ".."), in every place described above, waiting at most
  // `deadline` in all for other holders to let go. Throws HostError(storage)
  // when a lock directory is missing and cannot be made, is not a directory
  // of this user's own or is open to others, when a lock file cannot be
  // opened, or when the deadline passes; nothing is held then.
  static FileLock acquire(std::string_view name, std::chrono::milliseconds deadline);

  // The same on the file `name` in `directory` (created with mode 0600 when
  // missing), for locks that belong with the files they guard rather than
  // with the user. Throws HostError(storage) when the directory cannot be
  // opened or is a symbolic link, when the lock file cannot be opened or is
  // not a regular file, or when the deadline passes.
  static FileLock acquireIn(const std::filesystem::path& directory, std::string_view name,
                            std::chrono::milliseconds deadline);

  bool held() const noexcept { return !fds_.empty(); }

 private:
  explicit FileLock(int fd) : fds_{fd} {}
  // Opens the lock file `name` in the open `directory` and takes its lock.
  static FileLock lockIn(int directory, std::string_view name, std::chrono::milliseconds deadline);
  // lockIn, then `directory` is closed, whatever the outcome.
  static FileLock lockInClosing(int directory, std::string_view name,
                                std::chrono::milliseconds deadline);
  // Lets go of every lock held.
  void release() noexcept;
  std::vector<int> fds_;
};

// The directory that holds this process's lock files, chosen as described
// above, without creating or checking it.
std::filesystem::path lockDirectory();

// For a process outside every sandbox, the lock directories inside the
// shared folders of the Flatpak browsers present, in locking order, without
// creating or checking them; empty inside a sandbox or without a runtime
// directory.
std::vector<std::filesystem::path> flatpakLockDirectories();

// That directory opened, made when missing, and checked to be this user's
// own and closed to others; the caller closes the descriptor. Throws
// HostError(storage) when it cannot be had so.
int openLockDirectory();

// Deletes, with everything in them, the places lock files may have been
// kept: the directory under $XDG_RUNTIME_DIR, the one in the cache
// directory and those of flatpakLockDirectories. Only a directory of this user's own is deleted; anything else
// under those names (a symbolic link above all) is left alone. Locks still
// held by running processes stop guarding anything, so this is for when no
// saved account is left to guard. Throws std::filesystem::filesystem_error
// when a deletion fails.
void removeLockDirectories();

}  // namespace vireko
