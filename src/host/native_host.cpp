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

  return messaging(arguments, standardOutput);
}

}  // namespace vireko::NativeHost
