// Launch modes and the origin gate.
//
// Output rules: messaging mode writes nothing but frames, and its refusals
// leave silently with status 1. The command-line modes print one fixed line
// (result on standard output, failure on standard error) and never show the
// underlying error.
#include "host/native_host.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

#include "host/channel.h"
#include "host/handler.h"
#include "host/origins.h"
#include "install/bundle.h"
#include "install/native_build.h"
#include "storage/system_vault.h"

namespace vireko::NativeHost {
namespace fs = std::filesystem;

namespace {

std::vector<std::string>& argumentStore() {
  static std::vector<std::string> arguments;
  return arguments;
}

void writeText(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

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

// The allowed-origins file sits beside the executable as the browser names
// it (argument 0), not where symbolic links lead.
fs::path allowedOriginsPath(const std::vector<std::string>& arguments) {
  fs::path program = arguments.empty() ? fs::path() : fs::path(arguments[0]);
  std::error_code error;
  fs::path absolute = fs::absolute(program, error);
  if (error) absolute = program;
  return absolute.parent_path() / allowedOriginsFileName;
}

int messaging(const std::vector<std::string>& arguments, int standardOutput) {
  const std::string origin = arguments.size() >= 2 ? arguments[1] : std::string();

  // The file is read and checked before the origin's form, so a malformed
  // origin costs the same as an unlisted one.
  const auto text = readWholeFile(allowedOriginsPath(arguments));
  if (!text) return 1;
  const auto allowed = parseAllowedOrigins(*text);
  if (!allowed) return 1;
  if (std::find(allowed->begin(), allowed->end(), origin) == allowed->end()) return 1;
  if (!isExtensionOrigin(origin)) return 1;

  SystemVault vault(origin, std::string(liveService));
  runMessageLoop(STDIN_FILENO, standardOutput, vault,
                 [](const nlohmann::json& request, VaultStore& store) {
                   return handle(request, store);
                 });
  return 0;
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
    writeText(standardOutput, purge ? "Vireko Secure Storage and all saved accounts were removed.\n"
                                    : "Vireko Secure Storage was removed. Saved accounts were kept.\n");
    return 0;
  }
  if (purge) {
    writeText(STDERR_FILENO, "--purge goes with --uninstall. See VirekoSecureStorage --help.\n");
    return 1;
  }
  return std::nullopt;
}

}  // namespace

const std::vector<std::string>& processArguments() { return argumentStore(); }

int reserveFrameOutput() noexcept {
  const int frames = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  if (frames < 0 || dup2(STDERR_FILENO, STDOUT_FILENO) < 0) return -1;
  return frames;
}

int main(const std::vector<std::string>& arguments, int standardOutput) {
  argumentStore() = arguments;

  if (arguments.size() == 1 && mainBundleIdentifier() == NativeBuild::bundleIdentifier) {
    installerWindow();
    return 0;
  }

  if (hasArgument(arguments, "--install")) {
    try {
      install();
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

  return messaging(arguments, standardOutput);
}

}  // namespace vireko::NativeHost
