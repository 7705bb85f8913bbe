// The --check report.
//
// Output rules: every finding is one line on standard output, "ok: " or
// "problem: " and a fixed sentence that names paths, browsers, counts and
// versions, never a key, a secret or anything stored in a vault; then one
// "summary: " line. Nothing here writes a file, starts a keyring or shows
// a prompt.
#include "check/diagnostics.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <set>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/bounded_json.h"
#include "base/io.h"
#include "base/native_build.h"
#include "base/origins.h"
#include "check/browser_policies.h"
#include "check/installed_files.h"
#include "check/system_installation.h"
#include "install/bundle.h"
#include "install/install_paths.h"
#include "storage/keyring_status.h"
#include "storage/vault_store.h"

extern char** environ;

namespace vireko::NativeHost {
namespace {

namespace fs = std::filesystem;

// Begins with a space because it is appended directly after the full stop of a finding.
constexpr std::string_view reinstall = " Run VirekoSecureStorage --install.";

// Reports on the file itself first and on its version second. A missing or irregular file ends the
// check early, so the version is looked at only for a regular file.
void checkInstalledProgram(const InstallPaths& paths, std::vector<Finding>& findings) {
  const fs::path& program = paths.installedExecutable;
  struct stat info {};
  // lstat does not follow a symbolic link, so a link at this path is reported below as not being a
  // regular file, whatever it points to.
  if (::lstat(program.c_str(), &info) != 0) {
    findings.push_back(problem("The host is not installed (no " + quoted(program) + ")." +
                               std::string(reinstall)));
    return;
  }
  if (!S_ISREG(info.st_mode)) {
    findings.push_back(problem("The installed program " + quoted(program) +
                               " is not a regular file. Remove it, then run VirekoSecureStorage "
                               "--install."));
    return;
  }
  // Drops the file type and keeps the permission bits with setuid, setgid and sticky: 0100755
  // becomes 0755. A set setuid bit therefore also counts as a wrong mode.
  const unsigned mode = info.st_mode & 07777;
  // Worked through: 0755 is reported but does not block, because the owner can read and execute;
  // 0600 lacks the execute bit and 0300 the read bit, so both block.
  if (mode != S_IRWXU) {
    // Only a program its owner cannot run keeps the browser from starting
    // it; any other mode is still not what the installer leaves.
    findings.push_back(problem("The installed program " + quoted(program) + " has mode " +
                                   octalMode(mode) +
                                   ", not 0700." + std::string(reinstall),
                               (mode & S_IXUSR) == 0 || (mode & S_IRUSR) == 0));
  } else {
    findings.push_back(ok("The host is installed at " + quoted(program) + " (mode 0700)."));
  }

  const std::string ours(NativeBuild::version);
  const auto source = installSource();
  std::optional<std::string> theirs;
  // Identical content means the same version, so the installed program is asked for its version
  // only when the contents differ or this program's own source is not known.
  if (source && sameContent(*source, program)) {
    theirs = ours;
  } else {
    theirs = reportedVersion(program);
  }
  // The version findings pass false: an unknown or different version is reported without making
  // the diagnosis unusable.
  if (!theirs) {
    findings.push_back(
        problem("Could not tell the installed program's version. To replace it with this one, run "
                "this program with --install.",
                false));
  } else if (*theirs != ours) {
    // Versions are compared for equality only, so an older and a newer installed program get the
    // same advice.
    findings.push_back(problem("The installed program is version " + *theirs +
                                   ", this program is version " + ours +
                                   ". To replace it, run this program with --install.",
                               false));
  } else {
    findings.push_back(ok("The installed program is version " + ours + ", as this program is."));
  }
}

// The allowed origins, when the file gives a usable list.
std::optional<std::vector<std::string>> checkAllowedOrigins(const InstallPaths& paths,
                                                            std::vector<Finding>& findings) {
  const fs::path& file = paths.allowedOrigins;
  std::error_code error;
  // The overload with an error code does not throw. A path that cannot be examined counts as a
  // missing file.
  if (!fs::exists(file, error)) {
    findings.push_back(
        problem("No allowed-extensions file (" + quoted(file) + ")." + std::string(reinstall)));
    return std::nullopt;
  }
  const auto text = readWholeFile(file, maximumAllowedOriginsSize);
  if (!text) {
    findings.push_back(problem("The allowed-extensions file " + quoted(file) +
                               " cannot be read. Delete it, then run VirekoSecureStorage "
                               "--install."));
    return std::nullopt;
  }
  auto origins = parseAllowedOrigins(*text);
  if (!origins) {
    findings.push_back(problem("The allowed-extensions file " + quoted(file) +
                               " is not a valid list of extension origins. Delete it, then run "
                               "VirekoSecureStorage --install."));
    return std::nullopt;
  }
  // An empty list is reported but still returned as a list, not as nothing. Later checks can then
  // tell "the file lists none" from "there is no usable file".
  if (origins->empty()) {
    findings.push_back(
        problem("The allowed-extensions file lists no extension." + std::string(reinstall)));
    return origins;
  }
  // The set drops repeated entries: a file that names two extensions, one of them twice, counts
  // two.
  findings.push_back(ok(
      "The allowed-extensions file lists " +
      plural(std::set(origins->begin(), origins->end()).size(), "extension", "extensions") + "."));
  return origins;
}

// The browsers whose configuration folder exists, each with its manifest.
// Returns the names of the browsers whose manifest is in order.
std::vector<std::string> checkBrowsers(const InstallPaths& paths,
                                       const std::optional<std::vector<std::string>>& allowed,
                                       std::vector<Finding>& findings) {
  std::vector<std::string> usable;
  // Kept apart from `usable`: a browser whose manifest is wrong leaves `usable` empty but has its
  // own finding, and the closing problem below is meant only for a user with no browser folder.
  bool anyBrowser = false;
  for (const auto& browser : browserDirectories) {
    std::error_code error;
    if (!fs::is_directory(browserConfigDirectory(paths, browser), error)) continue;
    anyBrowser = true;
    const std::string name(browser.name);
    // Each browser with a configuration folder gives exactly one finding, and only an ok one puts
    // its name on the returned list.
    Finding finding = checkManifest(name, hostsDirectory(paths, browser) / hostManifestName,
                                    paths.installedExecutable, allowed, reinstall);
    if (finding.ok) usable.push_back(name);
    findings.push_back(std::move(finding));
  }
  if (!anyBrowser) {
    // Names each browser that was looked for, so the user can see whether theirs is among them.
    std::string names;
    for (const auto& browser : browserDirectories) {
      if (!names.empty()) names += ", ";
      names += browser.name;
    }
    findings.push_back(problem("No browser configuration folder under " +
                               quoted(paths.configDirectory) + " (" + names +
                               "). Start the browser once, then run VirekoSecureStorage "
                               "--install."));
  }
  return usable;
}

// A browser installed as Flatpak runs a copy of the host inside its own
// folder: the copy must be there, be the installed program's twin, list the
// same extensions, and be named by the browser's own manifest. Returns
// whether it is in order.
bool checkFlatpakBrowser(const InstallPaths& paths, const BrowserDirectory& browser,
                         const std::optional<std::vector<std::string>>& allowed,
                         std::vector<Finding>& findings) {
  const std::string name =
      std::string(browser.name) + " installed as Flatpak (" + std::string(browser.flatpak) + ")";
  const fs::path directory = flatpakInstallDirectory(paths, browser);
  const fs::path copy = directory / installedExecutableName;
  std::error_code error;
  // The checks run from the copy's presence through its content and its extension list to the
  // manifest. The first failure returns, so a browser gets one finding here and later steps can
  // rely on the earlier ones.
  if (!fs::is_regular_file(copy, error)) {
    findings.push_back(problem(name + ": its sandbox cannot start the host outside it, and no copy "
                                      "is installed in its own folder " +
                                   quoted(flatpakAppDirectory(paths, browser)) +
                                   ". Run VirekoSecureStorage --install to install for it too.",
                               false));
    return false;
  }
  if (!sameContent(copy, paths.installedExecutable)) {
    findings.push_back(problem(name + ": the copy " + quoted(copy) +
                                   " is not the same as the installed program." +
                                   std::string(reinstall),
                               false));
    return false;
  }
  const auto origins = readAllowedOrigins(directory / allowedOriginsFileName);
  // Compared as sets, so order and repetition do not matter: a, b, a equals b, a. Without a usable
  // list for the installed program there is nothing to compare with, and the copy is reported as
  // out of order.
  if (!origins || !allowed ||
      std::set(origins->begin(), origins->end()) != std::set(allowed->begin(), allowed->end())) {
    findings.push_back(problem(name + ": the copy's allowed-extensions file does not list the "
                                      "same extensions as the installed program's." +
                                   std::string(reinstall),
                               false));
    return false;
  }
  Finding finding =
      checkManifest(name, flatpakHostsDirectory(paths, browser) / hostManifestName, copy, allowed,
                    reinstall);
  // The other problems in this function pass false as well. Clearing the flag gives the manifest's
  // finding the same weight, so a broken Flatpak copy does not make the whole diagnosis unusable.
  finding.blocking = false;
  const bool usable = finding.ok;
  findings.push_back(std::move(finding));
  return usable;
}

// Browsers in a sandbox: each Flatpak one with the copy it runs, and the
// Snap ones, which cannot start a host at all. Adds the names of those
// that can use the host to `usable`.
void checkSandboxedBrowsers(const InstallPaths& paths,
                            const std::optional<std::vector<std::string>>& allowed,
                            std::vector<std::string>& usable, std::vector<Finding>& findings) {
  // Starts with a comma because it continues the sentence after the quoted Snap folder.
  const std::string consequence =
      ", where the installer writes nothing, and its sandbox does not start the host: the "
      "extension cannot use the host in it. Use the browser from your distribution's or its "
      "maker's package instead.";
  for (const auto& browser : browserDirectories) {
    std::error_code error;
    // The order of the tests matters: checkFlatpakBrowser adds a finding whenever it runs, so it
    // must run only for a browser that has a Flatpak name and whose folder exists.
    if (!browser.flatpak.empty() && fs::is_directory(flatpakAppDirectory(paths, browser), error) &&
        checkFlatpakBrowser(paths, browser, allowed, findings)) {
      // The suffix keeps this entry apart from the same browser installed as a package, so both
      // can be listed, and a policy that removes "Chrome" does not remove "Chrome (Flatpak)".
      usable.push_back(std::string(browser.name) + " (Flatpak)");
    }
    // Not an alternative to the branch above: a browser can be installed both ways and then gets a
    // finding for each.
    if (!browser.snap.empty()) {
      const fs::path folder = paths.home / "snap" / browser.snap;
      if (fs::is_directory(folder, error)) {
        findings.push_back(problem(std::string(browser.name) + " installed as Snap (" +
                                       std::string(browser.snap) + ") reads its own folder " +
                                       quoted(folder) + consequence,
                                   false));
      }
    }
  }
}

// KWallet's daemon: ksecretd from KDE Frameworks 6.14 on, kwalletd5 or
// kwalletd6 before.
bool isKWallet(const std::string& provider) {
  return provider.starts_with("kwalletd") || provider.starts_with("ksecretd");
}

// What to do about a locked default collection, in the words of the program
// that provides it (its executable's name, as probed).
std::string lockedAdvice(const std::string& provider) {
  if (provider.starts_with("keepassxc")) {
    return "The KeePassXC database that serves the Secret Service is locked. Unlock it in "
           "KeePassXC, then retry in the extension.";
  }
  if (isKWallet(provider)) {
    return "The KWallet wallet that serves the Secret Service is closed. Open it in KDE Wallet "
           "Manager (or log in to Plasma again), then retry in the extension.";
  }
  // Also the answer when the provider's name is empty or unknown.
  return "The default keyring is locked. Unlock it in your keyring manager (on GNOME: Passwords "
         "and Keys), or log in again, then retry in the extension.";
}

// Turns one probe of the keyring into findings. The first switch handles the stages at which there
// is no service to name; then the provider is reported, and the second switch handles what went
// wrong with that service. Each problem returns, so the findings end at the first obstacle.
void checkKeyring(std::vector<Finding>& findings) {
  const KeyringStatus status = probeKeyring(liveService);
  using Stage = KeyringStatus::Stage;
  switch (status.stage) {
    case Stage::noLibrary:
      findings.push_back(problem(
          "GLib's GIO library cannot be loaded, so the keyring cannot be reached. Install your "
          "distribution's GLib package."));
      return;
    case Stage::noBus:
      findings.push_back(
          problem("There is no D-Bus session bus, so the keyring cannot be reached. Run this in "
                  "your desktop session."));
      return;
    case Stage::notRunning:
      findings.push_back(
          problem("No Secret Service is running (nothing owns org.freedesktop.secrets). Start your "
                  "desktop's keyring: GNOME Keyring, KWallet, or KeePassXC with its Secret Service "
                  "integration enabled."));
      return;
    default:
      break;
  }
  std::string provider = status.provider.empty() ? "a program" : status.provider;
  if (status.providerProcess > 0) {
    provider += " (process " + std::to_string(status.providerProcess) + ")";
  }
  findings.push_back(ok("The Secret Service is provided by " + provider + "."));
  switch (status.stage) {
    case Stage::failed:
      // status.failure is placed after "did not answer when", so it has to be a clause that
      // completes that sentence.
      findings.push_back(problem("The Secret Service did not answer when " + status.failure +
                                 ". Restart it, or log out and in again."));
      return;
    case Stage::noDefaultCollection:
      findings.push_back(problem(
          isKWallet(status.provider)
              ? "KWallet has no wallet yet. Create one in KDE Wallet Manager, then retry in the "
                "extension."
              : "The Secret Service has no default keyring. Create one in your keyring manager "
                "(on GNOME: Passwords and Keys) and make it the default."));
      return;
    default:
      break;
  }
  // Returns before the vaults are counted: the number is reported only for an unlocked keyring.
  if (status.locked) {
    findings.push_back(problem(lockedAdvice(status.provider)));
    return;
  }
  findings.push_back(ok("The default keyring is present and unlocked."));
  const std::string vaults = "The keyring holds " +
                             plural(status.vaults, "saved vault", "saved vaults") +
                             " of Vireko Secure Storage";
  findings.push_back(ok(vaults + "."));
}

}  // namespace

// One failed finding that is blocking is enough for false. The browser list plays no part, and
// without findings the answer is true.
bool Diagnosis::usable() const noexcept {
  return std::none_of(findings.begin(), findings.end(),
                      [](const Finding& f) { return !f.ok && f.blocking; });
}

// The order is part of the logic. The system installation comes first because it decides whether
// the user needs one of their own; the policies come after the browser lists are joined because
// they take names out. The keyring check depends on neither and runs in any case.
Diagnosis diagnose() {
  Diagnosis diagnosis;
  auto& findings = diagnosis.findings;
  std::optional<InstallPaths> paths;
  try {
    // When this throws, `paths` stays empty: the user's installation, the browsers and the
    // policies are skipped, while the system installation and the keyring are still reported.
    paths = installPaths(std::nullopt);
  } catch (const fs::filesystem_error&) {
    findings.push_back(problem("No home directory could be found for this user."));
  }
  const SystemInstallation system = checkSystemInstallation("/", findings);
  if (paths) {
    // With a system installation, having none of one's own is in order.
    std::error_code error;
    // An installation of the user's own is examined whenever its folder exists, even beside a
    // system one. It may be absent without complaint only if a system installation is present and
    // serves some browser.
    if (!system.present || fs::exists(paths->installDirectory, error)) {
      checkInstalledProgram(*paths, findings);
      const auto allowed = checkAllowedOrigins(*paths, findings);
      diagnosis.browsers = checkBrowsers(*paths, allowed, findings);
      checkSandboxedBrowsers(*paths, allowed, diagnosis.browsers, findings);
    } else if (system.browsers.empty()) {
      std::string text = "You have no installation of your own, and the system installation "
                         "serves no browser.";
      text += reinstall;
      findings.push_back(problem(std::move(text)));
    } else {
      findings.push_back(
          ok("You have no installation of your own: the system installation serves you."));
      // There is no extension list of the user's own to hand over, so nothing is passed, and a
      // Flatpak copy cannot pass the comparison of lists.
      checkSandboxedBrowsers(*paths, std::nullopt, diagnosis.browsers, findings);
    }
    // A browser reads the user's manifest first; the system one serves
    // where there is none, or where the policies allow no other.
    for (const std::string& browser : system.browsers) {
      // A browser served by both installations is listed once.
      if (std::find(diagnosis.browsers.begin(), diagnosis.browsers.end(), browser) ==
          diagnosis.browsers.end()) {
        diagnosis.browsers.push_back(browser);
      }
    }
    // Must follow the loop above: a browser added from the system installation after this call
    // would stay listed even if a policy blocks the host.
    checkBrowserPolicies("/", *paths, diagnosis.browsers, findings);
  }
  checkKeyring(findings);
  return diagnosis;
}

std::string checkReport(const Diagnosis& diagnosis) {
  std::string report;
  std::size_t blocking = 0, others = 0;
  for (const auto& finding : diagnosis.findings) {
    report += (finding.ok ? "ok: " : "problem: ") + finding.text + "\n";
    // The inner conditional selects which of the two counters is incremented; ok findings count in
    // neither.
    if (!finding.ok) ++(finding.blocking ? blocking : others);
  }
  // Any blocking problem replaces the whole summary: neither the usable browsers nor the lesser
  // problems are mentioned. The condition matches Diagnosis::usable, so the summary and the exit
  // status of `check` agree.
  if (blocking > 0) {
    return report + "summary: " + plural(blocking, "problem keeps", "problems keep") +
           " the extension from using the installed host; fix " + (blocking == 1 ? "it" : "them") +
           " as said above.\n";
  }
  std::string browsers;
  for (const auto& name : diagnosis.browsers) {
    if (!browsers.empty()) browsers += ", ";
    browsers += name;
  }
  report += "summary: the extension can use the installed host in " + browsers + ".";
  // With lesser problems only, a second sentence is added to the same summary line, which keeps
  // the report at one line for each finding plus one.
  if (others > 0) {
    // Appended piece by piece: GCC 12 takes " " + a string for an
    // overlapping copy (-Wrestrict).
    report += ' ';
    report += plural(others, "problem above does", "problems above do");
    report += " not stop it.";
  }
  return report + "\n";
}

int check(int output) {
  const Diagnosis diagnosis = diagnose();
  (void)writeAll(output, checkReport(diagnosis));
  // The status reflects the diagnosis alone: 0 without a blocking problem, 1 otherwise. The result
  // of writing the report is dropped and does not change it.
  return diagnosis.usable() ? 0 : 1;
}

}  // namespace vireko::NativeHost
