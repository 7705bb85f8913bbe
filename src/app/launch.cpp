// The launch-mode decision, and what each command-line mode prints.
//
// Output rules: messaging mode writes nothing but frames, and its refusals
// leave silently with status 1. The command-line modes print one fixed line
// (result on standard output, failure on standard error) and never show the
// underlying error.
#include "app/launch.h"

#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <string_view>

#include "base/io.h"
#include "base/native_build.h"
#include "host/messaging.h"
#include "install/bundle.h"
#include "install/installer.h"
#include "install/installer_window.h"
#include "selftest/self_check.h"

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
    "  VirekoSecureStorage --version             print the version\n"
    "  VirekoSecureStorage --help                print this help\n"
    "The browser starts the installed copy with the extension's origin.\n";

bool hasArgument(const std::vector<std::string>& arguments, std::string_view flag) {
  return std::find(arguments.begin(), arguments.end(), flag) != arguments.end();
}

// What a Linux user expects of a command-line program, beyond the launch
// modes: removal, version and help. None of these texts is an origin, so
// taking them here never turns a browser launch away. Help and version come
// first so that asking for help never removes anything. Returns nothing
// when none of them was asked for.
std::optional<int> conventions(const std::vector<std::string>& arguments, int standardOutput) {
  if (hasArgument(arguments, "--help")) {
    writeText(standardOutput, usageText);
    return 0;
  }
  if (hasArgument(arguments, "--version")) {
    writeText(standardOutput, "VirekoSecureStorage " + std::string(NativeBuild::version) + "\n");
    return 0;
  }
  const bool purge = hasArgument(arguments, "--purge");
  if (hasArgument(arguments, "--uninstall")) {
    try {
      remove(std::nullopt, purge);
    } catch (...) {
      writeText(STDERR_FILENO, "Could not remove Vireko Secure Storage.\n");
      return 1;
    }
    writeText(standardOutput,
              purge ? "Vireko Secure Storage and all saved accounts were removed.\n"
                    : "Vireko Secure Storage was removed. Saved accounts were kept.\n");
    return 0;
  }
  if (purge) {
    writeText(STDERR_FILENO, "--purge goes with --uninstall. See VirekoSecureStorage --help.\n");
    return 1;
  }
  return std::nullopt;
}

// Keeps the secrets this process will hold out of core files and away from
// debuggers and /proc/<pid>/mem of other processes of the same user, as
// ssh-agent and gpg-agent do. False when either could not be made.
bool refuseInspection() noexcept {
  const rlimit noCore{0, 0};
  return setrlimit(RLIMIT_CORE, &noCore) == 0 && prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) == 0;
}

}  // namespace

int main(const std::vector<std::string>& arguments, int standardOutput) {
  if (arguments.size() == 1 && mainBundleIdentifier() == NativeBuild::bundleIdentifier) {
    installerWindow();
    return 0;
  }

  if (hasArgument(arguments, "--install")) {
    try {
      // Argument 2, when there is one (the ID of "--install ID"); otherwise
      // the build's own extension.
      install(arguments.size() >= 3 ? std::optional(arguments[2]) : std::nullopt);
    } catch (...) {
      writeText(STDERR_FILENO,
                "Could not install Vireko Secure Storage. No account was transferred.\n");
      return 1;
    }
    writeText(standardOutput,
              "Vireko Secure Storage installed. Return to the extension and choose Use installed "
              "system storage.\n");
    return 0;
  }

  if (hasArgument(arguments, "--self-test")) {
    try {
      if (!refuseInspection()) throw std::runtime_error("core dumps or tracing not refused");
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
  if (!refuseInspection()) return 1;
  return serveMessaging(arguments, standardOutput);
}

}  // namespace vireko::NativeHost
