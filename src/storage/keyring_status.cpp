#include "storage/keyring_status.h"

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>

#include "storage/gio_library.h"
#include "storage/system_vault.h"

namespace vireko {
namespace {

// GLib's D-Bus calls come through the GIO loader (gio_library.h),
// so a process that never looks at the keyring never maps them.
constexpr const char* busName = "org.freedesktop.DBus";
constexpr const char* busPath = "/org/freedesktop/DBus";
constexpr const char* secretsName = "org.freedesktop.secrets";
constexpr const char* secretsPath = "/org/freedesktop/secrets";
constexpr const char* serviceInterface = "org.freedesktop.Secret.Service";
constexpr int callTimeoutMilliseconds = 5000;

struct VariantDeleter {
  void operator()(GVariant* value) const noexcept { gio()->g_variant_unref_(value); }
};
using Variant = std::unique_ptr<GVariant, VariantDeleter>;

struct ObjectDeleter {
  void operator()(GDBusConnection* connection) const noexcept {
    gio()->g_object_unref_(connection);
  }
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
    GVariant* reply = gio()->g_dbus_connection_call_sync_(
        connection_.get(), name, path, interface, method, parameters, nullptr,
        std::strcmp(name, secretsName) == 0 ? G_DBUS_CALL_FLAGS_NO_AUTO_START
                                            : G_DBUS_CALL_FLAGS_NONE,
        callTimeoutMilliseconds, nullptr, &error);
    if (error != nullptr) gio()->g_error_free_(error);
    Variant value(reply);
    if (value && std::strcmp(gio()->g_variant_get_type_string_(value.get()), type) != 0)
      value.reset();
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

// The session bus, or an unconnected Bus.
Bus sessionBus(const Gio* api) {
  GError* error = nullptr;
  Bus bus(api->g_bus_get_sync_(G_BUS_TYPE_SESSION, nullptr, &error));
  if (error != nullptr) api->g_error_free_(error);
  return bus;
}

// Who owns the Secret Service's name: fills in the provider's process and
// program. False when nobody does. Asked of the bus, so that a service
// which is not running stays so.
bool findProvider(const Gio* api, const Bus& bus, KeyringStatus& status) {
  const Variant owner = bus.call(busName, busPath, busName, "GetNameOwner",
                                 api->g_variant_new_("(s)", secretsName), "(s)");
  if (!owner) return false;
  const gchar* uniqueName = nullptr;
  api->g_variant_get_(owner.get(), "(&s)", &uniqueName);
  if (const Variant process = bus.call(busName, busPath, busName, "GetConnectionUnixProcessID",
                                       api->g_variant_new_("(s)", uniqueName), "(u)")) {
    guint32 pid = 0;
    api->g_variant_get_(process.get(), "(u)", &pid);
    status.providerProcess = static_cast<long>(pid);
    status.provider = programName(status.providerProcess);
  }
  return true;
}

KeyringStatus probe(std::string_view service) {
  KeyringStatus status;
  const Gio* api = gio();
  if (api == nullptr) return status;

  const Bus bus = sessionBus(api);
  if (!bus.connected()) {
    status.stage = KeyringStatus::Stage::noBus;
    return status;
  }

  auto fail = [&](const char* step) {
    status.stage = KeyringStatus::Stage::failed;
    status.failure = step;
    return status;
  };

  if (!findProvider(api, bus, status)) {
    status.stage = KeyringStatus::Stage::notRunning;
    return status;
  }

  const Variant alias = bus.call(secretsName, secretsPath, serviceInterface, "ReadAlias",
                                 api->g_variant_new_("(s)", "default"), "(o)");
  if (!alias) return fail("reading the default collection");
  const gchar* collection = nullptr;
  api->g_variant_get_(alias.get(), "(&o)", &collection);
  if (std::strcmp(collection, "/") == 0) {
    status.stage = KeyringStatus::Stage::noDefaultCollection;
    return status;
  }

  const Variant locked =
      bus.call(secretsName, collection, "org.freedesktop.DBus.Properties", "Get",
               api->g_variant_new_("(ss)", "org.freedesktop.Secret.Collection", "Locked"), "(v)");
  if (!locked) return fail("asking whether the default collection is locked");
  GVariant* lockedValue = nullptr;
  api->g_variant_get_(locked.get(), "(v)", &lockedValue);
  const Variant lockedFlag(lockedValue);
  if (std::strcmp(api->g_variant_get_type_string_(lockedFlag.get()), "b") != 0) {
    return fail("asking whether the default collection is locked");
  }
  gboolean isLocked = FALSE;
  api->g_variant_get_(lockedFlag.get(), "b", &isLocked);
  status.locked = isLocked != FALSE;
  if (status.locked) {
    status.stage = KeyringStatus::Stage::complete;
    return status;
  }

  // Searching returns item paths only; no secret crosses the bus.
  const std::string app(keyringApp), serviceName(service);
  const Variant found = bus.call(
      secretsName, secretsPath, serviceInterface, "SearchItems",
      api->g_variant_new_parsed_("({'app': %s, 'service': %s},)", app.c_str(), serviceName.c_str()),
      "(aoao)");
  if (!found) return fail("searching for saved vaults");
  GVariant* unlockedItems = nullptr;
  GVariant* lockedItems = nullptr;
  api->g_variant_get_(found.get(), "(@ao@ao)", &unlockedItems, &lockedItems);
  const Variant unlockedList(unlockedItems), lockedList(lockedItems);
  // In an open collection, an item listed as locked is one the provider has
  // not yet released to this program (KeePassXC asks its user first): a
  // saved vault like any other.
  status.vaults = api->g_variant_n_children_(unlockedList.get()) +
                  api->g_variant_n_children_(lockedList.get());
  status.stage = KeyringStatus::Stage::complete;
  return status;
}

}  // namespace

KeyringStatus probeKeyring(std::string_view service) { return probe(service); }

bool providerKeepsDeletedItems() {
  const Gio* api = gio();
  if (api == nullptr) return false;
  const Bus bus = sessionBus(api);
  KeyringStatus status;
  return bus.connected() && findProvider(api, bus, status) &&
         status.provider.starts_with("keepassxc");
}

}  // namespace vireko
