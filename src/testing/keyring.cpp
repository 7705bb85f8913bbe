/*
 * Reaches the keyring by two routes: D-Bus calls made here to org.freedesktop.secrets, and the
 * secret-tool program run as a child process. The bus calls go through callIfThere, which tells a
 * vanished object from other failures, or through call, which throws for both. Items are planted
 * and read back through secretTool and runSecretTool. The functions use whatever session bus the
 * environment names, so a test has to ask inPrivateSession before it calls them.
 */
#include "testing/keyring.h"

#include <cstdlib>
#include <stdexcept>
#include <string_view>

#include <gio/gio.h>
#include <uuid/uuid.h>

#include "storage/secret_service.h"
#include "storage/vault_store.h"
#include "testing/process.h"

namespace vireko::testing {
namespace {

// The password of the private session's keyring, as scripts/private-session
// (or an IsolatedSession) gives it to the provider.
std::string sessionPassword() {
  const char* password = std::getenv("VIREKO_KEYRING_PASSWORD");
  return password != nullptr ? password : "vireko-session-password";
}

// A Secret Service call; nothing when the object is not there (any more).
GVariant* callIfThere(GDBusConnection* bus, const char* path, const char* interface,
                      const char* method, GVariant* parameters) {
  GError* error = nullptr;
  // GDBus takes over the floating `parameters`, so callers pass a fresh g_variant_new and do not
  // free it. The call blocks for at most 5000 ms.
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.secrets", path, interface,
                                                method, parameters, nullptr, G_DBUS_CALL_FLAGS_NONE,
                                                5000, nullptr, &error);
  if (reply == nullptr) {
    // KeePassXC answers for an object that is gone with UnknownObject,
    // gnome-keyring with UnknownMethod.
    const bool gone = g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_OBJECT) ||
                      g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD);
    // The text is copied before the error is freed, because the throw below still needs it.
    std::string message = error ? error->message : "D-Bus call failed";
    if (error) g_error_free(error);
    if (gone) return nullptr;
    throw std::runtime_error(message);
  }
  return reply;
}

// For objects that have to exist, such as the service itself: an absent one throws, so the reply
// needs no null check. The caller owns the reply.
GVariant* call(GDBusConnection* bus, const char* path, const char* interface, const char* method,
               GVariant* parameters) {
  GVariant* reply = callIfThere(bus, path, interface, method, parameters);
  if (reply == nullptr) throw std::runtime_error(std::string("no object ") + path);
  return reply;
}

}  // namespace

// The marker has to equal HOME, not just be set: marker /tmp/a with HOME /home/b gives false. Both
// are tested for null first, since a string_view built from null is undefined.
bool inPrivateSession() {
  const char* marker = std::getenv("VIREKO_PRIVATE_SESSION");
  const char* home = std::getenv("HOME");
  return marker != nullptr && home != nullptr && std::string_view(marker) == home &&
         std::getenv("DBUS_SESSION_BUS_ADDRESS") != nullptr;
}

std::string keyringProvider() {
  const char* provider = std::getenv("VIREKO_KEYRING_PROVIDER");
  return provider != nullptr && *provider != '\0' ? provider : "gnome-keyring";
}

// Returns the last result, successful or not. A lookup of an absent item also exits non-zero, so
// it costs four runs, and the timeout in `options` applies to each run separately.
ProcessResult runSecretTool(ProcessOptions options) {
  options.program = "/usr/bin/secret-tool";
  ProcessResult result = run(options);
  for (int again = 0; again < 3 && result.exitStatus != 0; ++again) result = run(options);
  return result;
}

std::vector<std::string> privateSessionCommand() {
  return {privateSessionScript().string(), "--provider", keyringProvider()};
}

std::string newUuid() { return newVaultId(); }

std::string uniqueService() { return "app.vireko.secure-storage.unit." + newUuid(); }

