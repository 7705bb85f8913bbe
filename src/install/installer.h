// Installation and removal of the host for the current user.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vireko::NativeHost {

// Installs the host for one extension. `id` absent: the build's extension
// identifier; empty: asks with the development prompt. `home` absent: the
// user's home directory. Throws HostError(invalid) for a rejected
// identifier, an allowed-origins file that cannot be read or is not a valid
// list (base/origins.h), a full list, or a missing bundle resource; and
// std::filesystem errors unchanged, among them "not a directory" when
// something other than a directory (a symbolic link included) is in the
// install directory's place: then nothing has been changed. Installers of
// one installation take turns: each waits up to a minute for the one
// before it, and throws HostError(storage) when that one does not finish
// (or the lock file is not a regular file). Every folder it makes gets mode
// 0700 and every file 0600 (0700 for the program), whatever the umask.
// Returns the browsers installed for, by the names users know them by:
// those outside a sandbox first, then the Flatpak ones, marked
// " (Flatpak)".
std::vector<std::string> install(std::optional<std::string> id = std::nullopt,
                                 std::optional<std::filesystem::path> home = std::nullopt);

// "Installed for Chrome, Chromium and Brave (Flatpak)." for those browsers.
std::string installedForText(const std::vector<std::string>& browsers);

// Removes the installation under `home` (default: the user's), after
// deleting every stored vault of the live service, and the item the
// self-test keeps on some keyrings, when `accounts` is true: the
// manifests, the install directory, and the folders installations made for
// them that are left empty (a browser's own folders stay); with
// `accounts`, also the vaults' lock folders (base/file_lock.h). Throws
// HostError(storage) when the keyring refuses (then nothing on disk was
// touched) and std::filesystem errors unchanged; a symbolic link in the
// install directory's place fails with "not a directory" before anything,
// the keyring included, is touched.
void remove(std::optional<std::filesystem::path> home = std::nullopt, bool accounts = true);

}  // namespace vireko::NativeHost
