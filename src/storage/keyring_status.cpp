#include "storage/keyring_status.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <new>
#include <type_traits>

#include <gio/gio.h>

#include "storage/system_vault.h"

namespace vireko {
namespace {

// GIO is loaded at run time, like libsecret (libsecret_library.h): a
// process that never looks at the keyring never maps it.
struct Gio {
  decltype(&::g_bus_get_sync) busGet;
  decltype(&::g_dbus_connection_call_sync) call;
  decltype(&::g_variant_new) variantNew;
  decltype(&::g_variant_new_parsed) variantNewParsed;
  decltype(&::g_variant_get) variantGet;
  decltype(&::g_variant_get_type_string) typeString;
  decltype(&::g_variant_n_children) children;
  decltype(&::g_variant_unref) variantUnref;
  decltype(&::g_error_free) errorFree;
  decltype(&::g_free) free;
  decltype(&::g_object_unref) objectUnref;
};

const Gio* gio() noexcept {
  static const std::unique_ptr<Gio> api = []() -> std::unique_ptr<Gio> {
    void* library = dlopen("libgio-2.0.so.0", RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) return nullptr;
    auto loaded = std::unique_ptr<Gio>(new (std::nothrow) Gio{});
    if (!loaded) return nullptr;
    bool complete = true;
    auto resolve = [&](auto& function, const char* name) {
      function =
          reinterpret_cast<std::remove_reference_t<decltype(function)>>(dlsym(library, name));
      complete = complete && function != nullptr;
    };
    resolve(loaded->busGet, "g_bus_get_sync");
    resolve(loaded->call, "g_dbus_connection_call_sync");
    resolve(loaded->variantNew, "g_variant_new");
    resolve(loaded->variantNewParsed, "g_variant_new_parsed");
    resolve(loaded->variantGet, "g_variant_get");
    resolve(loaded->typeString, "g_variant_get_type_string");
    resolve(loaded->children, "g_variant_n_children");
    resolve(loaded->variantUnref, "g_variant_unref");
    resolve(loaded->errorFree, "g_error_free");
    resolve(loaded->free, "g_free");
    resolve(loaded->objectUnref, "g_object_unref");
    return complete ? std::move(loaded) : nullptr;
  }();
  return api.get();
}

constexpr const char* busName = "org.freedesktop.DBus";
constexpr const char* busPath = "/org/freedesktop/DBus";
constexpr const char* secretsName = "org.freedesktop.secrets";
constexpr const char* secretsPath = "/org/freedesktop/secrets";
constexpr const char* serviceInterface = "org.freedesktop.Secret.Service";
constexpr int callTimeoutMilliseconds = 5000;

struct VariantDeleter {
  void operator()(GVariant* value) const noexcept { gio()->variantUnref(value); }
};
using Variant = std::unique_ptr<GVariant, VariantDeleter>;

struct ObjectDeleter {
  void operator()(GDBusConnection* connection) const noexcept { gio()->objectUnref(connection); }
};

class Bus {
 public:
  explicit Bus(GDBusConnection* connection) : connection_(connection) {}
  bool connected() const noexcept { return connection_ != nullptr; }

  // One method call; nothing when it fails or its reply is not of `type`.
  // Calls to the Secret Service never start it.
  Variant call(const char* name, const char* path, const char* interface, const char* method,
               GVariant* parameters, const char* type) const {
    GError* error = nullptr;
    GVariant* reply =
        gio()->call(connection_.get(), name, path, interface, method, parameters, nullptr,
                    std::strcmp(name, secretsName) == 0 ? G_DBUS_CALL_FLAGS_NO_AUTO_START
                                                        : G_DBUS_CALL_FLAGS_NONE,
                    callTimeoutMilliseconds, nullptr, &error);
    if (error != nullptr) gio()->errorFree(error);
    Variant value(reply);
    if (value && std::strcmp(gio()->typeString(value.get()), type) != 0) value.reset();
    return value;
  }

