// Installation and removal.
//
// Installation never touches the keyring; removal touches it only when
// asked to delete the saved accounts, and then before anything on disk, so
// that a refusing keyring leaves the installation whole. Neither undoes a
// completed step when a later one fails.
#include "install/installer.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/failure.h"
#include "base/native_build.h"
#include "base/origins.h"
#include "base/whitespace.h"
#include "install/atomic_file.h"
#include "install/bundle.h"
#include "install/dialogs.h"
#include "install/install_paths.h"
#include "storage/system_vault.h"
#include "storage/vault_store.h"

namespace vireko::NativeHost {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view promptText =
    "Paste the extension ID shown in Vireko Security settings. This development build is not a "
    "signed public release.";

// The development prompt's answer, trimmed. Cancelling, closing the dialog
// or having no display to show it on all refuse the installation.
std::string promptForIdentifier() {
  dialogs::Answer answer;
  try {
    answer =
        dialogs::run({.title = "Vireko Secure Storage",
                      .message = promptText,
                      .information = {},
                      .buttons = {"Install", "Cancel"},
                      .field = dialogs::TextField{.placeholder = {}, .width = 360, .height = 28}});
  } catch (const dialogs::Unavailable&) {
    throw HostError(HostFailure::invalid);
  }
  if (answer.button != 0) throw HostError(HostFailure::invalid);
  return trimmedWhitespace(answer.field);
}

[[noreturn]] void failWithErrno(const char* what, const fs::path& path) {
  throw fs::filesystem_error(what, path, std::error_code(errno, std::generic_category()));
}

// The install directory must be a directory of its own or not be there at
// all. Anything else in its place (a symbolic link above all, which would
// lead the installer's chmod, copy and removal somewhere else) stops the
// installation or the removal before it changes anything.
void checkInstallDirectory(const fs::path& directory) {
  struct stat info {};
  if (::lstat(directory.c_str(), &info) != 0) {
    if (errno == ENOENT) return;
    failWithErrno("cannot inspect", directory);
  }
  if (!S_ISDIR(info.st_mode)) {
    throw fs::filesystem_error("not a directory", directory,
                               std::make_error_code(std::errc::not_a_directory));
  }
}

void setMode(const fs::path& path, mode_t mode) {
  if (::chmod(path.c_str(), mode) != 0) failWithErrno("cannot set permissions", path);
}

// Creates `directory` and its missing parents, each private to the user,
// then makes `directory` itself private even if it already existed.
void createPrivateDirectory(const fs::path& directory) {
  std::vector<fs::path> missing;
  for (fs::path p = directory; !p.empty() && !fs::exists(p); p = p.parent_path()) {
    missing.push_back(p);
    if (p == p.root_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), S_IRWXU) != 0 && errno != EEXIST) {
      failWithErrno("cannot create directory", *it);
    }
    // mkdir's mode passes through the umask; the directories must end at
    // 0700 whatever the umask is.
    setMode(*it, S_IRWXU);
  }
  setMode(directory, S_IRWXU);
}

// The hosts directories to write a manifest into: Chrome's always, created
// with default permissions; another browser's only when that browser has
// a configuration directory of its own.
std::vector<fs::path> prepareHostsDirectories(const InstallPaths& paths) {
  std::vector<fs::path> directories;
  for (const auto& browser : browserDirectories) {
    if (!browser.always && !fs::is_directory(browserConfigDirectory(paths, browser))) continue;
    const fs::path hosts = hostsDirectory(paths, browser);
    fs::create_directories(hosts);
    directories.push_back(hosts);
  }
  return directories;
}

bool sameFile(const fs::path& a, const fs::path& b) {
  std::error_code error;
  const bool same = fs::equivalent(a, b, error);
  return !error && same;
}

