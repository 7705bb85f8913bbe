// The installation the Debian package makes for every user of a machine:
// the program in /usr/lib/vireko-secure-storage, the extensions it serves
// (allowed-origins.json beside it, a link to the package's configuration
// file) and a host manifest in the system folder of each browser that has
// one (browser_policies.h).
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "check/finding.h"

namespace vireko::NativeHost {

struct SystemInstallation {
  bool present = false;               // the program is there
  std::vector<std::string> browsers;  // those whose system manifest is in order
};

// Looks at the system installation under `root` ("/" but in tests), as the
// user's own is looked at: the program's owner, mode and version, its
// extensions, and each browser's system manifest. Adds nothing when there
// is no system installation.
SystemInstallation checkSystemInstallation(const std::filesystem::path& root,
                                           std::vector<Finding>& findings);

}  // namespace vireko::NativeHost
