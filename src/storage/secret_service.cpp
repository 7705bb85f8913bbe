#include "storage/secret_service.h"

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/failure.h"
#include "storage/libsecret_library.h"
#include "storage/secret_prompt.h"

// The libsecret calls below are the asynchronous ones, driven by iterating
// the default main context until they complete. That lets one timeout source
// cancel whatever is in flight: the synchronous variants run a private main
// context in which no deadline of ours could fire.

namespace {

using vireko::keyring::api;
using vireko::keyring::Deadline;
using vireko::keyring::storageFailure;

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

struct VariantUnref {
  void operator()(GVariant* v) const noexcept { api().g_variant_unref_(v); }
};
using VariantPtr = std::unique_ptr<GVariant, VariantUnref>;

struct HashTableUnref {
  void operator()(GHashTable* t) const noexcept { api().g_hash_table_unref_(t); }
};
using HashTablePtr = std::unique_ptr<GHashTable, HashTableUnref>;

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

// One method call to the service, at the name its proxy speaks to and never
// starting it, awaited under `cancellable`. The reply (of `replyType` when
// given), or nothing with `error` set.
VariantPtr callService(SecretService* service, const char* path, const char* interface,
                       const char* method, GVariant* parameters, const char* replyType,
                       GCancellable* cancellable, ErrorPtr& error) {
  auto* proxy = reinterpret_cast<GDBusProxy*>(service);
  GDBusConnection* bus = api().g_dbus_proxy_get_connection_(proxy);
  ResultPtr result = await([&](GAsyncReadyCallback done, gpointer slot) {
    api().g_dbus_connection_call_(
        bus, api().g_dbus_proxy_get_name_(proxy), path, interface, method, parameters,
        replyType == nullptr ? nullptr : api().g_variant_type_checked__(replyType),
        G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, cancellable, done, slot);
  });
  GError* raw = nullptr;
  VariantPtr reply(api().g_dbus_connection_call_finish_(bus, result.get(), &raw));
  error.reset(raw);
  return reply;
}

// The "Locked" property of the collection at `path`; nothing when it
// cannot be read.
std::optional<bool> collectionLocked(SecretService* service, const char* path,
                                     GCancellable* cancellable) {
  ErrorPtr error;
  const VariantPtr reply =
      callService(service, path, "org.freedesktop.DBus.Properties", "Get",
                  api().g_variant_new_("(ss)", "org.freedesktop.Secret.Collection", "Locked"),
                  "(v)", cancellable, error);
  if (!reply) return std::nullopt;
  GVariant* value = nullptr;
  api().g_variant_get_(reply.get(), "(v)", &value);
  const VariantPtr valueOwner(value);
  if (!api().g_variant_is_of_type_(value, G_VARIANT_TYPE_BOOLEAN)) return std::nullopt;
  return api().g_variant_get_boolean_(value) != FALSE;
}

}  // namespace

