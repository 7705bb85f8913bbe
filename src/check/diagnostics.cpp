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
#include <cstdio>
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

// An open descriptor, closed at the end of its scope.
class Descriptor {
 public:
  explicit Descriptor(int fd) noexcept : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const noexcept { return fd_; }

 private:
  int fd_;
};

// Opened without waiting (a FIFO swapped in would block an ordinary open);
// -1 unless it is a regular file.
int openRegularFile(const fs::path& path, struct stat& info) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return -1;
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Reads until `buffer` is full or the file ends; the count read, or -1.
ssize_t readFully(int fd, char* buffer, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::read(fd, buffer + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return static_cast<ssize_t>(done);
}

// Whether both are regular files with the same bytes. Compared a block at
// a time: whatever stands at the installed path, of whatever size, costs
// two buffers.
bool sameContent(const fs::path& a, const fs::path& b) {
  struct stat firstInfo {};
  struct stat secondInfo {};
  const Descriptor first(openRegularFile(a, firstInfo));
  const Descriptor second(openRegularFile(b, secondInfo));
  if (first.get() < 0 || second.get() < 0 || firstInfo.st_size != secondInfo.st_size) return false;
  constexpr std::size_t blockSize = 1 << 16;
  std::vector<char> one(blockSize), other(blockSize);
  for (;;) {
    const ssize_t got = readFully(first.get(), one.data(), blockSize);
    if (got < 0 || readFully(second.get(), other.data(), blockSize) != got) return false;
    if (got == 0) return true;
    if (std::memcmp(one.data(), other.data(), static_cast<std::size_t>(got)) != 0) return false;
  }
}

// The installed program's time to answer --version. The whole report must
// come within 10 seconds whatever the program does, and the keyring's
// calls have deadlines of their own after it.
constexpr auto versionDeadline = std::chrono::seconds(4);
// How often a program that is still running is looked at between reads.
constexpr auto versionPollInterval = std::chrono::milliseconds(10);
// "VirekoSecureStorage " and a version: anything longer is not the answer.
constexpr std::size_t maximumVersionOutput = 100;

void pause(std::chrono::milliseconds length) {
  timespec time{0, static_cast<long>(length.count()) * 1000000L};
  while (::nanosleep(&time, &time) != 0 && errno == EINTR) {
  }
}

// Whether `child` has ended, without reaping it.
bool hasEnded(pid_t child) {
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
         info.si_pid == child;
}

enum class Output { pending, ended, tooLong };

// Reads what the pipe holds now, without waiting.
Output drain(int fd, std::string& text) {
  char buffer[256];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && errno == EAGAIN) return Output::pending;
    if (got <= 0) return Output::ended;
    text.append(buffer, static_cast<std::size_t>(got));
    if (text.size() > maximumVersionOutput) return Output::tooLong;
  }
}

// What the program at `program` prints for --version, or nothing when it
// does not answer as this program does before the deadline. It runs with
// no input, its standard error discarded, in a process group of its own:
// whatever it does (sleep, keep its output open, leave a child behind that
// holds it), it and everything it started are ended before this returns.
std::optional<std::string> reportedVersion(const fs::path& program) {
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
  const Descriptor reader(out[0]);
  // Reads never wait: poll does, and only until the deadline.
  if (::fcntl(out[0], F_SETFL, O_NONBLOCK) != 0) {
    ::close(out[1]);
    return std::nullopt;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attributes, 0);
  const std::string path = program.string();
  char flag[] = "--version";
  char* argv[] = {const_cast<char*>(path.c_str()), flag, nullptr};
  pid_t child = -1;
  const int spawned = posix_spawn(&child, path.c_str(), &actions, &attributes, argv, environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (spawned != 0) return std::nullopt;

  std::string text;
  Output output = Output::pending;
  const auto deadline = std::chrono::steady_clock::now() + versionDeadline;
  for (;;) {
    // Looked at before reading: all the program wrote before it ended is
    // in the pipe by then. Whatever a child it left behind writes later
    // is no part of its answer.
    const bool ended = hasEnded(child);
    if (output == Output::pending) output = drain(reader.get(), text);
    if (ended || output == Output::tooLong) break;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    const auto slice = std::min(left, std::chrono::milliseconds(versionPollInterval));
    if (output == Output::pending) {
      pollfd entry{.fd = reader.get(), .events = POLLIN, .revents = 0};
      (void)::poll(&entry, 1, static_cast<int>(slice.count()));
    } else {
      pause(slice);
    }
  }
  // The whole group, before the program is reaped: until then its process
  // id, which names the group, cannot pass to another process.
  ::kill(-child, SIGKILL);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  constexpr std::string_view prefix = "VirekoSecureStorage ";
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || !text.starts_with(prefix) ||
      !text.ends_with('\n') || text.size() > maximumVersionOutput) {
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

// The manifest at `manifestPath`, which should name `program` and list the
// origins `allowed` lists.
Finding checkManifest(const std::string& name, const fs::path& manifestPath,
                      const fs::path& program,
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
  if (target != program) {
    return problem(name + ": the host manifest points at " + quoted(target) +
                   ", not at the installed program " + quoted(program) + "." +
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
    Finding finding = checkManifest(name, hostsDirectory(paths, browser) / hostManifestName,
                                    paths.installedExecutable, allowed);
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
  if (!origins || !allowed ||
      std::set(origins->begin(), origins->end()) != std::set(allowed->begin(), allowed->end())) {
    findings.push_back(problem(name + ": the copy's allowed-extensions file does not list the "
                                      "same extensions as the installed program's." +
                                   std::string(reinstall),
                               false));
    return false;
  }
  Finding finding =
      checkManifest(name, flatpakHostsDirectory(paths, browser) / hostManifestName, copy, allowed);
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
  const std::string consequence =
      ", where the installer writes nothing, and its sandbox does not start the host: the "
      "extension cannot use the host in it. Use the browser from your distribution's or its "
      "maker's package instead.";
  for (const auto& browser : browserDirectories) {
    std::error_code error;
    if (!browser.flatpak.empty() && fs::is_directory(flatpakAppDirectory(paths, browser), error) &&
        checkFlatpakBrowser(paths, browser, allowed, findings)) {
      usable.push_back(std::string(browser.name) + " (Flatpak)");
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
  if (provider.starts_with("kwalletd")) {
    return "The KWallet wallet that serves the Secret Service is closed. Open it in KDE Wallet "
           "Manager (or log in to Plasma again), then retry in the extension.";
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
      findings.push_back(problem("The Secret Service did not answer when " + status.failure +
                                 ". Restart it, or log out and in again."));
      return;
    case Stage::noDefaultCollection:
      findings.push_back(problem(
          status.provider.starts_with("kwalletd")
              ? "KWallet has no wallet yet. Create one in KDE Wallet Manager, then retry in the "
                "extension."
              : "The Secret Service has no default keyring. Create one in your keyring manager "
                "(on GNOME: Passwords and Keys) and make it the default."));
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
    checkSandboxedBrowsers(*paths, allowed, diagnosis.browsers, findings);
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
