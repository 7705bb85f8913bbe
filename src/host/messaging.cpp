#include "host/messaging.h"

#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "base/origins.h"
#include "host/channel.h"
#include "host/handler.h"
#include "storage/system_vault.h"

namespace vireko {
namespace {

namespace fs = std::filesystem;

// The allowed-origins file sits beside the executable as the browser names
// it (argument 0), not where symbolic links lead.
fs::path allowedOriginsPath(const std::vector<std::string>& arguments) {
  fs::path program = arguments.empty() ? fs::path() : fs::path(arguments[0]);
  std::error_code error;
  fs::path absolute = fs::absolute(program, error);
  if (error) absolute = program;
  return absolute.parent_path() / allowedOriginsFileName;
}

}  // namespace

int serveMessaging(const std::vector<std::string>& arguments, int frameOutput) {
  const std::string origin = arguments.size() >= 2 ? arguments[1] : std::string();

  // The reader admits only lists of well-formed extension origins, so a
  // listed origin has the right form, and a malformed one costs the same
  // as an unlisted one.
  const auto allowed = readAllowedOrigins(allowedOriginsPath(arguments));
  if (!allowed) return 1;
  if (std::find(allowed->begin(), allowed->end(), origin) == allowed->end()) return 1;

  SystemVault vault(origin, std::string(liveService));
  runMessageLoop(
      STDIN_FILENO, frameOutput, vault,
      [](const nlohmann::json& request, VaultStore& store) { return handle(request, store); });
  return 0;
}

}  // namespace vireko
