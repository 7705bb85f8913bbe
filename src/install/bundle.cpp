#include "install/bundle.h"

#include <set>

#include "base/native_build.h"

namespace vireko {
namespace fs = std::filesystem;

namespace {

std::set<std::string> desktopEntries(const fs::path& directory) {
  std::set<std::string> identifiers;
  std::error_code error;
  for (fs::directory_iterator it(directory, error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (name.size() > desktopEntrySuffix.size() && name.ends_with(desktopEntrySuffix) &&
        it->is_regular_file(error)) {
      identifiers.insert(name.substr(0, name.size() - desktopEntrySuffix.size()));
    }
  }
  return identifiers;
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
    if (desktopEntries(directory).empty()) return std::nullopt;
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
      if (!fs::is_regular_file(resource, error)) return std::nullopt;
      return resource;
    }
    return ownExecutable();
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<std::string> mainBundleIdentifier() noexcept {
  try {
    const auto directory = mainBundleDirectory();
    if (!directory) return std::nullopt;
    const auto identifiers = desktopEntries(*directory);
    if (identifiers.empty()) return std::nullopt;
    const std::string ours(NativeBuild::bundleIdentifier);
    return identifiers.contains(ours) ? ours : *identifiers.begin();
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace vireko