void placeExecutable(const fs::path& source, const InstallPaths& paths) {
  // The installed copy running --install itself: nothing to copy, and
  // copying a file onto itself would truncate it.
  if (sameFile(source, paths.installedExecutable)) return;
  // Staging copies left by interrupted installations are stale.
  removeStaleStagingFiles(paths.installDirectory, stagingCopyPrefix);
  installFileAtomically(source, paths.installedExecutable, stagingCopyPrefix, S_IRWXU);
}

// The origins listed so far; none before the first installation. A file
// that is there but unreadable or not a valid list fails the installation
// rather than be overwritten.
std::vector<std::string> listedOrigins(const fs::path& file) {
  if (!fs::exists(file)) return {};
  auto origins = readAllowedOrigins(file);
  if (!origins) throw HostError(HostFailure::invalid);
  return std::move(*origins);
}

std::vector<std::string> updateAllowedOrigins(const fs::path& file, const std::string& origin) {
  auto origins = listedOrigins(file);
  if (std::find(origins.begin(), origins.end(), origin) == origins.end()) {
    if (origins.size() >= maximumAllowedOrigins) throw HostError(HostFailure::invalid);
    origins.push_back(origin);
  }
  // Rewritten even when unchanged, so a repaired installation always ends
  // with the file's permissions set.
  replaceFileAtomically(file, allowedOriginsText(origins), S_IRUSR | S_IWUSR);
  return origins;
}

std::string hostManifest(const InstallPaths& paths, const std::vector<std::string>& origins) {
  nlohmann::ordered_json manifest;
  manifest["name"] = std::string(NativeBuild::bundleIdentifier);
  manifest["description"] = "Vireko Secure Storage";
  manifest["path"] = paths.installedExecutable.string();
  manifest["type"] = "stdio";
  manifest["allowed_origins"] = origins;
  return manifest.dump(2) + "\n";
}

}  // namespace

void install(std::optional<std::string> id, std::optional<fs::path> home) {
  std::string identifier = id ? std::move(*id) : std::string(NativeBuild::extensionID);
  if (identifier.empty()) identifier = promptForIdentifier();
  // Nothing on disk changes before the identifier is known to be good.
  if (!isExtensionIdentifier(identifier)) throw HostError(HostFailure::invalid);

  const InstallPaths paths = installPaths(home);
  checkInstallDirectory(paths.installDirectory);
  createPrivateDirectory(paths.installDirectory);
  const auto hostsDirectories = prepareHostsDirectories(paths);

  const auto source = installSource();
  if (!source) throw HostError(HostFailure::invalid);
  placeExecutable(*source, paths);
  const auto origins = updateAllowedOrigins(paths.allowedOrigins, extensionOrigin(identifier));

  const std::string manifest = hostManifest(paths, origins);
  for (const auto& directory : hostsDirectories) {
    replaceFileAtomically(directory / hostManifestName, manifest, S_IRUSR | S_IWUSR);
  }
}

void remove(std::optional<fs::path> home, bool accounts) {
  const InstallPaths paths = installPaths(home);
  // Removing a symbolic link in place of the install directory would leave
  // the installation it leads to whole while reporting it removed.
  struct stat info {};
  if (::lstat(paths.installDirectory.c_str(), &info) == 0 && S_ISLNK(info.st_mode)) {
    throw fs::filesystem_error("not a directory", paths.installDirectory,
                               std::make_error_code(std::errc::not_a_directory));
  }
  if (accounts) {
    // Whatever goes wrong in the keyring, the caller learns one thing: the
    // accounts could not be deleted, and nothing else was touched.
    try {
      removeService(liveService);
    } catch (const HostError&) {
      throw;
    } catch (...) {
      throw HostError(HostFailure::storage);
    }
  }
  // Manifests first: once they are gone the browser cannot start the host,
  // whatever happens to the install directory.
  for (const auto& browser : browserDirectories) {
    fs::remove_all(hostsDirectory(paths, browser) / hostManifestName);
  }
  fs::remove_all(paths.installDirectory);
}

}  // namespace vireko::NativeHost
