#include "host/failure.h"
#include "host/native_host.h"

namespace vireko::NativeHost {

void install(std::optional<std::string>, std::optional<std::filesystem::path>) {
  throw HostError(HostFailure::invalid);
}

void remove(std::optional<std::filesystem::path>, bool) { throw HostError(HostFailure::invalid); }

}  // namespace vireko::NativeHost
