#include "storage/secret_service.h"

// The D-Bus path calls are the only ones that tell a locked item from a
// missing one and never prompt; libsecret keeps them behind this macro.
#define SECRET_API_SUBJECT_TO_CHANGE
#include <libsecret/secret.h>

#include <cstring>

#include "host/failure.h"

// The libsecret calls below are the asynchronous ones, driven by iterating
// the default main context until they complete. That lets one timeout source
// cancel whatever is in flight: the synchronous variants run a private main
// context in which no deadline of ours could fire.

namespace {

// A service proxy that refuses every prompt at once. The host runs headless
// from the browser; a prompt would either hang the request or pop up a
// dialog the user did not ask for.
struct VirekoService {
  SecretService parent;
};
struct VirekoServiceClass {
  SecretServiceClass parent_class;
};

GQuark promptRefusedQuark() { return g_quark_from_static_string("vireko-prompt-refused"); }

GVariant* refusePromptSync(SecretService*, SecretPrompt*, GCancellable*, const GVariantType*,
                           GError** error) {
  g_set_error_literal(error, promptRefusedQuark(), 1, "keyring prompt refused");
  return nullptr;
}

void refusePromptAsync(SecretService* self, SecretPrompt*, const GVariantType*,
                       GCancellable* cancellable, GAsyncReadyCallback callback,
                       gpointer userData) {
  GTask* task = g_task_new(self, cancellable, callback, userData);
  g_task_return_new_error(task, promptRefusedQuark(), 1, "keyring prompt refused");
  g_object_unref(task);
}

GVariant* refusePromptFinish(SecretService*, GAsyncResult* result, GError** error) {
  return static_cast<GVariant*>(g_task_propagate_pointer(G_TASK(result), error));
}

G_DEFINE_TYPE(VirekoService, vireko_service, SECRET_TYPE_SERVICE)

void vireko_service_init(VirekoService*) {}

void vireko_service_class_init(VirekoServiceClass* klass) {
  SecretServiceClass* service = &klass->parent_class;
  service->prompt_sync = refusePromptSync;
  service->prompt_async = refusePromptAsync;
  service->prompt_finish = refusePromptFinish;
}

constexpr const char* defaultCollectionPath = "/org/freedesktop/secrets/aliases/default";

struct ErrorFree {
  void operator()(GError* e) const noexcept { g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;

struct ObjectUnref {
  void operator()(gpointer o) const noexcept { g_object_unref(o); }
};
using ResultPtr = std::unique_ptr<GAsyncResult, ObjectUnref>;
using ServicePtr = std::unique_ptr<SecretService, ObjectUnref>;

struct StrvFree {
  void operator()(gchar** v) const noexcept { g_strfreev(v); }
};
using StrvPtr = std::unique_ptr<gchar*, StrvFree>;

struct HashTableUnref {
  void operator()(GHashTable* t) const noexcept { g_hash_table_unref(t); }
};
using HashTablePtr = std::unique_ptr<GHashTable, HashTableUnref>;

[[noreturn]] void storageFailure() { throw vireko::HostError(vireko::HostFailure::storage); }

// Cancels every call made with its cancellable once the time is up.
class Deadline {
 public:
  explicit Deadline(std::chrono::milliseconds limit)
      : cancellable_(g_cancellable_new()),
        source_(g_timeout_source_new(static_cast<guint>(limit.count()))) {
    g_source_set_callback(
        source_,
        [](gpointer cancellable) -> gboolean {
          g_cancellable_cancel(G_CANCELLABLE(cancellable));
          return G_SOURCE_REMOVE;
        },
        cancellable_, nullptr);
    g_source_attach(source_, nullptr);
  }
  ~Deadline() {
    g_source_destroy(source_);
    g_source_unref(source_);
    g_object_unref(cancellable_);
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
        *static_cast<GAsyncResult**>(slot) = G_ASYNC_RESULT(g_object_ref(r));
      },
      static_cast<gpointer>(&result));
  while (result == nullptr) g_main_context_iteration(nullptr, TRUE);
  return ResultPtr(result);
}

bool validUtf8(std::string_view text) {
  return g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr);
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
  GDBusConnection* bus = g_dbus_proxy_get_connection(G_DBUS_PROXY(service));
  ResultPtr result = await([&](GAsyncReadyCallback done, gpointer slot) {
    g_dbus_connection_call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                           "org.freedesktop.DBus", "GetNameOwner",
                           g_variant_new("(s)", g_dbus_proxy_get_name(G_DBUS_PROXY(service))),
                           G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, -1, cancellable, done,
                           slot);
  });
  GError* raw = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(bus, result.get(), &raw);
  ErrorPtr error(raw);
  if (reply == nullptr) return {};
  const gchar* owner = nullptr;
  g_variant_get(reply, "(&s)", &owner);
  std::string text = owner;
  g_variant_unref(reply);
  return text;
}

