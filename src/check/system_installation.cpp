/*
 * Judges the machine-wide installation below a given root and appends one finding for each aspect
 * it looks at. A missing program ends the check at once with no findings. Otherwise the file's
 * type, owner and mode come first, then the version it reports, then its extension list, and that
 * list is what each browser's manifest is compared with. No problem found along the way stops the
 * later steps.
 */
#include "check/system_installation.h"

#include <sys/stat.h>

#include <optional>
#include <set>
#include <string_view>

#include "base/native_build.h"
#include "base/origins.h"
#include "check/browser_policies.h"
#include "check/installed_files.h"
#include "install/bundle.h"
#include "install/install_paths.h"

namespace vireko::NativeHost {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view repair =
    " Ask your administrator to reinstall the vireko-secure-storage package.";
constexpr std::string_view rewriteManifests =
    " Ask your administrator to run /usr/lib/vireko-secure-storage/update-manifests.";

}  // namespace

SystemInstallation checkSystemInstallation(const fs::path& root, std::vector<Finding>& findings) {
  SystemInstallation system;
  const fs::path name(systemProgramPath);
  // The leading slash has to go: joining an absolute path with / would discard root, and a test
  // would look at the real machine. Findings quote name, the path without root.
  const fs::path program = root / name.relative_path();
  struct stat info {};
  // lstat does not follow a symbolic link, so a link standing here is reported as not a regular
  // file.
  if (::lstat(program.c_str(), &info) != 0) return system;
  system.present = true;
  // Drops the file type bits but keeps set-id and sticky: 0100755 becomes 0755.
  const unsigned mode = info.st_mode & 07777;
  if (!S_ISREG(info.st_mode) || info.st_uid != 0 || (mode & (S_IWGRP | S_IWOTH)) != 0 ||
      (mode & S_IXOTH) == 0) {
    // Anyone but root who can change it could make every user's browser
    // start a program of theirs.
    findings.push_back(problem("The system installation's program " + quoted(name) +
                                   (S_ISREG(info.st_mode)
                                        ? " has owner " + std::to_string(info.st_uid) +
                                              " and mode " + octalMode(mode) +
                                              ", not root and 0755."
                                        : " is not a regular file.") +
                                   std::string(repair),
                               false));
  } else {
    findings.push_back(ok("The system installation is at " + quoted(name) +
                          " (owner root, mode " + octalMode(mode) + ")."));
  }

  const std::string ours(NativeBuild::version);
  const auto theirs = reportedVersion(program);
  if (!theirs) {
    findings.push_back(problem("Could not tell the system installation's version.", false));
  } else if (*theirs != ours) {
    findings.push_back(problem("The system installation is version " + *theirs +
                                   ", this program is version " + ours + ".",
                               false));
  } else {
    findings.push_back(ok("The system installation is version " + ours + ", as this program is."));
  }

  const fs::path originsFile = program.parent_path() / allowedOriginsFileName;
  const auto allowed = readAllowedOrigins(originsFile);
  // A list that could not be read and an empty one give the same finding. The manifests are still
  // checked afterwards; without a list, checkManifest skips comparing the origins.
  if (!allowed || allowed->empty()) {
    findings.push_back(problem("The system installation's allowed-extensions file " +
                                   quoted(name.parent_path() / allowedOriginsFileName) +
                                   " lists no extension or is not a valid list." +
                                   std::string(repair),
                               false));
  }
  for (const ManagedBrowser& browser : managedBrowsers) {
    if (browser.systemHosts.empty()) continue;
    const fs::path manifest = root / browser.systemHosts / hostManifestName;
    std::error_code error;
    // A browser without a system manifest is passed over here, since checkManifest would report
    // its absence as a problem.
    if (!fs::exists(manifest, error)) continue;
    // Gets name rather than program, because a manifest holds the path as it is without root.
    Finding finding = checkManifest(std::string(browser.name) + " for every user", manifest, name,
                                    allowed, rewriteManifests);
    finding.blocking = false;
    // An ok finding is not enough: checkManifest also returns one when there was no list to
    // compare with. This must read finding before it is moved from.
    if (finding.ok && allowed && !allowed->empty()) system.browsers.emplace_back(browser.name);
    findings.push_back(std::move(finding));
  }
  return system;
}

}  // namespace vireko::NativeHost