namespace vireko {

struct SecretServiceConnection {
  ServicePtr service;
  std::string owner;            // unique bus name of the service when we connected
  unsigned ownerGeneration = 0;  // ownerChanges() when we connected
  // Whether a secret has come back through this session intact, which
  // proves that the service derived the same session key as we did.
  mutable bool sessionConfirmed = false;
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

enum class CollectionState { missing, locked, open };

struct DefaultCollection {
  CollectionState state = CollectionState::missing;
  std::string path;  // the collection's own path, not the alias
};

// The default collection and whether it is unlocked. Only an open one makes
// an empty search mean "no such item": a locked or missing collection may
// simply hide the item.
DefaultCollection defaultCollection(SecretService* service, GCancellable* cancellable) {
  ResultPtr aliasResult = await([&](GAsyncReadyCallback done, gpointer slot) {
    api().secret_service_read_alias_dbus_path_(service, "default", cancellable, done, slot);
  });
  GError* raw = nullptr;
  gchar* path = api().secret_service_read_alias_dbus_path_finish_(service, aliasResult.get(), &raw);
  ErrorPtr error(raw);
  if (path == nullptr) return {};
  DefaultCollection collection{CollectionState::missing, path};
  api().g_free_(path);

  if (const std::optional<bool> locked =
          collectionLocked(service, collection.path.c_str(), cancellable)) {
    collection.state = *locked ? CollectionState::locked : CollectionState::open;
  }
  return collection;
}

// Whether the default collection says it is locked, asked of its alias
// path in one round trip. False also when the provider cannot tell that
// way (no default collection, no object at the alias path): the search then
// finds out the longer way.
bool defaultCollectionLocked(SecretService* service, GCancellable* cancellable) {
  return collectionLocked(service, defaultCollectionPath, cancellable).value_or(false);
}

struct SearchResult {
  StrvPtr unlocked;
  StrvPtr locked;
};

HashTablePtr attributeTable(const vireko::SecretAttributes& attributes) {
  HashTablePtr table(api().g_hash_table_new_(api().g_str_hash_, api().g_str_equal_));
  for (const auto& [name, value] : attributes) {
    if (!validUtf8(name) || !validUtf8(value)) storageFailure();
    // libsecret refuses a search with an attribute its schema does not
    // name, and then never reports back: refuse it here instead.
    if (name != "app" && name != "service" && name != "account") storageFailure();
    api().g_hash_table_insert_(table.get(), const_cast<char*>(name.c_str()),
                               const_cast<char*>(value.c_str()));
  }
  return table;
}

// Thrown inside one attempt when the failure may come from a service that
// restarted under us; the caller reconnects and tries once more.
struct ServiceGone {};

// What the bus filter below has seen of the service's name, written on
// GDBus's worker thread and read before each operation.
std::atomic<unsigned> ownerChangeCount{0};
// Set once, before the filter is installed, and never freed: the filter runs
// on GDBus's worker thread, which may outlive static destruction at exit.
const std::string* watchedName = nullptr;

unsigned ownerChanges() noexcept { return ownerChangeCount.load(std::memory_order_acquire); }

// Runs on GDBus's worker thread for every message, before anything of it is
// dispatched to the main context. It counts changes of the service name's
// owner, so that the next operation drops a service object whose provider
// quit or restarted before any of its queued callbacks can run (the host
// may sit idle for hours between requests while the keyring program is
// closed and opened again). It costs no round trip.
GDBusMessage* watchServiceMessages(GDBusConnection*, GDBusMessage* message, gboolean incoming,
                                   gpointer) {
  if (!incoming || api().g_dbus_message_get_message_type_(message) != G_DBUS_MESSAGE_TYPE_SIGNAL) {
    return message;
  }
  const char* interface = api().g_dbus_message_get_interface_(message);
  const char* member = api().g_dbus_message_get_member_(message);
  if (interface != nullptr && member != nullptr &&
      std::strcmp(interface, "org.freedesktop.DBus") == 0 &&
      std::strcmp(member, "NameOwnerChanged") == 0) {
    const char* name = api().g_dbus_message_get_arg0_(message);
    if (name != nullptr && watchedName != nullptr && *watchedName == name) {
      ownerChangeCount.fetch_add(1, std::memory_order_release);
    }
  }
  return message;
}

// Installs the filter on the bus `service` speaks over, once per process
// (the session bus connection is shared and lives as long as the process).
void watchService(SecretService* service) {
  static std::once_flag installed;
  std::call_once(installed, [service] {
    auto* proxy = reinterpret_cast<GDBusProxy*>(service);
    watchedName = new std::string(api().g_dbus_proxy_get_name_(proxy));
    api().g_dbus_connection_add_filter_(api().g_dbus_proxy_get_connection_(proxy),
                                        watchServiceMessages, nullptr, nullptr);
  });
}

// Whether the service refused to open a session because of the size of our
// public key. libsecret (0.20.5) sends its 1024-bit Diffie-Hellman public
// key without leading zero bytes, so about one key in 256 is a byte short;
// KWallet (5.103) wants exactly 128 bytes and answers InvalidArgs ("Client
// public key size is invalid"). Another attempt draws another key.
bool sessionKeyRefused(const GError* error) {
  return error != nullptr && error->message != nullptr &&
         std::strstr(error->message, "public key") != nullptr;
}

// A key refused three times running is not that one-in-256 chance.
constexpr int sessionAttempts = 3;

std::unique_ptr<SecretServiceConnection> connectService(GCancellable* cancellable) {
  const unsigned generation = ownerChanges();
  SecretService* service = nullptr;
  for (int attempt = 1; service == nullptr; ++attempt) {
    ResultPtr result = await([&](GAsyncReadyCallback done, gpointer slot) {
      api().secret_service_open_(vireko::keyring::promptingServiceType(), nullptr,
                                 SECRET_SERVICE_OPEN_SESSION, cancellable, done, slot);
    });
    GError* raw = nullptr;
    service = api().secret_service_open_finish_(result.get(), &raw);
    ErrorPtr error(raw);
    if (service == nullptr && (attempt == sessionAttempts || !sessionKeyRefused(error.get()))) {
      storageFailure();
    }
  }
  auto connection = std::make_unique<SecretServiceConnection>();
  connection->service.reset(service);
  connection->ownerGeneration = generation;
  watchService(service);
  // The proxy learnt the owner while it was set up; asking again would cost
  // a round trip on every start.
  gchar* owner = api().g_dbus_proxy_get_name_owner_(reinterpret_cast<GDBusProxy*>(service));
  if (owner == nullptr) storageFailure();
  connection->owner = owner;
  api().g_free_(owner);
  return connection;
}

// Whether a failed call that carried a secret was refused because the
// service could not use our session. Both sides derive the session's AES
// key from the Diffie-Hellman shared secret: libsecret (0.20.5), GNOME
// Keyring and KeePassXC hash all of its 128 bytes, KWallet (5.103) hashes
// it without its leading zero bytes. So in about one session in 256 the
// two keys differ; KWallet then refuses every secret we send it ("Can't
// find session"), and we cannot decode the ones it sends. A new connection
// opens a new session, almost surely a good one.
bool sessionLost(const GError* error) {
  return error != nullptr && error->message != nullptr &&
         (std::strstr(error->message, "NoSession") != nullptr ||
          std::strstr(error->message, "find session") != nullptr);
}

// Turns a failed call into the right exception: ServiceGone when the
// service's bus name changed hands since we connected, or when it lost the
// session of a call that carried a secret (`error`), and the deadline has
// not passed; HostError(storage) otherwise.
[[noreturn]] void callFailed(const SecretServiceConnection& connection, GCancellable* cancellable,
                             const GError* error = nullptr) {
  if (!api().g_cancellable_is_cancelled_(cancellable) &&
      (sessionLost(error) ||
       currentOwner(connection.service.get(), cancellable) != connection.owner)) {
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

std::vector<std::string> pathList(const StrvPtr& paths) {
  std::vector<std::string> list;
  for (gchar** path = paths.get(); path != nullptr && *path != nullptr; ++path) {
    list.emplace_back(*path);
  }
  return list;
}

// Unlocks `paths` (items or collections) through the service's own prompt,
// its password dialog. Fails unless every one of them was unlocked.
void unlock(const SecretServiceConnection& connection, const std::vector<std::string>& paths,
            GCancellable* cancellable) {
  std::vector<const gchar*> list;
  for (const std::string& path : paths) list.push_back(path.c_str());
  list.push_back(nullptr);
  SecretService* service = connection.service.get();
  ResultPtr result = await([&](GAsyncReadyCallback done, gpointer slot) {
    api().secret_service_unlock_dbus_paths_(service, list.data(), cancellable, done, slot);
  });
  GError* raw = nullptr;
  gchar** unlocked = nullptr;
  const gint count =
      api().secret_service_unlock_dbus_paths_finish_(service, result.get(), &unlocked, &raw);
  ErrorPtr error(raw);
  StrvPtr unlockedOwner(unlocked);
  if (count < 0) callFailed(connection, cancellable);
  if (static_cast<std::size_t>(count) < paths.size()) storageFailure();
}

// The unlocked items that match `attributes`; empty only when the default
// collection is open and nothing matches. Locked matches, or a locked
// default collection, are unlocked first and the search is made again (a
// locked collection may hide its items from the search). With `all`, every
// match must end up unlocked; without it, one unlocked match is enough and
// nothing is unlocked then.
std::vector<std::string> openMatches(const SecretServiceConnection& connection,
                                     const std::string& schemaName,
                                     const vireko::SecretAttributes& attributes, bool all,
                                     GCancellable* cancellable) {
  // KeePassXC, at its default "unlock before search", answers a search in a
  // locked database only after its user has typed the password into the
  // dialog the search raised, which no short call limit survives. So a
  // locked default collection is unlocked first, through the Unlock prompt
  // that waits as long as the user may take.
  if (defaultCollectionLocked(connection.service.get(), cancellable)) {
    const DefaultCollection collection = defaultCollection(connection.service.get(), cancellable);
    if (collection.state == CollectionState::locked) {
      unlock(connection, {collection.path}, cancellable);
    }
  }
  SearchResult found = search(connection, schemaName, attributes, cancellable);
  if (any(found.unlocked) && (!all || !any(found.locked))) return pathList(found.unlocked);
  if (any(found.locked)) {
    unlock(connection, pathList(found.locked), cancellable);
  } else {
    const DefaultCollection collection = defaultCollection(connection.service.get(), cancellable);
    if (collection.state == CollectionState::missing) storageFailure();
    if (collection.state == CollectionState::open) return {};
    unlock(connection, {collection.path}, cancellable);
  }
  found = search(connection, schemaName, attributes, cancellable);
  if (any(found.locked)) storageFailure();
  return pathList(found.unlocked);
}

SecretValue* newValue(std::string_view secret, const std::string& contentType) {
  return api().secret_value_new_(secret.data(), static_cast<gssize>(secret.size()),
                                 contentType.c_str());
}

struct ValueUnref {
  void operator()(SecretValue* v) const noexcept { api().secret_value_unref_(v); }
};
using ValuePtr = std::unique_ptr<SecretValue, ValueUnref>;

// Item.SetSecret: the item's data changes; its label and attributes stay.
void setSecret(const SecretServiceConnection& connection, const std::string& path,
               SecretValue* value, GCancellable* cancellable) {
  SecretService* service = connection.service.get();
  // Encoded for the session opened at connection (encrypted when the
  // service agreed to it).
  GVariant* encoded = api().secret_service_encode_dbus_secret_(service, value);
  if (encoded == nullptr) storageFailure();
  ErrorPtr error;
  const VariantPtr reply =
      callService(service, path.c_str(), "org.freedesktop.Secret.Item", "SetSecret",
                  api().g_variant_new_("(@(oayays))", encoded), nullptr, cancellable, error);
  if (!reply) callFailed(connection, cancellable, error.get());
}

// The value of the item at `path`, as Item.GetSecret gives it. Made here
// rather than through libsecret: its secret_service_get_secret_for_dbus_path
// (0.20.5) never frees the D-Bus reply it decodes, about 1.9 KB a read,
// which a connection kept open for days cannot afford. We own the reply and
// decode it with the library's public decoder for the session opened at
// connection. Return to the library call once it frees the reply.
ValuePtr readValue(const SecretServiceConnection& connection, const std::string& path,
                   GCancellable* cancellable) {
  SecretService* service = connection.service.get();
  const gchar* session = api().secret_service_get_session_dbus_path_(service);
  if (session == nullptr) storageFailure();
  ErrorPtr error;
  const VariantPtr reply =
      callService(service, path.c_str(), "org.freedesktop.Secret.Item", "GetSecret",
                  api().g_variant_new_("(o)", session), "((oayays))", cancellable, error);
  if (!reply) callFailed(connection, cancellable, error.get());
  const VariantPtr encoded(api().g_variant_get_child_value_(reply.get(), 0));
  ValuePtr value(api().secret_service_decode_dbus_secret_(service, encoded.get()));
  // KWallet's key for this session differs from ours (see sessionLost).
  if (!value) throw ServiceGone{};
  connection.sessionConfirmed = true;
  return value;
}

// The secret of the item at `path`.
vireko::SecretBytes readSecret(const SecretServiceConnection& connection, const std::string& path,
                               GCancellable* cancellable) {
  const ValuePtr value = readValue(connection, path, cancellable);
  gsize length = 0;
  const gchar* bytes = api().secret_value_get_(value.get(), &length);
  return vireko::SecretBytes(std::span(reinterpret_cast<const std::uint8_t*>(bytes), length));
}

// Makes sure a write on a session not yet proven good stored `secret`. In
// a session whose keys differ (see sessionLost), KWallet mostly refuses
// the secret, but about one time in 256 the wrong key unpads cleanly and
// it stores garbage. Reading the item back shows that: the garbage cannot
// come back as `secret`. It costs one call on a connection's first write
// when no read came first (an import); the next attempt writes again over
// a new session.
void confirmWritten(const SecretServiceConnection& connection, const std::string& path,
                    std::string_view secret, GCancellable* cancellable) {
  if (connection.sessionConfirmed) return;
  // A mismatch drops the connection, and its confirmation with it.
  if (readSecret(connection, path, cancellable).view() != secret) throw ServiceGone{};
}

}  // namespace

namespace vireko {

SecretServiceClient::SecretServiceClient(std::string schemaName, std::chrono::milliseconds deadline,
                                         std::chrono::milliseconds promptDeadline)
    : schemaName_(std::move(schemaName)), deadline_(deadline), promptDeadline_(promptDeadline) {}

SecretServiceClient::~SecretServiceClient() = default;

template <typename Operation>
auto SecretServiceClient::withRetry(Operation&& operation) {
  Deadline deadline(deadline_, promptDeadline_);
  for (int attempt = 0;; ++attempt) {
    // The provider left or restarted since we connected: nothing of the old
    // service object may run again, so it goes before the main context is
    // iterated (its queued callbacks then find it gone).
    if (connection_ && connection_->ownerGeneration != ownerChanges()) connection_.reset();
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
    const std::vector<std::string> paths =
        openMatches(connection, schemaName_, attributes, false, cancellable);
    if (paths.empty()) return std::nullopt;
    return readSecret(connection, paths.front(), cancellable);
  });
}

void SecretServiceClient::store(const SecretAttributes& attributes, std::string_view label,
                                std::string_view secret, std::string_view contentType) {
  if (!validUtf8(label) || !validUtf8(secret)) storageFailure();
  for (const auto& [name, value] : attributes) {
    if (!validUtf8(name) || !validUtf8(value)) storageFailure();
  }
  const std::string labelText(label);
  const std::string type(contentType);
  withRetry([&](const SecretServiceConnection& connection, GCancellable* cancellable) {
    ValuePtr value(newValue(secret, type));
    // Update in place: an item with our attributes and others beside them
    // (written by another program, or under another schema name) is still
    // ours, and a second item beside it would hide every later save.
    const std::vector<std::string> paths =
        openMatches(connection, schemaName_, attributes, true, cancellable);
    if (!paths.empty()) {
      for (const std::string& path : paths) setSecret(connection, path, value.get(), cancellable);
      confirmWritten(connection, paths.front(), secret, cancellable);
      return;
    }

    GVariantBuilder builder;
    api().g_variant_builder_init_(&builder, api().g_variant_type_checked__("a{ss}"));
    api().g_variant_builder_add_(&builder, "{ss}", "xdg:schema", schemaName_.c_str());
    for (const auto& [name, text] : attributes) {
      api().g_variant_builder_add_(&builder, "{ss}", name.c_str(), text.c_str());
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

    SecretService* service = connection.service.get();
    // "Replace" still matters: two hosts that both found nothing and create
    // the same item at once end with one item.
    ResultPtr result = await([&](GAsyncReadyCallback done, gpointer slot) {
      api().secret_service_create_item_dbus_path_(service, defaultCollectionPath, properties.get(),
                                                  value.get(), SECRET_ITEM_CREATE_REPLACE,
                                                  cancellable, done, slot);
    });
    GError* raw = nullptr;
    gchar* path = api().secret_service_create_item_dbus_path_finish_(service, result.get(), &raw);
    ErrorPtr error(raw);
    if (path == nullptr) callFailed(connection, cancellable, error.get());
    const std::string created(path);
    api().g_free_(path);
    confirmWritten(connection, created, secret, cancellable);
  });
}

void SecretServiceClient::erase(const SecretAttributes& attributes) {
  withRetry([&](const SecretServiceConnection& connection, GCancellable* cancellable) {
    const std::vector<std::string> paths =
        openMatches(connection, schemaName_, attributes, true, cancellable);
    SecretService* service = connection.service.get();
    for (const std::string& path : paths) {
      ResultPtr result = await([&](GAsyncReadyCallback done, gpointer slot) {
        api().secret_service_delete_item_dbus_path_(service, path.c_str(), cancellable, done, slot);
      });
      GError* raw = nullptr;
      const gboolean ok =
          api().secret_service_delete_item_dbus_path_finish_(service, result.get(), &raw);
      ErrorPtr error(raw);
      // Another process may have deleted the item since the search; gone
      // is what was asked for.
      if (!ok && !stillListed(connection, schemaName_, attributes, path, cancellable)) continue;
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