// Whether the default collection exists and is unlocked. Only then does an
// empty search mean "no such item": a locked or missing collection may
// simply hide the item.
bool defaultCollectionOpen(SecretService* service, GCancellable* cancellable) {
  ResultPtr aliasResult = await([&](GAsyncReadyCallback done, gpointer slot) {
    secret_service_read_alias_dbus_path(service, "default", cancellable, done, slot);
  });
  GError* raw = nullptr;
  gchar* path = secret_service_read_alias_dbus_path_finish(service, aliasResult.get(), &raw);
  ErrorPtr error(raw);
  if (path == nullptr) return false;
  std::unique_ptr<gchar, decltype(&g_free)> pathOwner(path, g_free);

  GDBusConnection* bus = g_dbus_proxy_get_connection(G_DBUS_PROXY(service));
  ResultPtr result = await([&](GAsyncReadyCallback done, gpointer slot) {
    g_dbus_connection_call(bus, g_dbus_proxy_get_name(G_DBUS_PROXY(service)), path,
                           "org.freedesktop.DBus.Properties", "Get",
                           g_variant_new("(ss)", "org.freedesktop.Secret.Collection", "Locked"),
                           G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, -1, cancellable, done,
                           slot);
  });
  GVariant* reply = g_dbus_connection_call_finish(bus, result.get(), &raw);
  error.reset(raw);
  if (reply == nullptr) return false;
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  const bool open = g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) &&
                    !g_variant_get_boolean(value);
  g_variant_unref(value);
  g_variant_unref(reply);
  return open;
}

struct SearchResult {
  StrvPtr unlocked;
  StrvPtr locked;
};

HashTablePtr attributeTable(const vireko::SecretAttributes& attributes) {
  HashTablePtr table(g_hash_table_new(g_str_hash, g_str_equal));
  for (const auto& [name, value] : attributes) {
    if (!validUtf8(name) || !validUtf8(value)) storageFailure();
    g_hash_table_insert(table.get(), const_cast<char*>(name.c_str()),
                        const_cast<char*>(value.c_str()));
  }
  return table;
}

// Thrown inside one attempt when the failure may come from a service that
// restarted under us; the caller reconnects and tries once more.
struct ServiceGone {};

std::unique_ptr<SecretServiceConnection> connectService(GCancellable* cancellable) {
  ResultPtr result = await([&](GAsyncReadyCallback done, gpointer slot) {
    secret_service_open(vireko_service_get_type(), nullptr, SECRET_SERVICE_OPEN_SESSION,
                        cancellable, done, slot);
  });
  GError* raw = nullptr;
  SecretService* service = secret_service_open_finish(result.get(), &raw);
  ErrorPtr error(raw);
  if (service == nullptr) storageFailure();
  auto connection = std::make_unique<SecretServiceConnection>();
  connection->service.reset(service);
  // The proxy learnt the owner while it was set up; asking again would cost
  // a round trip on every start.
  gchar* owner = g_dbus_proxy_get_name_owner(G_DBUS_PROXY(service));
  if (owner == nullptr) storageFailure();
  connection->owner = owner;
  g_free(owner);
  return connection;
}

// Turns a failed call into the right exception: ServiceGone when the
// service's bus name changed hands since we connected (and the deadline has
// not passed), HostError(storage) otherwise.
[[noreturn]] void callFailed(const SecretServiceConnection& connection,
                             GCancellable* cancellable) {
  if (!g_cancellable_is_cancelled(cancellable) &&
      currentOwner(connection.service.get(), cancellable) != connection.owner) {
    throw ServiceGone{};
  }
  storageFailure();
}

