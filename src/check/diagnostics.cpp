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
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <set>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/bounded_json.h"
#include "base/io.h"
#include "base/native_build.h"
#include "base/origins.h"
#include "install/bundle.h"
#include "install/install_paths.h"
#include "storage/keyring_status.h"
#include "storage/vault_store.h"

extern char** environ;

namespace vireko::NativeHost {
namespace {

namespace fs = std::filesystem;

// Manifests and the allowed-extensions file are a few hundred bytes.
constexpr std::uintmax_t maximumManifestSize = 1 << 20;

constexpr std::string_view reinstall = " Run VirekoSecureStorage --install.";

Finding ok(std::string text) { return {.ok = true, .blocking = false, .text = std::move(text)}; }
Finding problem(std::string text, bool blocking = true) {
  return {.ok = false, .blocking = blocking, .text = std::move(text)};
}

std::string quoted(const fs::path& path) {
  std::string text(1, '"');
  text += path.string();
  text += '"';
  return text;
}

std::string plural(std::size_t count, std::string_view one, std::string_view many) {
  return std::to_string(count) + " " + std::string(count == 1 ? one : many);
}

bool sameContent(const fs::path& a, const fs::path& b) {
  const auto first = readWholeFile(a, std::uintmax_t(1) << 30);
  if (!first) return false;
  const auto second = readWholeFile(b, std::uintmax_t(1) << 30);
  return second && *first == *second;
}

// What the program at `program` prints for --version, or nothing when it
// does not answer as this program does within a few seconds. It runs with
// no input and its standard error discarded; --version changes nothing.
std::optional<std::string> reportedVersion(const fs::path& program) {
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  const std::string path = program.string();
  char flag[] = "--version";
  char* argv[] = {const_cast<char*>(path.c_str()), flag, nullptr};
  pid_t child = -1;
  const int spawned = posix_spawn(&child, path.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (spawned != 0) {
    ::close(out[0]);
    return std::nullopt;
  }

  std::string text;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  bool timedOut = false;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timedOut = true;
      break;
    }
    pollfd entry{.fd = out[0], .events = POLLIN, .revents = 0};
    if (::poll(&entry, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) break;
    char buffer[256];
    const ssize_t got = ::read(out[0], buffer, sizeof buffer);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got <= 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
    if (text.size() > 256) break;
  }
  ::close(out[0]);
  if (timedOut) ::kill(child, SIGKILL);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  constexpr std::string_view prefix = "VirekoSecureStorage ";
  if (timedOut || !WIFEXITED(status) || WEXITSTATUS(status) != 0 || !text.starts_with(prefix) ||
      !text.ends_with('\n') || text.size() > 100) {
    return std::nullopt;
  }
  return text.substr(prefix.size(), text.size() - prefix.size() - 1);
}

void checkInstalledProgram(const InstallPaths& paths, std::vector<Finding>& findings) {
  const fs::path& program = paths.installedExecutable;
  struct stat info {};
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
  const unsigned mode = info.st_mode & 07777;
  char octal[8];
  std::snprintf(octal, sizeof octal, "%04o", mode);
  if (mode != S_IRWXU) {
    // Only a program its owner cannot run keeps the browser from starting
    // it; any other mode is still not what the installer leaves.
    findings.push_back(problem("The installed program " + quoted(program) + " has mode " + octal +
                                   ", not 0700." + std::string(reinstall),
                               (mode & S_IXUSR) == 0 || (mode & S_IRUSR) == 0));
  } else {
    findings.push_back(ok("The host is installed at " + quoted(program) + " (mode 0700)."));
  }

  const std::string ours(NativeBuild::version);
  const auto source = installSource();
  std::optional<std::string> theirs;
  if (source && sameContent(*source, program)) {
    theirs = ours;
  } else {
    theirs = reportedVersion(program);
  }
  if (!theirs) {
    findings.push_back(
        problem("Could not tell the installed program's version. To replace it with this one, run "
                "this program with --install.",
                false));
  } else if (*theirs != ours) {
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
  if (origins->empty()) {
    findings.push_back(
        problem("The allowed-extensions file lists no extension." + std::string(reinstall)));
    return origins;
  }
  findings.push_back(ok(
      "The allowed-extensions file lists " +
      plural(std::set(origins->begin(), origins->end()).size(), "extension", "extensions") + "."));
  return origins;
}

Finding checkManifest(const std::string& name, const fs::path& manifestPath,
                      const InstallPaths& paths,
                      const std::optional<std::vector<std::string>>& allowed) {
  std::error_code error;
  if (!fs::exists(manifestPath, error)) {
    return problem(name + ": no host manifest at " + quoted(manifestPath) + "." +
                   std::string(reinstall));
  }
  const auto text = readWholeFile(manifestPath, maximumManifestSize);
  nlohmann::json manifest;
  try {
    if (text) manifest = parseJson(*text);
  } catch (const nlohmann::json::parse_error&) {
  }
  const auto member = [&](const char* key) -> const nlohmann::json* {
    auto it = manifest.is_object() ? manifest.find(key) : manifest.end();
    return manifest.is_object() && it != manifest.end() ? &*it : nullptr;
  };
  const auto* manifestName = member("name");
  const auto* path = member("path");
  const auto* type = member("type");
  const auto* origins = member("allowed_origins");
  if (manifestName == nullptr || *manifestName != NativeBuild::bundleIdentifier ||
      path == nullptr || !path->is_string() || type == nullptr || *type != "stdio" ||
      origins == nullptr || !origins->is_array()) {
    return problem(name + ": the host manifest " + quoted(manifestPath) + " is not valid." +
                   std::string(reinstall));
  }
  const fs::path target(path->get<std::string>());
  if (target != paths.installedExecutable) {
    return problem(name + ": the host manifest points at " + quoted(target) +
                   ", not at the installed program " + quoted(paths.installedExecutable) + "." +
                   std::string(reinstall));
  }
  std::set<std::string> listed;
  for (const auto& origin : *origins) {
    if (origin.is_string()) listed.insert(origin.get<std::string>());
  }
  if (allowed && listed != std::set<std::string>(allowed->begin(), allowed->end())) {
    return problem(name +
                   ": the host manifest lists other extensions than the "
                   "allowed-extensions file." +
                   std::string(reinstall));
  }
  return ok(name + ": the host manifest points at the installed program and lists " +
            (allowed ? "the same " + plural(listed.size(), "extension.", "extensions.")
                     : plural(listed.size(), "extension.", "extensions.")));
}

// The browsers whose configuration folder exists, each with its manifest.
// Returns the names of the browsers whose manifest is in order.
std::vector<std::string> checkBrowsers(const InstallPaths& paths,
                                       const std::optional<std::vector<std::string>>& allowed,
                                       std::vector<Finding>& findings) {
  std::vector<std::string> usable;
  bool anyBrowser = false;
  for (const auto& browser : browserDirectories) {
    std::error_code error;
    if (!fs::is_directory(browserConfigDirectory(paths, browser), error)) continue;
    anyBrowser = true;
    const std::string name(browser.name);
    Finding finding =
        checkManifest(name, hostsDirectory(paths, browser) / hostManifestName, paths, allowed);
    if (finding.ok) usable.push_back(name);
    findings.push_back(std::move(finding));
  }
  if (!anyBrowser) {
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

void checkSandboxedBrowsers(const InstallPaths& paths, std::vector<Finding>& findings) {
  const std::string consequence =
      ", where the installer writes nothing, and its sandbox does not start the host: the "
      "extension cannot use the host in it. Use the browser from your distribution's or its "
      "maker's package instead.";
  for (const auto& browser : browserDirectories) {
    std::error_code error;
    if (!browser.flatpak.empty()) {
      const fs::path folder = paths.home / ".var/app" / browser.flatpak;
      if (fs::is_directory(folder, error)) {
        findings.push_back(problem(std::string(browser.name) + " installed as Flatpak (" +
                                       std::string(browser.flatpak) + ") reads its own folder " +
                                       quoted(folder / "config") + consequence,
                                   false));
      }
    }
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

// What to do about a locked default collection, in the words of the program
// that provides it (its executable's name, as probed).
std::string lockedAdvice(const std::string& provider) {
  if (provider.starts_with("keepassxc")) {
    return "The KeePassXC database that serves the Secret Service is locked. Unlock it in "
           "KeePassXC, then retry in the extension.";
  }
  return "The default keyring is locked. Unlock it in your keyring manager (on GNOME: Passwords "
         "and Keys), or log in again, then retry in the extension.";
}

void checkKeyring(std::vector<Finding>& findings) {
  const KeyringStatus status = probeKeyring(liveService);
  using Stage = KeyringStatus::Stage;
  switch (status.stage) {
    case Stage::noLibrary:
      findings.push_back(problem(
          "The libsecret library cannot be loaded, so the keyring cannot be reached. Install your "
          "distribution's libsecret package."));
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
      findings.push_back(problem("The Secret Service did not answer when " + status.failure +
                                 ". Restart it, or log out and in again."));
      return;
    case Stage::noDefaultCollection:
      findings.push_back(problem(
          "The Secret Service has no default keyring. Create one in your keyring manager (on "
          "GNOME: Passwords and Keys) and make it the default."));
      return;
    default:
      break;
  }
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

bool Diagnosis::usable() const noexcept {
  return std::none_of(findings.begin(), findings.end(),
                      [](const Finding& f) { return !f.ok && f.blocking; });
}

Diagnosis diagnose() {
  Diagnosis diagnosis;
  auto& findings = diagnosis.findings;
  std::optional<InstallPaths> paths;
  try {
    paths = installPaths(std::nullopt);
  } catch (const fs::filesystem_error&) {
    findings.push_back(problem("No home directory could be found for this user."));
  }
  if (paths) {
    checkInstalledProgram(*paths, findings);
    const auto allowed = checkAllowedOrigins(*paths, findings);
    diagnosis.browsers = checkBrowsers(*paths, allowed, findings);
    checkSandboxedBrowsers(*paths, findings);
  }
  checkKeyring(findings);
  return diagnosis;
}

std::string checkReport(const Diagnosis& diagnosis) {
  std::string report;
  std::size_t blocking = 0, others = 0;
  for (const auto& finding : diagnosis.findings) {
    report += (finding.ok ? "ok: " : "problem: ") + finding.text + "\n";
    if (!finding.ok) ++(finding.blocking ? blocking : others);
  }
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
  if (others > 0) {
    report += " " + plural(others, "problem above does", "problems above do") + " not stop it.";
  }
  return report + "\n";
}

int check(int output) {
  const Diagnosis diagnosis = diagnose();
  (void)writeAll(output, checkReport(diagnosis));
  return diagnosis.usable() ? 0 : 1;
}

}  // namespace vireko::NativeHost
