#include "storage/libsecret_library.h"

#include <dlfcn.h>

#include <memory>

namespace vireko {
namespace {

std::unique_ptr<LibSecret> load() {
  // Its dependencies (GLib, GIO, GObject) come along, and dlsym on this
  // handle finds their functions too.
  void* library = dlopen("libsecret-1.so.0", RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) return nullptr;
  auto api = std::make_unique<LibSecret>();
  bool complete = true;
#define VIREKO_RESOLVE_FUNCTION(name)                                        \
  api->name##_ = reinterpret_cast<decltype(&::name)>(dlsym(library, #name)); \
  complete = complete && api->name##_ != nullptr;
  VIREKO_LIBSECRET_FUNCTIONS(VIREKO_RESOLVE_FUNCTION)
#undef VIREKO_RESOLVE_FUNCTION
  return complete ? std::move(api) : nullptr;
}

}  // namespace

const LibSecret* libSecret() noexcept {
  // Never freed: GDBus's worker thread may still call through it (the bus
  // filter of secret_service.cpp) while the process exits.
  static const LibSecret* const api = [] {
    try {
      return load().release();
    } catch (...) {
      return static_cast<LibSecret*>(nullptr);
    }
  }();
  return api;
}

}  // namespace vireko
