#include "host/handler.h"

#include <time.h>

#include "host/failure.h"
#include "install/native_build.h"
#include "install/release.h"
#include "storage/vault_store.h"

namespace vireko {
namespace {

const nlohmann::json* stringField(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? &*it : nullptr;
}

nlohmann::json status() {
  return {{"version", 1},
          {"app_version", NativeBuild::version},
          {"platform", "Linux"},
          {"storage", "Secret Service"},
          {"signedRelease", signedRelease()}};
}

}  // namespace

double systemTime() noexcept {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

nlohmann::json handle(const nlohmann::json& request, VaultStore& /*vault*/, const Clock& /*now*/) {
  const nlohmann::json* type = stringField(request, "type");
  if (request.empty() || type == nullptr) throw HostError(HostFailure::invalid);
  if (*type == "status") return status();
  if (stringField(request, "id") == nullptr) throw HostError(HostFailure::invalid);
  throw HostError(HostFailure::invalid);
}

}  // namespace vireko
