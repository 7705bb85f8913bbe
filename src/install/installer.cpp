// Installation and removal.
//
// Installation never touches the keyring; removal touches it only when
// asked to delete the saved accounts, and then before anything on disk, so
// that a refusing keyring leaves the installation whole. Neither undoes a
// completed step when a later one fails.
#include "install/installer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/bounded_json.h"
#include "base/failure.h"
#include "base/file_lock.h"
#include "base/io.h"
#include "base/native_build.h"
#include "base/origins.h"
#include "base/whitespace.h"
#include "install/atomic_file.h"
#include "install/folder_beneath.h"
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

// How long an installer waits for another to finish with the same
// installation. One run copies the program and writes a few small files;
// a wait this long means the other one is stuck.
constexpr std::chrono::seconds installLockDeadline{60};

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

// Creates `directory` and its missing parents, each with mode 0700: mkdir's
// mode passes through the umask, so each gets its mode set explicitly, and
// an umask of 000 leaves nothing open to others. A folder that exists is
// left as it is. Returns the folders made, outermost first.
std::vector<fs::path> createDirectories(const fs::path& directory) {
  std::vector<fs::path> missing;
  for (fs::path p = directory; !p.empty() && !fs::exists(p); p = p.parent_path()) {
    missing.push_back(p);
    if (p == p.root_path()) break;
  }
  std::vector<fs::path> made;
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), S_IRWXU) != 0) {
      // Another installer made it meanwhile; its mode is that one's to set.
      if (errno == EEXIST) continue;
      failWithErrno("cannot create directory", *it);
    }
    setMode(*it, S_IRWXU);
    made.push_back(*it);
  }
  return made;
}

// The hosts directories to write a manifest into: Chrome's always, created
// when missing; another browser's only when that browser has a
// configuration directory of its own. The folders made are added to
// `made`.
std::vector<const BrowserDirectory*> prepareHostsDirectories(const InstallPaths& paths,
                                                             std::vector<fs::path>& made) {
  std::vector<const BrowserDirectory*> browsers;
  for (const auto& browser : browserDirectories) {
    if (!browser.always && !fs::is_directory(browserConfigDirectory(paths, browser))) continue;
    const auto created = createDirectories(hostsDirectory(paths, browser));
    made.insert(made.end(), created.begin(), created.end());
    browsers.push_back(&browser);
  }
  return browsers;
}

// The Flatpak browsers present: those whose own folder exists.
std::vector<const BrowserDirectory*> presentFlatpakBrowsers(const InstallPaths& paths) {
  std::vector<const BrowserDirectory*> present;
  for (const auto& browser : browserDirectories) {
    if (!browser.flatpak.empty() && fs::is_directory(flatpakAppDirectory(paths, browser))) {
      present.push_back(&browser);
    }
  }
  return present;
}

// Our folders in each Flatpak browser's folder must be folders or not be
// there at all, and be reached through folders: a link anywhere on the way
// stops the installation or the removal before it changes anything.
void checkFlatpakFolders(const InstallPaths& paths,
                         const std::vector<const BrowserDirectory*>& flatpaks) {
  for (const BrowserDirectory* browser : flatpaks) {
    const fs::path app = flatpakAppDirectory(paths, *browser);
    FolderBeneath::open(app, flatpakInstallFolder());
    FolderBeneath::open(app, flatpakHostsFolder(*browser));
  }
}

// The Flatpak browser's folder that `folder` lies beneath, if any.
std::optional<fs::path> flatpakAppHolding(const InstallPaths& paths, const fs::path& folder) {
  for (const auto& browser : browserDirectories) {
    if (browser.flatpak.empty()) continue;
    const fs::path app = flatpakAppDirectory(paths, browser);
    const fs::path relative = folder.lexically_relative(app);
    if (!relative.empty() && *relative.begin() != ".." && relative != ".") return app;
  }
  return std::nullopt;
}

// Every folder an installation can make besides the install directory: the
// parents of the install directory below the home, each browser's hosts
// folder with its parents up to the configuration folder, and in each
// Flatpak browser's folder the copy's directory and the hosts folder with
// their parents below that folder. Removal takes away no other folder,
// whatever the record says.
std::set<fs::path> foldersAnInstallationMakes(const InstallPaths& paths) {
  std::set<fs::path> folders;
  const auto addUpTo = [&](fs::path folder, const fs::path& last) {
    for (;; folder = folder.parent_path()) {
      folders.insert(folder);
      if (folder == last || folder == folder.parent_path()) return;
    }
  };
  addUpTo(paths.installDirectory.parent_path(), paths.home / ".local");
  for (const auto& browser : browserDirectories) {
    addUpTo(hostsDirectory(paths, browser), paths.configDirectory);
    if (browser.flatpak.empty()) continue;
    const fs::path app = flatpakAppDirectory(paths, browser);
    addUpTo(flatpakInstallDirectory(paths, browser), app / "data");
    addUpTo(flatpakHostsDirectory(paths, browser), app / "config");
  }
  return folders;
}

