// The launch-mode decision, and what each command-line mode prints.
//
// Output rules: messaging mode writes nothing but frames, and its refusals
// leave with status 1, silently unless standard input is a terminal (a
// person typed the command), where one line points at --help. The
// command-line modes print one fixed line (result on standard output,
// failure on standard error) and never show the underlying error; --check
// prints its report on standard output.
#include "app/launch.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <string_view>

#include "base/io.h"
#include "base/native_build.h"
#include "check/diagnostics.h"
#include "host/messaging.h"
#include "install/bundle.h"
#include "install/installer.h"
#include "install/installer_window.h"
#include "selftest/self_check.h"
#include "storage/keyring_status.h"

namespace vireko::NativeHost {
namespace {

// The result lines are best effort: a closed output changes nothing about
// what was done.
void writeText(int fd, std::string_view text) { (void)writeAll(fd, text); }

constexpr std::string_view usageText =
    "Usage:\n"
    "  VirekoSecureStorage                       open the installer window (from its folder)\n"
    "  VirekoSecureStorage --install [ID]        install for the extension ID\n"
    "  VirekoSecureStorage --uninstall           remove the installation, keep saved accounts\n"
    "  VirekoSecureStorage --uninstall --purge   remove the installation and all saved accounts\n"
    "  VirekoSecureStorage --self-test           check that the host works on this computer\n"
    "  VirekoSecureStorage --check               tell what keeps the extension from using the "
    "host\n"
    "  VirekoSecureStorage --version             print the version\n"
    "  VirekoSecureStorage --help                print this help\n"
    "The browser starts the installed copy with the extension's origin.\n";

bool hasArgument(const std::vector<std::string>& arguments, std::string_view flag) {
  return std::find(arguments.begin(), arguments.end(), flag) != arguments.end();
}

constexpr std::string_view seeHelp = "See VirekoSecureStorage --help.\n";

// Said after --install and --uninstall run from the system installation's
// program, which act on the user's own installation only.
constexpr std::string_view ownInstallationNote =
    "This changed your own installation only. The system installation (the "
    "vireko-secure-storage package) serves every user of this computer and stays as it is.\n";

// "--uninstall", "--purge", or both in either order, and nothing else.
std::optional<bool> removalRequest(const std::vector<std::string>& arguments) {
  const std::vector<std::string> rest(arguments.begin() + 1, arguments.end());
  if (rest == std::vector<std::string>{"--uninstall"}) return false;
  if (rest == std::vector<std::string>{"--uninstall", "--purge"} ||
      rest == std::vector<std::string>{"--purge", "--uninstall"}) {
    return true;
  }
  return std::nullopt;
}

// What a Linux user expects of a command-line program, beyond the launch
// modes: removal, version, help and diagnostics. They count only as
// argument 1, where the browser puts the origin, so that a browser launch
// with further arguments never reaches them; arguments after help, version
// and --check are ignored. Returns nothing when argument 1 is none of them.
std::optional<int> conventions(const std::vector<std::string>& arguments, int standardOutput) {
  if (arguments.size() < 2) return std::nullopt;
  const std::string& option = arguments[1];
  if (option == "--help") {
    writeText(standardOutput, usageText);
    return 0;
  }
  if (option == "--version") {
    writeText(standardOutput, "VirekoSecureStorage " + std::string(NativeBuild::version) + "\n");
    const auto notices = noticesFile();
    writeText(standardOutput,
              notices ? "Third-party notices: " + notices->string() + "\n"
                      : "Third-party notices: " + std::string(noticesFileName) +
                            " in the folder this copy was installed from.\n");
    return 0;
  }
  if (option == "--check") return check(standardOutput);
  if (option != "--uninstall" && option != "--purge") return std::nullopt;

  const auto purge = removalRequest(arguments);
  if (!purge) {
    writeText(STDERR_FILENO, hasArgument(arguments, "--uninstall")
                                 ? "Unknown option after --uninstall. " + std::string(seeHelp)
                                 : "--purge goes with --uninstall. " + std::string(seeHelp));
    return 1;
  }
  try {
    remove(std::nullopt, *purge);
  } catch (...) {
    writeText(STDERR_FILENO, "Could not remove Vireko Secure Storage.\n");
    return 1;
  }
  if (!*purge) {
    writeText(standardOutput, "Vireko Secure Storage was removed. Saved accounts were kept.\n");
    if (runsFromSystemInstallation()) writeText(standardOutput, std::string(ownInstallationNote));
    return 0;
  }
  writeText(standardOutput, "Vireko Secure Storage and all saved accounts were removed.\n");
  if (runsFromSystemInstallation()) writeText(standardOutput, std::string(ownInstallationNote));
  if (providerKeepsDeletedItems()) {
    writeText(standardOutput,
              "KeePassXC keeps the deleted accounts, with their keys, in its database's Recycle "
              "Bin until you empty it there.\n");
  }
  return 0;
}

// Keeps the secrets this process will hold out of core files: a hard core
// size limit of 0 is honoured by the kernel's own dumps and by the dump
// collectors it hands crashes to (systemd-coredump, apport). The process
// stays dumpable on purpose: making it not so hands /proc/<pid>/exe to
// root, and the keyring program, which runs as this user and names the
// program asking for a secret from that link, could then only warn of an
// unknown client on every connection. Against another process of the same
// user it was no boundary anyway: that process can rewrite the installed
// program and the browser's manifest. False when the limit could not be set.
bool refuseCoreDumps() noexcept {
  const rlimit noCore{0, 0};
  return setrlimit(RLIMIT_CORE, &noCore) == 0;
}

}  // namespace

int main(const std::vector<std::string>& arguments, int standardOutput) {
  // The system installation's program has no application folder; opened
  // from its desktop entry, it shows the same window.
  if (arguments.size() == 1 && (mainBundleIdentifier() == NativeBuild::bundleIdentifier ||
                                runsFromSystemInstallation())) {
    return installerWindow();
  }

  if (hasArgument(arguments, "--install")) {
    std::vector<std::string> browsers;
    try {
      // Argument 2, when there is one (the ID of "--install ID"); otherwise
      // the build's own extension.
      browsers = install(arguments.size() >= 3 ? std::optional(arguments[2]) : std::nullopt);
    } catch (...) {
      writeText(STDERR_FILENO,
                "Could not install Vireko Secure Storage. No account was transferred.\n");
      return 1;
    }
    writeText(standardOutput,
              "Vireko Secure Storage installed. Return to the extension and choose Use installed "
              "system storage.\n" +
                  installedForText(browsers) + "\n");
    if (runsFromSystemInstallation()) writeText(standardOutput, std::string(ownInstallationNote));
    return 0;
  }

  if (hasArgument(arguments, "--self-test")) {
    try {
      if (!refuseCoreDumps()) throw std::runtime_error("core dumps not refused");
      selfTest();
    } catch (...) {
      writeText(STDERR_FILENO, "Native storage self-test failed\n");
      return 1;
    }
    writeText(standardOutput,
              "PASS: Keychain import, metadata isolation, URL checks, lock, password recovery, "
              "deletion\n");
    return 0;
  }

  if (const auto status = conventions(arguments, standardOutput)) return *status;

  // Before the first request is read: a host that cannot keep its secrets
  // to itself serves none.
  if (!refuseCoreDumps()) return 1;
  const int status = serveMessaging(arguments, standardOutput);
  // A refused origin leaves in silence when the browser (or any program)
  // started us; a person typing at a terminal is told where to look.
  if (status != 0 && isatty(STDIN_FILENO) == 1) {
    writeText(STDERR_FILENO,
              "Not started by the browser for an installed extension. " + std::string(seeHelp));
  }
  return status;
}

}  // namespace vireko::NativeHost
