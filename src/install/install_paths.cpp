/*
 * Works out where an installation's files and the browsers' folders lie, without creating or
 * checking any of them. installPaths settles the home and configuration directories first, and the
 * browser functions join their names onto that result. The Flatpak folders also come in a form
 * relative to the app's folder, made of plain steps such as FolderBeneath::open takes.
 */
#include "install/install_paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "base/flatpak.h"
#include "base/origins.h"

namespace vireko {
namespace fs = std::filesystem;

namespace {

// The hosts outside a sandbox take the locks of the same Flatpak apps that
// get a copy (file_lock.h).
constexpr bool sameFlatpakApps() {
  // Equal sizes plus the one-way search below make the two lists the same set, as long as
  // browserDirectories names no app twice.
  if (std::size(browserDirectories) != std::size(flatpakBrowserApps)) return false;
  for (const BrowserDirectory& browser : browserDirectories) {
    bool listed = false;
    for (const std::string_view app : flatpakBrowserApps) listed = listed || app == browser.flatpak;
    if (!listed) return false;
  }
  return true;
}
static_assert(sameFlatpakApps(), "every Flatpak browser's hosts share its vault locks");

// Gives an empty path when the variable is unset, empty or relative, so callers test a single
// condition before falling back.
fs::path absoluteEnvironmentPath(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return {};
  fs::path path(value);
  return path.is_absolute() ? path : fs::path();
}

fs::path userHome() {
  if (fs::path home = absoluteEnvironmentPath("HOME"); !home.empty()) return home;
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf returns -1 when it has no fixed limit to report, hence the 16384-byte default.
  std::string buffer(size > 0 ? static_cast<std::size_t>(size) : 16384, '\0');
  passwd entry{};
  passwd* found = nullptr;
  const int error = getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found);
  // getpwuid_r can return 0 and still find no entry; the error below then becomes ENOENT.
  if (found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] != '/') {
    throw fs::filesystem_error(
        "no home directory", std::error_code(error != 0 ? error : ENOENT, std::generic_category()));
  }
  // pw_dir points into `buffer`, so it is copied into the returned path before the buffer goes
  // away.
  return found->pw_dir;
}

}  // namespace

InstallPaths installPaths(const std::optional<fs::path>& home) {
  InstallPaths paths;
  // Normalising is purely textual: /home/a/../b becomes /home/b, and symbolic links are not
  // resolved.
  paths.home = (home ? fs::absolute(*home) : userHome()).lexically_normal();
  paths.installDirectory = paths.home / installDirectoryName;
  paths.installedExecutable = paths.installDirectory / installedExecutableName;
  paths.allowedOrigins = paths.installDirectory / allowedOriginsFileName;
  paths.createdFolders = paths.installDirectory / createdFoldersName;
  // An explicit home ignores XDG_CONFIG_HOME, which keeps the configuration directory beneath that
  // home.
  fs::path config = home ? fs::path() : absoluteEnvironmentPath("XDG_CONFIG_HOME");
  paths.configDirectory = config.empty() ? paths.home / ".config" : config.lexically_normal();
  return paths;
}

fs::path browserConfigDirectory(const InstallPaths& paths, const BrowserDirectory& browser) {
  return paths.configDirectory / browser.configDirectory;
}

fs::path hostsDirectory(const InstallPaths& paths, const BrowserDirectory& browser) {
  return browserConfigDirectory(paths, browser) / hostsDirectoryName;
}

fs::path flatpakAppDirectory(const InstallPaths& paths, const BrowserDirectory& browser) {
  return paths.home / ".var/app" / browser.flatpak;
}

fs::path flatpakInstallFolder() { return fs::path("data") / installedExecutableName; }

fs::path flatpakHostsFolder(const BrowserDirectory& browser) {
  return fs::path("config") / browser.configDirectory / hostsDirectoryName;
}

fs::path flatpakInstallDirectory(const InstallPaths& paths, const BrowserDirectory& browser) {
  return flatpakAppDirectory(paths, browser) / flatpakInstallFolder();
}

// Joining keeps the app's folder in front only because the right-hand side is relative; an
// absolute path there would replace it.
fs::path flatpakHostsDirectory(const InstallPaths& paths, const BrowserDirectory& browser) {
  return flatpakAppDirectory(paths, browser) / flatpakHostsFolder(browser);
}

}  // namespace vireko