std::vector<std::string> keyringServices() {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) throw std::runtime_error("no session bus");
  GVariantBuilder attributes;
  g_variant_builder_init(&attributes, G_VARIANT_TYPE("a{ss}"));
  g_variant_builder_add(&attributes, "{ss}", "app", "app.vireko.secure_storage");
  GVariant* found = call(bus, "/org/freedesktop/secrets", "org.freedesktop.Secret.Service",
                         "SearchItems", g_variant_new("(a{ss})", &attributes));
  std::vector<std::string> services;
  GVariantIter* unlocked = nullptr;
  GVariantIter* locked = nullptr;
  g_variant_get(found, "(aoao)", &unlocked, &locked);
  // Matches come back as two lists, and both count: a locked item is still an item. g_variant_get
  // allocated the iterators, so each is freed after its list.
  for (GVariantIter* paths : {unlocked, locked}) {
    const char* path = nullptr;
    while (g_variant_iter_next(paths, "&o", &path)) {
      // Other tests share the keyring: an item found may be deleted before
      // it is read, and is then no longer one of the items.
      GVariant* reply =
          callIfThere(bus, path, "org.freedesktop.DBus.Properties", "Get",
                      g_variant_new("(ss)", "org.freedesktop.Secret.Item", "Attributes"));
      if (reply == nullptr) continue;
      GVariant* value = nullptr;
      g_variant_get(reply, "(v)", &value);
      const char* service = nullptr;
      // `service` points into `value`, so it is copied before the unref. An item without this
      // attribute adds nothing.
      if (g_variant_lookup(value, "service", "&s", &service)) services.emplace_back(service);
      g_variant_unref(value);
      g_variant_unref(reply);
    }
    g_variant_iter_free(paths);
  }
  g_variant_unref(found);
  g_object_unref(bus);
  return services;
}

namespace {

// The pairs follow the subcommand: {"lookup"} with {{"a", "1"}, {"b", "2"}} runs secret-tool
// lookup a 1 b 2. A secret to store goes through standard input and stays out of the argument
// list.
ProcessResult secretTool(std::vector<std::string> arguments,
                         const std::vector<std::pair<std::string, std::string>>& attributes,
                         std::string input = {}) {
  ProcessOptions options;
  options.arguments = {"secret-tool"};
  options.arguments.insert(options.arguments.end(), arguments.begin(), arguments.end());
  for (const auto& [name, value] : attributes) {
    options.arguments.push_back(name);
    options.arguments.push_back(value);
  }
  options.input = std::move(input);
  return runSecretTool(std::move(options));
}

}  // namespace

void plantItem(const std::vector<std::pair<std::string, std::string>>& attributes,
               const std::string& secret) {
  const auto stored = secretTool({"store", "--label=planted"}, attributes, secret);
  if (stored.exitStatus != 0) throw std::runtime_error("secret-tool store: " + stored.err);
}

std::optional<std::string> plantedSecret(
    const std::vector<std::pair<std::string, std::string>>& attributes) {
  const auto found = secretTool({"lookup"}, attributes);
  // A non-zero exit left after the retries reads as no item, whatever made the tool fail.
  if (found.exitStatus != 0) return std::nullopt;
  return found.out;
}

void lockKeyring() {
  SecretServiceClient client("app.vireko.secure_storage.Vault");
  client.lockDefaultCollection();
}

void unlockKeyring() {
  // gnome-keyring's own unlock call takes the password without a prompt;
  // a plain session is enough on a private bus.
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) throw std::runtime_error("no session bus");
  GVariant* opened = call(bus, "/org/freedesktop/secrets", "org.freedesktop.Secret.Service",
                          "OpenSession", g_variant_new("(sv)", "plain", g_variant_new_string("")));
  GVariant* output = nullptr;
  // `session` here and `collection` below are borrowed from `opened` and `alias`, so those replies
  // are released after the last call that uses the paths.
  const char* session = nullptr;
  g_variant_get(opened, "(v&o)", &output, &session);
  GVariant* alias = call(bus, "/org/freedesktop/secrets", "org.freedesktop.Secret.Service",
                         "ReadAlias", g_variant_new("(s)", "default"));
  const char* collection = nullptr;
  g_variant_get(alias, "(&o)", &collection);
  const std::string password = sessionPassword();

  // The fields are session path, parameters, value and content type. The password goes in by
  // length, without its terminating zero. The struct is floating and the call below takes it over,
  // so it has no unref here.
  GVariant* secret =
      g_variant_new("(o@ay@ays)", session, g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, "", 0, 1),
                    g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, password.data(),
                                              password.size(), 1),
                    "text/plain");
  GVariant* unlocked = call(
      bus, "/org/freedesktop/secrets", "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface",
      "UnlockWithMasterPassword", g_variant_new("(o@(oayays))", collection, secret));
  g_variant_unref(unlocked);
  g_variant_unref(alias);
  g_variant_unref(output);
  g_variant_unref(opened);
  g_object_unref(bus);
}

}  // namespace vireko::testing
