#include "host/native_host.h"

namespace vireko::NativeHost {

void installerWindow() noexcept {}

void notice(std::string_view, std::string_view) {}

}  // namespace vireko::NativeHost