// The record holds a few absolute paths.
constexpr std::uintmax_t maximumCreatedFoldersSize = 1 << 16;

// The folders recorded as made by installations; none when there is no
// record or it cannot be used (it only ever lets removal tidy up).
std::set<fs::path> recordedFolders(const fs::path& record) {
  std::set<fs::path> folders;
  const auto text = readWholeFile(record, maximumCreatedFoldersSize);
  if (!text) return folders;
  try {
    const nlohmann::json list = parseJson(*text);
    if (!list.is_array()) return folders;
    for (const auto& entry : list) {
      if (entry.is_string()) folders.insert(fs::path(entry.get<std::string>()));
    }
  } catch (const nlohmann::json::exception&) {
  }
  return folders;
}

// Adds `made` to the record; rewritten only when that adds something, so
// an installation that made no folder leaves no record.
void recordMadeFolders(const InstallPaths& paths, const std::vector<fs::path>& made) {
  auto folders = recordedFolders(paths.createdFolders);
  const std::size_t before = folders.size();
  folders.insert(made.begin(), made.end());
  if (folders.size() == before) return;
  nlohmann::json list = nlohmann::json::array();
  for (const auto& folder : folders) list.push_back(folder.string());
  replaceFileAtomically(paths.createdFolders, list.dump(), S_IRUSR | S_IWUSR);
}

// Deepest first, so that a folder emptied by removing the one inside it
// goes too. rmdir takes only an empty folder: one that a browser, another
// program or the user put anything into stays. Best effort.
void removeEmptyMadeFolders(const std::set<fs::path>& recorded, const InstallPaths& paths) {
  const auto candidates = foldersAnInstallationMakes(paths);
  std::vector<fs::path> folders;
  for (const auto& folder : recorded) {
    if (candidates.contains(folder)) folders.push_back(folder);
  }
  std::sort(folders.begin(), folders.end(), [](const fs::path& a, const fs::path& b) {
    return std::distance(a.begin(), a.end()) > std::distance(b.begin(), b.end());
  });
  for (const auto& folder : folders) {
    if (const auto app = flatpakAppHolding(paths, folder)) {
      // Beneath the browser's own folder, nothing is reached through a link.
      try {
        const fs::path relative = folder.lexically_relative(*app);
        if (const auto parent = FolderBeneath::open(*app, relative.parent_path())) {
          parent->removeEmptyFolder(relative.filename().string());
        }
      } catch (const fs::filesystem_error&) {
      }
    } else {
      ::rmdir(folder.c_str());
    }
  }
}

// Removing a symbolic link in place of an install directory would leave
// the installation it leads to whole while reporting it removed.
void refuseLinkInPlaceOf(const fs::path& directory) {
  struct stat info {};
  if (::lstat(directory.c_str(), &info) == 0 && S_ISLNK(info.st_mode)) {
    throw fs::filesystem_error("not a directory", directory,
                               std::make_error_code(std::errc::not_a_directory));
  }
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

std::string hostManifest(const fs::path& executable, const std::vector<std::string>& origins) {
  nlohmann::ordered_json manifest;
  manifest["name"] = std::string(NativeBuild::bundleIdentifier);
  manifest["description"] = "Vireko Secure Storage";
  manifest["path"] = executable.string();
  manifest["type"] = "stdio";
  manifest["allowed_origins"] = origins;
  return manifest.dump(2) + "\n";
}

}  // namespace

