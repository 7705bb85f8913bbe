// Installation and removal.
//
// Installation never touches the keyring; removal touches it only when
// asked to delete the saved accounts, and then before anything on disk, so
// that a refusing keyring leaves the installation whole. Neither undoes a
// completed step when a later one fails.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "host/failure.h"
#include "host/native_host.h"
#include "host/origins.h"
#include "install/atomic_file.h"
#include "install/bundle.h"
#include "install/dialogs.h"
#include "install/install_paths.h"
#include "install/native_build.h"
#include "install/whitespace.h"
#include "storage/system_vault.h"
#include "storage/vault_store.h"

namespace vireko::NativeHost {
namespace fs = std::filesystem;

namespace {

// One installation serves at most this many extensions.
constexpr std::size_t maximumOrigins = 32;

constexpr std::string_view promptText =
    "Paste the extension ID shown in Vireko Security settings. This development build is not a "
    "signed public release.";

// The development prompt's answer, trimmed. Cancelling, closing the dialog
// or having no display to show it on all refuse the installation.
std::string promptForIdentifier() {
  dialogs::Answer answer;
  try {
    answer = dialogs::run({.title = "Vireko Secure Storage",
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

std::string chooseIdentifier(const std::optional<std::string>& id) {
  if (id) return *id;
  const auto& arguments = processArguments();
  if (arguments.size() >= 3) return arguments[2];
  return std::string(NativeBuild::extensionID);
}

[[noreturn]] void failWithErrno(const char* what, const fs::path& path) {
  throw fs::filesystem_error(what, path, std::error_code(errno, std::generic_category()));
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
  // A staging copy left by an interrupted installation is stale.
  fs::remove(paths.stagingCopy);
  installFileAtomically(source, paths.stagingCopy, paths.installedExecutable, S_IRWXU);
}

std::vector<std::string> readAllowedOrigins(const fs::path& file) {
  if (!fs::exists(file)) return {};
  const auto text = readWholeFile(file);
  if (!text) throw fs::filesystem_error("cannot read", file, std::make_error_code(std::errc::io_error));
  // Decoding errors of the JSON parser pass through unchanged.
  auto origins = nlohmann::json::parse(*text).get<std::vector<std::string>>();
  if (origins.size() > maximumOrigins) throw HostError(HostFailure::invalid);
  for (const auto& origin : origins) {
    if (!isExtensionOrigin(origin)) throw HostError(HostFailure::invalid);
  }
  return origins;
}

std::vector<std::string> updateAllowedOrigins(const fs::path& file, const std::string& origin) {
  auto origins = readAllowedOrigins(file);
  if (std::find(origins.begin(), origins.end(), origin) == origins.end()) {
    if (origins.size() >= maximumOrigins) throw HostError(HostFailure::invalid);
    origins.push_back(origin);
  }
  // Rewritten even when unchanged, so a repaired installation always ends
  // with the file's permissions set.
  replaceFileAtomically(file, nlohmann::json(origins).dump(), S_IRUSR | S_IWUSR);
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
  std::string identifier = chooseIdentifier(id);
  if (identifier.empty()) identifier = promptForIdentifier();
  // Nothing on disk changes before the identifier is known to be good.
  if (!isExtensionIdentifier(identifier)) throw HostError(HostFailure::invalid);

  const InstallPaths paths = installPaths(home);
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
