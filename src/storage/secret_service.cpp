#include "storage/secret_service.h"

#include <cstring>

#include "base/failure.h"
#include "storage/libsecret_library.h"

// The libsecret calls below are the asynchronous ones, driven by iterating
// the default main context until they complete. That lets one timeout source
// cancel whatever is in flight: the synchronous variants run a private main
// context in which no deadline of ours could fire.

namespace {

// The library, or a storage failure when it is not installed.
const vireko::LibSecret& api() {
  const vireko::LibSecret* library = vireko::libSecret();
  if (library == nullptr) throw vireko::HostError(vireko::HostFailure::storage);
  return *library;
}

// A service proxy that refuses every prompt at once. The host runs headless
// from the browser; a prompt would either hang the request or pop up a
// dialog the user did not ask for.
struct VirekoService {
  SecretService parent;
};
struct VirekoServiceClass {
  SecretServiceClass parent_class;
};

GQuark promptRefusedQuark() { return api().g_quark_from_static_string_("vireko-prompt-refused"); }

GVariant* refusePromptSync(SecretService*, SecretPrompt*, GCancellable*, const GVariantType*,
                           GError** error) {
  api().g_set_error_literal_(error, promptRefusedQuark(), 1, "keyring prompt refused");
  return nullptr;
}

void refusePromptAsync(SecretService* self, SecretPrompt*, const GVariantType*,
                       GCancellable* cancellable, GAsyncReadyCallback callback, gpointer userData) {
  GTask* task = api().g_task_new_(self, cancellable, callback, userData);
  api().g_task_return_new_error_(task, promptRefusedQuark(), 1, "keyring prompt refused");
  api().g_object_unref_(task);
}

GVariant* refusePromptFinish(SecretService*, GAsyncResult* result, GError** error) {
  return static_cast<GVariant*>(
      api().g_task_propagate_pointer_(reinterpret_cast<GTask*>(result), error));
}

void initServiceClass(gpointer klass, gpointer) {
  SecretServiceClass* service = &static_cast<VirekoServiceClass*>(klass)->parent_class;
  service->prompt_sync = refusePromptSync;
  service->prompt_async = refusePromptAsync;
  service->prompt_finish = refusePromptFinish;
}

// Registered by hand rather than with G_DEFINE_TYPE, whose expansion would
// link GObject into the program.
GType serviceType() {
  static const GType type = api().g_type_register_static_simple_(
      api().secret_service_get_type_(), "VirekoSecureStorageService", sizeof(VirekoServiceClass),
      initServiceClass, sizeof(VirekoService), nullptr, static_cast<GTypeFlags>(0));
  return type;
}

constexpr const char* defaultCollectionPath = "/org/freedesktop/secrets/aliases/default";

struct ErrorFree {
  void operator()(GError* e) const noexcept { api().g_error_free_(e); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;

struct ObjectUnref {
  void operator()(gpointer o) const noexcept { api().g_object_unref_(o); }
};
using ResultPtr = std::unique_ptr<GAsyncResult, ObjectUnref>;
using ServicePtr = std::unique_ptr<SecretService, ObjectUnref>;

struct StrvFree {
  void operator()(gchar** v) const noexcept { api().g_strfreev_(v); }
};
using StrvPtr = std::unique_ptr<gchar*, StrvFree>;

struct HashTableUnref {
  void operator()(GHashTable* t) const noexcept { api().g_hash_table_unref_(t); }
};
using HashTablePtr = std::unique_ptr<GHashTable, HashTableUnref>;

[[noreturn]] void storageFailure() { throw vireko::HostError(vireko::HostFailure::storage); }

// Cancels every call made with its cancellable once the time is up.
class Deadline {
 public:
  explicit Deadline(std::chrono::milliseconds limit)
      : cancellable_(api().g_cancellable_new_()),
        source_(api().g_timeout_source_new_(static_cast<guint>(limit.count()))) {
    api().g_source_set_callback_(
        source_,
        [](gpointer cancellable) -> gboolean {
          api().g_cancellable_cancel_(static_cast<GCancellable*>(cancellable));
          return G_SOURCE_REMOVE;
        },
        cancellable_, nullptr);
    api().g_source_attach_(source_, nullptr);
  }
  ~Deadline() {
    api().g_source_destroy_(source_);
    api().g_source_unref_(source_);
    api().g_object_unref_(cancellable_);
  }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  GCancellable* cancellable() const noexcept { return cancellable_; }

 private:
  GCancellable* cancellable_;
  GSource* source_;
};

// Starts an asynchronous call and runs the default main context until it
// reports back. The call always reports back: on cancellation with an error.
template <typename Start>
ResultPtr await(Start&& start) {
  GAsyncResult* result = nullptr;
  start(
      +[](GObject*, GAsyncResult* r, gpointer slot) {
        *static_cast<GAsyncResult**>(slot) = static_cast<GAsyncResult*>(api().g_object_ref_(r));
      },
      static_cast<gpointer>(&result));
  while (result == nullptr) api().g_main_context_iteration_(nullptr, TRUE);
  return ResultPtr(result);
}

bool validUtf8(std::string_view text) {
  return api().g_utf8_validate_(text.data(), static_cast<gssize>(text.size()), nullptr);
}

}  // namespace

namespace vireko {

struct SecretServiceConnection {
  ServicePtr service;
  std::string owner;  // unique bus name of the service when we connected
};

}  // namespace vireko

namespace {

using vireko::SecretServiceConnection;

// The unique name that owns the service's bus name now, or empty.
std::string currentOwner(SecretService* service, GCancellable* cancellable) {
  GDBusConnection* bus = api().g_dbus_proxy_get_connection_(reinterpret_cast<GDBusProxy*>(service));
  ResultPtr result = await([&](GAsyncReadyCallback done, gpointer slot) {
    api().g_dbus_connection_call_(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "GetNameOwner",
        api().g_variant_new_("(s)",
                             api().g_dbus_proxy_get_name_(reinterpret_cast<GDBusProxy*>(service))),
        api().g_variant_type_checked__("(s)"), G_DBUS_CALL_FLAGS_NONE, -1, cancellable, done, slot);
  });
  GError* raw = nullptr;
  GVariant* reply = api().g_dbus_connection_call_finish_(bus, result.get(), &raw);
  ErrorPtr error(raw);
  if (reply == nullptr) return {};
  const gchar* owner = nullptr;
  api().g_variant_get_(reply, "(&s)", &owner);
  std::string text = owner;
  api().g_variant_unref_(reply);
  return text;
}

// Whether the default collection exists and is unlocked. Only then does an
// empty search mean "no such item": a locked or missing collection may
// simply hide the item.
bool defaultCollectionOpen(SecretService* service, GCancellable* cancellable) {
  ResultPtr aliasResult = await([&](GAsyncReadyCallback done, gpointer slot) {
    api().secret_service_read_alias_dbus_path_(service, "default", cancellable, done, slot);
  });
  GError* raw = nullptr;
  gchar* path = api().secret_service_read_alias_dbus_path_finish_(service, aliasResult.get(), &raw);
  ErrorPtr error(raw);
  if (path == nullptr) return false;
  std::unique_ptr<gchar, decltype(&g_free)> pathOwner(path, api().g_free_);

  GDBusConnection* bus = api().g_dbus_proxy_get_connection_(reinterpret_cast<GDBusProxy*>(service));
  ResultPtr result = await([&](GAsyncReadyCallback done, gpointer slot) {
    api().g_dbus_connection_call_(
        bus, api().g_dbus_proxy_get_name_(reinterpret_cast<GDBusProxy*>(service)), path,
        "org.freedesktop.DBus.Properties", "Get",
        api().g_variant_new_("(ss)", "org.freedesktop.Secret.Collection", "Locked"),
        api().g_variant_type_checked__("(v)"), G_DBUS_CALL_FLAGS_NONE, -1, cancellable, done, slot);
  });
  GVariant* reply = api().g_dbus_connection_call_finish_(bus, result.get(), &raw);
  error.reset(raw);
  if (reply == nullptr) return false;
  GVariant* value = nullptr;
  api().g_variant_get_(reply, "(v)", &value);
  const bool open = api().g_variant_is_of_type_(value, G_VARIANT_TYPE_BOOLEAN) &&
                    !api().g_variant_get_boolean_(value);
  api().g_variant_unref_(value);
  api().g_variant_unref_(reply);
  return open;
}

struct SearchResult {
  StrvPtr unlocked;
  StrvPtr locked;
};

HashTablePtr attributeTable(const vireko::SecretAttributes& attributes) {
  HashTablePtr table(api().g_hash_table_new_(api().g_str_hash_, api().g_str_equal_));
  for (const auto& [name, value] : attributes) {
    if (!validUtf8(name) || !validUtf8(value)) storageFailure();
    api().g_hash_table_insert_(table.get(), const_cast<char*>(name.c_str()),
                               const_cast<char*>(value.c_str()));
  }
  return table;
}

// Thrown inside one attempt when the failure may come from a service that
// restarted under us; the caller reconnects and tries once more.
struct ServiceGone {};

std::unique_ptr<SecretServiceConnection> connectService(GCancellable* cancellable) {
  ResultPtr result = await([&](GAsyncReadyCallback done, gpointer slot) {
    api().secret_service_open_(serviceType(), nullptr, SECRET_SERVICE_OPEN_SESSION, cancellable,
                               done, slot);
  });
  GError* raw = nullptr;
  SecretService* service = api().secret_service_open_finish_(result.get(), &raw);
  ErrorPtr error(raw);
  if (service == nullptr) storageFailure();
  auto connection = std::make_unique<SecretServiceConnection>();
  connection->service.reset(service);
  // The proxy learnt the owner while it was set up; asking again would cost
  // a round trip on every start.
  gchar* owner = api().g_dbus_proxy_get_name_owner_(reinterpret_cast<GDBusProxy*>(service));
  if (owner == nullptr) storageFailure();
  connection->owner = owner;
  api().g_free_(owner);
  return connection;
}

// Turns a failed call into the right exception: ServiceGone when the
// service's bus name changed hands since we connected (and the deadline has
// not passed), HostError(storage) otherwise.
[[noreturn]] void callFailed(const SecretServiceConnection& connection, GCancellable* cancellable) {
  if (!api().g_cancellable_is_cancelled_(cancellable) &&
      currentOwner(connection.service.get(), cancellable) != connection.owner) {
    throw ServiceGone{};
  }
  storageFailure();
}

SearchResult search(const SecretServiceConnection& connection, const std::string& schemaName,
                    const vireko::SecretAttributes& attributes, GCancellable* cancellable) {
  // The schema is only a name for the items; DONT_MATCH_NAME keeps the
  // search on our own attributes, which a locked keyring still matches.
  const SecretSchema schema = {schemaName.c_str(),
                               SECRET_SCHEMA_DONT_MATCH_NAME,
                               {{"app", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                               0,
                               nullptr,
                               nullptr,
                               nullptr,
                               nullptr,
                               nullptr,
                               nullptr,
                               nullptr};
  HashTablePtr table = attributeTable(attributes);
  SecretService* service = connection.service.get();
  ResultPtr result = await([&](GAsyncReadyCallback done, gpointer slot) {
    api().secret_service_search_for_dbus_paths_(service, &schema, table.get(), cancellable, done,
                                                slot);
  });
  gchar** unlocked = nullptr;
  gchar** locked = nullptr;
  GError* raw = nullptr;
  const gboolean ok = api().secret_service_search_for_dbus_paths_finish_(service, result.get(),
                                                                         &unlocked, &locked, &raw);
  ErrorPtr error(raw);
  SearchResult found{StrvPtr(unlocked), StrvPtr(locked)};
  if (!ok) callFailed(connection, cancellable);
  return found;
}

bool any(const StrvPtr& paths) { return paths && paths.get()[0] != nullptr; }

bool contains(const StrvPtr& paths, std::string_view path) {
  for (gchar** p = paths.get(); p != nullptr && *p != nullptr; ++p) {
    if (path == *p) return true;
  }
  return false;
}

// Whether a search for `attributes` still finds the item at `path`. A
// failing search is a failing call, as any other.
bool stillListed(const SecretServiceConnection& connection, const std::string& schemaName,
                 const vireko::SecretAttributes& attributes, std::string_view path,
                 GCancellable* cancellable) {
  if (api().g_cancellable_is_cancelled_(cancellable)) return true;
  SearchResult found = search(connection, schemaName, attributes, cancellable);
  return contains(found.unlocked, path) || contains(found.locked, path);
}

}  // namespace

namespace vireko {

SecretServiceClient::SecretServiceClient(std::string schemaName, std::chrono::milliseconds deadline)
    : schemaName_(std::move(schemaName)), deadline_(deadline) {}

SecretServiceClient::~SecretServiceClient() = default;

template <typename Operation>
auto SecretServiceClient::withRetry(Operation&& operation) {
  Deadline deadline(deadline_);
  for (int attempt = 0;; ++attempt) {
    if (!connection_) connection_ = connectService(deadline.cancellable());
    try {
      return operation(*connection_, deadline.cancellable());
    } catch (const ServiceGone&) {
      connection_.reset();
      if (attempt > 0) storageFailure();
    }
  }
}

std::optional<SecretBytes> SecretServiceClient::lookup(const SecretAttributes& attributes) {
  return withRetry([&](const SecretServiceConnection& connection,
                       GCancellable* cancellable) -> std::optional<SecretBytes> {
    SearchResult found = search(connection, schemaName_, attributes, cancellable);
    if (!any(found.unlocked)) {
      if (any(found.locked)) storageFailure();
      if (!defaultCollectionOpen(connection.service.get(), cancellable)) storageFailure();
      return std::nullopt;
    }
    SecretService* service = connection.service.get();
    const char* path = found.unlocked.get()[0];
    ResultPtr result = await([&](GAsyncReadyCallback done, gpointer slot) {
      api().secret_service_get_secret_for_dbus_path_(service, path, cancellable, done, slot);
    });
    GError* raw = nullptr;
    SecretValue* value =
        api().secret_service_get_secret_for_dbus_path_finish_(service, result.get(), &raw);
    ErrorPtr error(raw);
    if (value == nullptr) callFailed(connection, cancellable);
    gsize length = 0;
    const gchar* bytes = api().secret_value_get_(value, &length);
    SecretBytes secret(std::span(reinterpret_cast<const std::uint8_t*>(bytes), length));
    api().secret_value_unref_(value);
    return secret;
  });
}

void SecretServiceClient::store(const SecretAttributes& attributes, std::string_view label,
                                std::string_view secret, std::string_view contentType) {
  if (!validUtf8(label) || !validUtf8(secret)) storageFailure();
  const std::string labelText(label);
  const std::string type(contentType);
  withRetry([&](const SecretServiceConnection& connection, GCancellable* cancellable) {
    GVariantBuilder builder;
    api().g_variant_builder_init_(&builder, api().g_variant_type_checked__("a{ss}"));
    api().g_variant_builder_add_(&builder, "{ss}", "xdg:schema", schemaName_.c_str());
    for (const auto& [name, value] : attributes) {
      if (!validUtf8(name) || !validUtf8(value)) storageFailure();
      api().g_variant_builder_add_(&builder, "{ss}", name.c_str(), value.c_str());
    }
    HashTablePtr properties(
        api().g_hash_table_new_full_(api().g_str_hash_, api().g_str_equal_, nullptr,
                                     reinterpret_cast<GDestroyNotify>(api().g_variant_unref_)));
    api().g_hash_table_insert_(
        properties.get(), const_cast<char*>("org.freedesktop.Secret.Item.Label"),
        api().g_variant_ref_sink_(api().g_variant_new_string_(labelText.c_str())));
    api().g_hash_table_insert_(properties.get(),
                               const_cast<char*>("org.freedesktop.Secret.Item.Attributes"),
                               api().g_variant_ref_sink_(api().g_variant_builder_end_(&builder)));

    SecretValue* value =
        api().secret_value_new_(secret.data(), static_cast<gssize>(secret.size()), type.c_str());
    SecretService* service = connection.service.get();
    ResultPtr result = await([&](GAsyncReadyCallback done, gpointer slot) {
      api().secret_service_create_item_dbus_path_(service, defaultCollectionPath, properties.get(),
                                                  value, SECRET_ITEM_CREATE_REPLACE, cancellable,
                                                  done, slot);
    });
    api().secret_value_unref_(value);
    GError* raw = nullptr;
    gchar* path = api().secret_service_create_item_dbus_path_finish_(service, result.get(), &raw);
    ErrorPtr error(raw);
    if (path == nullptr) callFailed(connection, cancellable);
    api().g_free_(path);
  });
}

void SecretServiceClient::erase(const SecretAttributes& attributes) {
  withRetry([&](const SecretServiceConnection& connection, GCancellable* cancellable) {
    SearchResult found = search(connection, schemaName_, attributes, cancellable);
    if (any(found.locked)) storageFailure();
    if (!any(found.unlocked)) {
      if (!defaultCollectionOpen(connection.service.get(), cancellable)) storageFailure();
      return;
    }
    SecretService* service = connection.service.get();
    for (gchar** path = found.unlocked.get(); *path != nullptr; ++path) {
      ResultPtr result = await([&](GAsyncReadyCallback done, gpointer slot) {
        api().secret_service_delete_item_dbus_path_(service, *path, cancellable, done, slot);
      });
      GError* raw = nullptr;
      const gboolean ok =
          api().secret_service_delete_item_dbus_path_finish_(service, result.get(), &raw);
      ErrorPtr error(raw);
      // Another process may have deleted the item since the search; gone
      // is what was asked for.
      if (!ok && !stillListed(connection, schemaName_, attributes, *path, cancellable)) continue;
      if (!ok) callFailed(connection, cancellable);
    }
  });
}

void SecretServiceClient::lockDefaultCollection() {
  withRetry([&](const SecretServiceConnection& connection, GCancellable* cancellable) {
    SecretService* service = connection.service.get();
    const gchar* paths[] = {defaultCollectionPath, nullptr};
    ResultPtr result = await([&](GAsyncReadyCallback done, gpointer slot) {
      api().secret_service_lock_dbus_paths_(service, paths, cancellable, done, slot);
    });
    GError* raw = nullptr;
    gchar** locked = nullptr;
    const gint count =
        api().secret_service_lock_dbus_paths_finish_(service, result.get(), &locked, &raw);
    ErrorPtr error(raw);
    StrvPtr lockedOwner(locked);
    if (count < 1) callFailed(connection, cancellable);
  });
}

}  // namespace vireko