std::vector<std::string> install(std::optional<std::string> id, std::optional<fs::path> home) {
  std::string identifier = id ? std::move(*id) : std::string(NativeBuild::extensionID);
  if (identifier.empty()) identifier = promptForIdentifier();
  // Nothing on disk changes before the identifier is known to be good.
  if (!isExtensionIdentifier(identifier)) throw HostError(HostFailure::invalid);

  const InstallPaths paths = installPaths(home);
  checkInstallDirectory(paths.installDirectory);
  const auto flatpaks = presentFlatpakBrowsers(paths);
  checkFlatpakFolders(paths, flatpaks);
  std::vector<fs::path> made = createDirectories(paths.installDirectory.parent_path());
  createDirectories(paths.installDirectory);
  // Tightened also when it existed with other permissions.
  setMode(paths.installDirectory, S_IRWXU);

  // From here to the last manifest the installation is read, changed and
  // written back: installers running at once take turns, so none loses
  // another's origin and the manifests always list what the file lists.
  const FileLock lock =
      FileLock::acquireIn(paths.installDirectory, installLockName, installLockDeadline);
  const auto nativeBrowsers = prepareHostsDirectories(paths, made);
  recordMadeFolders(paths, made);

  const auto source = installSource();
  if (!source) throw HostError(HostFailure::invalid);
  placeExecutable(*source, paths);
  const auto origins = updateAllowedOrigins(paths.allowedOrigins, extensionOrigin(identifier));

  std::vector<std::string> installedFor;
  const std::string manifest = hostManifest(paths.installedExecutable, origins);
  for (const BrowserDirectory* browser : nativeBrowsers) {
    replaceFileAtomically(hostsDirectory(paths, *browser) / hostManifestName, manifest,
                          S_IRUSR | S_IWUSR);
    installedFor.emplace_back(browser->name);
  }

  // Each Flatpak browser present gets a copy inside its sandbox, with the
  // same origins, and a manifest that names that copy. The browser can
  // change its folder meanwhile: all of it is reached through folders
  // opened without following a link (folder_beneath.h).
  for (const BrowserDirectory* browser : flatpaks) {
    const fs::path app = flatpakAppDirectory(paths, *browser);
    std::vector<fs::path> madeHere;
    const auto directory = FolderBeneath::open(app, flatpakInstallFolder(), &madeHere);
    if (::fchmod(directory->fd(), S_IRWXU) != 0) {
      failWithErrno("cannot set permissions", flatpakInstallDirectory(paths, *browser));
    }
    const auto hosts = FolderBeneath::open(app, flatpakHostsFolder(*browser), &madeHere);
    recordMadeFolders(paths, madeHere);
    const fs::path copy = directory->path() / installedExecutableName;
    if (!sameFile(*source, copy)) {
      removeStaleStagingFiles(directory->path(), stagingCopyPrefix);
      installFileAtomically(*source, copy, stagingCopyPrefix, S_IRWXU);
    }
    replaceFileAtomically(directory->path() / allowedOriginsFileName, allowedOriginsText(origins),
                          S_IRUSR | S_IWUSR);
    replaceFileAtomically(
        hosts->path() / hostManifestName,
        hostManifest(flatpakInstallDirectory(paths, *browser) / installedExecutableName, origins),
        S_IRUSR | S_IWUSR);
    installedFor.push_back(std::string(browser->name) + " (Flatpak)");
  }
  return installedFor;
}

std::string installedForText(const std::vector<std::string>& browsers) {
  std::string text = "Installed for ";
  for (std::size_t i = 0; i < browsers.size(); ++i) {
    if (i > 0) text += i + 1 == browsers.size() ? " and " : ", ";
    text += browsers[i];
  }
  return text + ".";
}

void remove(std::optional<fs::path> home, bool accounts) {
  const InstallPaths paths = installPaths(home);
  refuseLinkInPlaceOf(paths.installDirectory);
  const auto flatpaks = presentFlatpakBrowsers(paths);
  checkFlatpakFolders(paths, flatpaks);
  if (accounts) {
    // Whatever goes wrong in the keyring, the caller learns one thing: the
    // accounts could not be deleted, and nothing else was touched.
    try {
      // The self-test's item first: failing on it leaves the accounts as
      // they were, and losing it costs nothing.
      removeService(standingTestService);
      removeService(liveService);
    } catch (const HostError&) {
      throw;
    } catch (...) {
      throw HostError(HostFailure::storage);
    }
  }
  const auto made = recordedFolders(paths.createdFolders);
  // Manifests first: once they are gone the browser cannot start the host,
  // whatever happens to the install directory.
  for (const auto& browser : browserDirectories) {
    fs::remove_all(hostsDirectory(paths, browser) / hostManifestName);
  }
  for (const BrowserDirectory* browser : flatpaks) {
    const fs::path app = flatpakAppDirectory(paths, *browser);
    if (const auto hosts = FolderBeneath::open(app, flatpakHostsFolder(*browser))) {
      hosts->removeFile(hostManifestName);
    }
    if (const auto data = FolderBeneath::open(app, flatpakInstallFolder().parent_path())) {
      data->removeFolderOfFiles(flatpakInstallFolder().filename().string());
    }
  }
  fs::remove_all(paths.installDirectory);
  removeEmptyMadeFolders(made, paths);
  // With no saved account left, the vaults' lock files and the remembered
  // release verdicts guard nothing.
  if (accounts) removeLockDirectories();
}

}  // namespace vireko::NativeHost
