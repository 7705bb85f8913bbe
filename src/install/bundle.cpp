/*
 * Locates the running program and what lies around it. The other lookups start from the link in
 * /proc/self/exe, read afresh on each call, and the program counts as running from an application
 * folder only if its own desktop entry is beside it. The install source, identifier and notices
 * follow from that directory or the executable's path, and a failed lookup ends as an empty result
 * or false.
 */
#include "install/bundle.h"

#include "base/native_build.h"

namespace vireko {
namespace fs = std::filesystem;

namespace {

// The program's own desktop entry, the one that makes a folder its
// application folder.
std::string ownDesktopEntry() {
  return std::string(NativeBuild::bundleIdentifier) + std::string(desktopEntrySuffix);
}

}  // namespace

std::optional<fs::path> ownExecutable() noexcept {
  std::error_code error;
  fs::path self = fs::read_symlink("/proc/self/exe", error);
  if (error || self.empty()) return std::nullopt;
  return self;
}

std::optional<fs::path> mainBundleDirectory() noexcept {
  try {
    const auto self = ownExecutable();
    if (!self) return std::nullopt;
    fs::path directory = self->parent_path();
    std::error_code error;
    // The error overload turns an unreadable or missing entry into false. A symbolic link to a
    // regular file passes, since the check follows links.
    if (!fs::is_regular_file(directory / ownDesktopEntry(), error)) return std::nullopt;
    return directory;
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<fs::path> installSource() noexcept {
  try {
    if (const auto bundle = mainBundleDirectory()) {
      const fs::path resource = *bundle / hostResourceName;
      std::error_code error;
      // Inside an application folder there is no fall-back to the running program: a missing host
      // resource yields nothing.
      if (!fs::is_regular_file(resource, error)) return std::nullopt;
      return resource;
    }
    return ownExecutable();
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<std::string> mainBundleIdentifier() noexcept {
  if (!mainBundleDirectory()) return std::nullopt;
  return std::string(NativeBuild::bundleIdentifier);
}

bool runsFromSystemInstallation() noexcept {
  const auto self = ownExecutable();
  // Compares path text, so a copy of the same program elsewhere does not match.
  return self && *self == systemProgramPath;
}

std::optional<fs::path> noticesFile() noexcept {
  try {
    const auto self = ownExecutable();
    if (!self) return std::nullopt;
    std::error_code error;
    const fs::path beside = self->parent_path() / noticesFileName;
    if (fs::is_regular_file(beside, error)) return beside;
    if (*self == systemProgramPath && fs::is_regular_file(systemNoticesPath, error)) {
      return fs::path(systemNoticesPath);
    }
    return std::nullopt;
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace vireko
