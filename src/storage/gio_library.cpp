#include "storage/gio_library.h"

#include <dlfcn.h>

#include <memory>

namespace vireko {
namespace {

std::unique_ptr<Gio> load() {
  // Its dependencies (GLib, GObject) come along, and dlsym on this handle
  // finds their functions too.
  void* library = dlopen("libgio-2.0.so.0", RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) return nullptr;
  auto api = std::make_unique<Gio>();
  bool complete = true;
#define VIREKO_RESOLVE_FUNCTION(name)                                        \
  api->name##_ = reinterpret_cast<decltype(&::name)>(dlsym(library, #name)); \
  complete = complete && api->name##_ != nullptr;
  VIREKO_GIO_FUNCTIONS(VIREKO_RESOLVE_FUNCTION)
#undef VIREKO_RESOLVE_FUNCTION
  return complete ? std::move(api) : nullptr;
}

}  // namespace

const Gio* gio() noexcept {
  // Never freed: GDBus's worker thread may still run while the process
  // exits, and the library stays loaded anyway.
  static const Gio* const api = [] {
    try {
      return load().release();
    } catch (...) {
      return static_cast<Gio*>(nullptr);
    }
  }();
  return api;
}

}  // namespace vireko
