// Where an installation lives on disk.
//
// Under a home directory:
//   .local/share/VirekoSecureStorage/          install directory (0700)
//     VirekoSecureStorage                      installed executable (0700)
//     .VirekoSecureStorage.new.XXXXXX          staging copies, only while replacing
//     allowed-origins.json                     allowed origins (0600)
//     install.lock                             held by a running installer (0600)
//     created-folders.json                     folders the installer made (0600)
//   <config>/google-chrome/NativeMessagingHosts/app.vireko.secure_storage.json
//   <config>/<other browser>/NativeMessagingHosts/app.vireko.secure_storage.json
//
// <config> is ".config" under an explicit home directory. For the real user
// it is $XDG_CONFIG_HOME when that is an absolute path, else ~/.config:
// the browsers themselves look there.
//
// A browser installed as Flatpak runs in a sandbox that sees only its own
// folder of the home, ~/.var/app/<app id>, at the same path, and cannot
// start a program outside the sandbox. Each present one gets a copy of its
// own that runs inside:
//   .var/app/<app id>/data/VirekoSecureStorage/   the copy's directory (0700)
//     VirekoSecureStorage                         the copy (0700)
//     allowed-origins.json                        allowed origins (0600)
//   .var/app/<app id>/config/<browser>/NativeMessagingHosts/app.vireko.secure_storage.json
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

namespace vireko {

inline constexpr std::string_view installDirectoryName = ".local/share/VirekoSecureStorage";
inline constexpr std::string_view installedExecutableName = "VirekoSecureStorage";
// Each installation stages the new executable under this prefix plus a
// random suffix of its own.
inline constexpr std::string_view stagingCopyPrefix = ".VirekoSecureStorage.new";
// One installer at a time changes an installation: each holds the lock on
// this file in the install directory from before it reads the allowed
// origins until the manifests are written.
inline constexpr std::string_view installLockName = "install.lock";
// The folders an installation made beyond the install directory (".local",
// a browser's hosts folder, ...), as a JSON array of absolute paths, so
// that removal can take away those it leaves empty and no other.
inline constexpr std::string_view createdFoldersName = "created-folders.json";
inline constexpr std::string_view hostManifestName = "app.vireko.secure_storage.json";
inline constexpr std::string_view hostsDirectoryName = "NativeMessagingHosts";

// A browser's per-user configuration directory, relative to <config>.
// Chrome's hosts directory is always written; the others only when the
// browser's own configuration directory already exists, so that installing
// never makes a browser look installed. Each comes with the name a user
// knows it by and the names of its Flatpak and Snap packages ("" when there
// is none); those packages read folders of their own (~/.var/app/<id>/config,
// ~/snap/<name>) and run the browser in a sandbox.
struct BrowserDirectory {
  std::string_view configDirectory;
  bool always;
  std::string_view name;
  std::string_view flatpak;
  std::string_view snap;
};
inline constexpr BrowserDirectory browserDirectories[] = {
    // clang-format off
    {"google-chrome", true, "Chrome", "com.google.Chrome", ""},
    {"chromium", false, "Chromium", "org.chromium.Chromium", "chromium"},
    {"BraveSoftware/Brave-Browser", false, "Brave", "com.brave.Browser", "brave"},
    {"vivaldi", false, "Vivaldi", "com.vivaldi.Vivaldi", "vivaldi"},
    {"microsoft-edge", false, "Microsoft Edge", "com.microsoft.Edge", ""},
    // clang-format on
};

struct InstallPaths {
  std::filesystem::path home;  // absolute
  std::filesystem::path installDirectory;
  std::filesystem::path installedExecutable;
  std::filesystem::path allowedOrigins;
  std::filesystem::path createdFolders;
  std::filesystem::path configDirectory;  // <config>
};

// The paths under `home`, or under the current user's home directory ($HOME
// when it is absolute, else the password database) when absent. A relative
// `home` is taken from the working directory. Throws
// std::filesystem::filesystem_error when no home directory can be found.
InstallPaths installPaths(const std::optional<std::filesystem::path>& home);

// The browser's configuration directory and hosts directory under <config>.
std::filesystem::path browserConfigDirectory(const InstallPaths& paths,
                                             const BrowserDirectory& browser);
std::filesystem::path hostsDirectory(const InstallPaths& paths, const BrowserDirectory& browser);

// A Flatpak browser's own folder, ~/.var/app/<app id>: it is installed for
// when this exists. Its copy's directory and its hosts directory inside,
// as paths and relative to that folder. Only for a browser with a Flatpak
// app id.
std::filesystem::path flatpakAppDirectory(const InstallPaths& paths,
                                          const BrowserDirectory& browser);
std::filesystem::path flatpakInstallDirectory(const InstallPaths& paths,
                                              const BrowserDirectory& browser);
std::filesystem::path flatpakHostsDirectory(const InstallPaths& paths,
                                            const BrowserDirectory& browser);
std::filesystem::path flatpakInstallFolder();
std::filesystem::path flatpakHostsFolder(const BrowserDirectory& browser);

}  // namespace vireko