SearchResult search(const SecretServiceConnection& connection, const std::string& schemaName,
                    const vireko::SecretAttributes& attributes, GCancellable* cancellable) {
  // The schema is only a name for the items; DONT_MATCH_NAME keeps the
  // search on our own attributes, which a locked keyring still matches.
  const SecretSchema schema = {
      schemaName.c_str(),
      SECRET_SCHEMA_DONT_MATCH_NAME,
      {{"app", SECRET_SCHEMA_ATTRIBUTE_STRING},
       {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
       {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
       {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  HashTablePtr table = attributeTable(attributes);
  SecretService* service = connection.service.get();
  ResultPtr result = await([&](GAsyncReadyCallback done, gpointer slot) {
    secret_service_search_for_dbus_paths(service, &schema, table.get(), cancellable, done, slot);
  });
  gchar** unlocked = nullptr;
  gchar** locked = nullptr;
  GError* raw = nullptr;
  const gboolean ok =
      secret_service_search_for_dbus_paths_finish(service, result.get(), &unlocked, &locked, &raw);
  ErrorPtr error(raw);
  SearchResult found{StrvPtr(unlocked), StrvPtr(locked)};
  if (!ok) callFailed(connection, cancellable);
  return found;
}

bool any(const StrvPtr& paths) { return paths && paths.get()[0] != nullptr; }

}  // namespace

namespace vireko {

SecretServiceClient::SecretServiceClient(std::string schemaName,
                                         std::chrono::milliseconds deadline)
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
      secret_service_get_secret_for_dbus_path(service, path, cancellable, done, slot);
    });
    GError* raw = nullptr;
    SecretValue* value = secret_service_get_secret_for_dbus_path_finish(service, result.get(), &raw);
    ErrorPtr error(raw);
    if (value == nullptr) callFailed(connection, cancellable);
    gsize length = 0;
    const gchar* bytes = secret_value_get(value, &length);
    SecretBytes secret(std::span(reinterpret_cast<const std::uint8_t*>(bytes), length));
    secret_value_unref(value);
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
    g_variant_builder_init(&builder, G_VARIANT_TYPE("a{ss}"));
    g_variant_builder_add(&builder, "{ss}", "xdg:schema", schemaName_.c_str());
    for (const auto& [name, value] : attributes) {
      if (!validUtf8(name) || !validUtf8(value)) storageFailure();
      g_variant_builder_add(&builder, "{ss}", name.c_str(), value.c_str());
    }
    HashTablePtr properties(g_hash_table_new_full(g_str_hash, g_str_equal, nullptr,
                                                  reinterpret_cast<GDestroyNotify>(g_variant_unref)));
    g_hash_table_insert(properties.get(), const_cast<char*>("org.freedesktop.Secret.Item.Label"),
                        g_variant_ref_sink(g_variant_new_string(labelText.c_str())));
    g_hash_table_insert(properties.get(),
                        const_cast<char*>("org.freedesktop.Secret.Item.Attributes"),
                        g_variant_ref_sink(g_variant_builder_end(&builder)));

    SecretValue* value = secret_value_new(secret.data(), static_cast<gssize>(secret.size()),
                                          type.c_str());
    SecretService* service = connection.service.get();
    ResultPtr result = await([&](GAsyncReadyCallback done, gpointer slot) {
      secret_service_create_item_dbus_path(service, defaultCollectionPath, properties.get(), value,
                                           SECRET_ITEM_CREATE_REPLACE, cancellable, done, slot);
    });
    secret_value_unref(value);
    GError* raw = nullptr;
    gchar* path = secret_service_create_item_dbus_path_finish(service, result.get(), &raw);
    ErrorPtr error(raw);
    if (path == nullptr) callFailed(connection, cancellable);
    g_free(path);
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
        secret_service_delete_item_dbus_path(service, *path, cancellable, done, slot);
      });
      GError* raw = nullptr;
      const gboolean ok = secret_service_delete_item_dbus_path_finish(service, result.get(), &raw);
      ErrorPtr error(raw);
      if (!ok) callFailed(connection, cancellable);
    }
  });
}

void SecretServiceClient::lockDefaultCollection() {
  withRetry([&](const SecretServiceConnection& connection, GCancellable* cancellable) {
    SecretService* service = connection.service.get();
    const gchar* paths[] = {defaultCollectionPath, nullptr};
    ResultPtr result = await([&](GAsyncReadyCallback done, gpointer slot) {
      secret_service_lock_dbus_paths(service, paths, cancellable, done, slot);
    });
    GError* raw = nullptr;
    gchar** locked = nullptr;
    const gint count = secret_service_lock_dbus_paths_finish(service, result.get(), &locked, &raw);
    ErrorPtr error(raw);
    StrvPtr lockedOwner(locked);
    if (count < 1) callFailed(connection, cancellable);
  });
}

}  // namespace vireko