 private:
  std::unique_ptr<GDBusConnection, ObjectDeleter> connection_;
};

// The program behind a process: its executable's file name, else its
// command name; "" when neither can be read.
std::string programName(long process) {
  namespace fs = std::filesystem;
  const fs::path directory = fs::path("/proc") / std::to_string(process);
  std::error_code error;
  const fs::path executable = fs::read_symlink(directory / "exe", error);
  if (!error && !executable.filename().empty()) return executable.filename().string();
  std::ifstream comm(directory / "comm");
  std::string name;
  std::getline(comm, name);
  return name;
}

KeyringStatus probe(std::string_view service) {
  KeyringStatus status;
  const Gio* api = gio();
  if (api == nullptr) return status;

  GError* error = nullptr;
  Bus bus(api->busGet(G_BUS_TYPE_SESSION, nullptr, &error));
  if (error != nullptr) api->errorFree(error);
  if (!bus.connected()) {
    status.stage = KeyringStatus::Stage::noBus;
    return status;
  }

  auto fail = [&](const char* step) {
    status.stage = KeyringStatus::Stage::failed;
    status.failure = step;
    return status;
  };

  // Asked of the bus, so that a service which is not running stays so.
  const Variant owner = bus.call(busName, busPath, busName, "GetNameOwner",
                                 api->variantNew("(s)", secretsName), "(s)");
  if (!owner) {
    status.stage = KeyringStatus::Stage::notRunning;
    return status;
  }
  const gchar* uniqueName = nullptr;
  api->variantGet(owner.get(), "(&s)", &uniqueName);
  if (const Variant process = bus.call(busName, busPath, busName, "GetConnectionUnixProcessID",
                                       api->variantNew("(s)", uniqueName), "(u)")) {
    guint32 pid = 0;
    api->variantGet(process.get(), "(u)", &pid);
    status.providerProcess = static_cast<long>(pid);
    status.provider = programName(status.providerProcess);
  }

  const Variant alias = bus.call(secretsName, secretsPath, serviceInterface, "ReadAlias",
                                 api->variantNew("(s)", "default"), "(o)");
  if (!alias) return fail("reading the default collection");
  const gchar* collection = nullptr;
  api->variantGet(alias.get(), "(&o)", &collection);
  if (std::strcmp(collection, "/") == 0) {
    status.stage = KeyringStatus::Stage::noDefaultCollection;
    return status;
  }

  const Variant locked =
      bus.call(secretsName, collection, "org.freedesktop.DBus.Properties", "Get",
               api->variantNew("(ss)", "org.freedesktop.Secret.Collection", "Locked"), "(v)");
  if (!locked) return fail("asking whether the default collection is locked");
  GVariant* lockedValue = nullptr;
  api->variantGet(locked.get(), "(v)", &lockedValue);
  const Variant lockedFlag(lockedValue);
  if (std::strcmp(api->typeString(lockedFlag.get()), "b") != 0) {
    return fail("asking whether the default collection is locked");
  }
  gboolean isLocked = FALSE;
  api->variantGet(lockedFlag.get(), "b", &isLocked);
  status.locked = isLocked != FALSE;

  // Searching returns item paths only; no secret crosses the bus.
  const std::string app(keyringApp), serviceName(service);
  const Variant found = bus.call(
      secretsName, secretsPath, serviceInterface, "SearchItems",
      api->variantNewParsed("({'app': %s, 'service': %s},)", app.c_str(), serviceName.c_str()),
      "(aoao)");
  if (!found) return fail("searching for saved vaults");
  GVariant* unlockedItems = nullptr;
  GVariant* lockedItems = nullptr;
  api->variantGet(found.get(), "(@ao@ao)", &unlockedItems, &lockedItems);
  const Variant unlockedList(unlockedItems), lockedList(lockedItems);
  status.lockedVaults = api->children(lockedList.get());
  status.vaults = api->children(unlockedList.get()) + status.lockedVaults;
  status.stage = KeyringStatus::Stage::complete;
  return status;
}

}  // namespace

KeyringStatus probeKeyring(std::string_view service) { return probe(service); }

}  // namespace vireko
