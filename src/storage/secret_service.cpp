#include "storage/secret_service.h"

#include <cstring>
#include <memory>
#include <string>
#include <vector>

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

// The time limits of the operation in progress. Every call of the operation
// is made with cancellable(), which is cancelled when the short limit
// passes; while a prompt waits on the user that clock stands still, and the
// prompt has a limit of its own. The host is single-threaded and runs one
// operation at a time, so the prompt code finds the operation's limits
// through current().
class Deadline {
 public:
  Deadline(std::chrono::milliseconds limit, std::chrono::milliseconds promptLimit)
      : limit_(limit),
        promptLimit_(promptLimit),
        cancellable_(api().g_cancellable_new_()),
        previous_(current_) {
    start();
    current_ = this;
  }
  ~Deadline() {
    current_ = previous_;
    stop();
    // GLib hands some clean-ups (the end of a prompt's signal subscription
    // and name watch) to idle callbacks; run them now rather than leave
    // them for an operation that may never come.
    while (api().g_main_context_iteration_(nullptr, FALSE)) {
    }
    api().g_object_unref_(cancellable_);
  }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  static Deadline* current() noexcept { return current_; }

  GCancellable* cancellable() const noexcept { return cancellable_; }
  std::chrono::milliseconds limit() const noexcept { return limit_; }
  std::chrono::milliseconds promptLimit() const noexcept { return promptLimit_; }

  // Stops the clock while the user is asked.
  void suspend() { stop(); }
  // After the prompt, the calls that remain get the whole short limit again.
  void resume() {
    stop();
    start();
  }

 private:
  void start() {
    source_ = api().g_timeout_source_new_(static_cast<guint>(limit_.count()));
    api().g_source_set_callback_(
        source_,
        [](gpointer cancellable) -> gboolean {
          api().g_cancellable_cancel_(static_cast<GCancellable*>(cancellable));
          return G_SOURCE_REMOVE;
        },
        cancellable_, nullptr);
    api().g_source_attach_(source_, nullptr);
  }
  void stop() {
    if (source_ == nullptr) return;
    api().g_source_destroy_(source_);
    api().g_source_unref_(source_);
    source_ = nullptr;
  }

  static inline Deadline* current_ = nullptr;
  std::chrono::milliseconds limit_;
  std::chrono::milliseconds promptLimit_;
  GCancellable* cancellable_;
  GSource* source_ = nullptr;
  Deadline* previous_;
};

GQuark promptQuark() { return api().g_quark_from_static_string_("vireko-prompt"); }

// One prompt of the service, from the Prompt call to its Completed signal.
// It ends exactly once (finish): completed, dismissed by the user, timed
// out (then we dismiss it), failed, or its service left the bus. Each GLib
// callback that may still arrive holds a reference of its own (hold /
// release), so the state lives until the last of them is gone.
struct PromptRun : std::enable_shared_from_this<PromptRun> {
  GTask* task = nullptr;
  GDBusConnection* bus = nullptr;
  std::string owner;
  std::string path;
  const GVariantType* returnType = nullptr;
  Deadline* deadline = nullptr;  // the operation's clock, suspended meanwhile
  std::chrono::milliseconds callLimit{0};
  guint signal = 0;
  guint watch = 0;
  GSource* timer = nullptr;
  bool ended = false;

  ~PromptRun() {
    if (bus != nullptr) api().g_object_unref_(bus);
  }

  gpointer hold() { return new std::shared_ptr<PromptRun>(shared_from_this()); }
  static void release(gpointer data) { delete static_cast<std::shared_ptr<PromptRun>*>(data); }
  static PromptRun& of(gpointer data) { return **static_cast<std::shared_ptr<PromptRun>*>(data); }

  // `result` (a reference that passes to the task) is what Completed
  // carried; nullptr with a message is a failure.
  void finish(GVariant* result, const char* failure) {
    if (ended) {
      if (result != nullptr) api().g_variant_unref_(result);
      return;
    }
    const std::shared_ptr<PromptRun> keep = shared_from_this();
    ended = true;
    if (signal != 0) api().g_dbus_connection_signal_unsubscribe_(bus, signal);
    if (watch != 0) api().g_bus_unwatch_name_(watch);
    if (timer != nullptr) {
      api().g_source_destroy_(timer);
      api().g_source_unref_(timer);
    }
    signal = watch = 0;
    timer = nullptr;
    if (deadline != nullptr) deadline->resume();
    GTask* done = task;
    task = nullptr;
    if (result != nullptr) {
      api().g_task_return_pointer_(done, result,
                                   reinterpret_cast<GDestroyNotify>(api().g_variant_unref_));
    } else {
      api().g_task_return_new_error_(done, promptQuark(), 1, "%s", failure);
    }
    api().g_object_unref_(done);
  }

  // Asks the service to take its prompt down; the prompt fails once the
  // service answered (or did not, within the short limit), so that the
  // request is on the wire before the process may exit.
  void dismiss() {
    api().g_dbus_connection_call_(
        bus, owner.c_str(), path.c_str(), "org.freedesktop.Secret.Prompt", "Dismiss",
        api().g_variant_new_("()"), nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START,
        static_cast<gint>(callLimit.count()), nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          GError* raw = nullptr;
          GVariant* reply = api().g_dbus_connection_call_finish_(
              reinterpret_cast<GDBusConnection*>(source), result, &raw);
          if (reply != nullptr) api().g_variant_unref_(reply);
          if (raw != nullptr) api().g_error_free_(raw);
          of(data).finish(nullptr, "keyring prompt timed out");
          release(data);
        },
        hold());
  }
};

void onPromptCompleted(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                       GVariant* parameters, gpointer data) {
  PromptRun* run = &PromptRun::of(data);
  if (!api().g_variant_is_of_type_(parameters, api().g_variant_type_checked__("(bv)"))) {
    run->finish(nullptr, "malformed prompt completion");
    return;
  }
  gboolean dismissed = TRUE;
  GVariant* result = nullptr;
  api().g_variant_get_(parameters, "(bv)", &dismissed, &result);
  if (dismissed) {
    api().g_variant_unref_(result);
    run->finish(nullptr, "keyring prompt dismissed");
  } else if (run->returnType != nullptr && !api().g_variant_is_of_type_(result, run->returnType)) {
    api().g_variant_unref_(result);
    run->finish(nullptr, "unexpected prompt result");
  } else {
    run->finish(result, nullptr);
  }
}

// Completes a prompt the service handed back: shows it with no parent
// window ("" as window id) and waits for its Completed signal under the
// prompt limit. Every way it does not complete is an error.
void promptAsync(SecretService* self, SecretPrompt* prompt, const GVariantType* returnType,
                 GCancellable* cancellable, GAsyncReadyCallback callback, gpointer userData) {
  // No cancellable for the task: the operation's short clock stands still
  // while the user is asked, and the prompt keeps its own time.
  GTask* task = api().g_task_new_(self, nullptr, callback, userData);
  auto* proxy = reinterpret_cast<GDBusProxy*>(prompt);
  gchar* owner = api().g_dbus_proxy_get_name_owner_(proxy);
  if (owner == nullptr) {
    api().g_task_return_new_error_(task, promptQuark(), 1, "%s", "keyring service gone");
    api().g_object_unref_(task);
    return;
  }
  const auto run = std::make_shared<PromptRun>();
  run->task = task;
  run->bus =
      static_cast<GDBusConnection*>(api().g_object_ref_(api().g_dbus_proxy_get_connection_(proxy)));
  run->owner = owner;
  api().g_free_(owner);
  run->path = api().g_dbus_proxy_get_object_path_(proxy);
  run->returnType = returnType;
  std::chrono::milliseconds promptLimit = vireko::SecretServiceClient::defaultPromptDeadline;
  run->callLimit = vireko::SecretServiceClient::defaultDeadline;
  if (Deadline* deadline = Deadline::current();
      deadline != nullptr && deadline->cancellable() == cancellable) {
    run->deadline = deadline;
    run->callLimit = deadline->limit();
    promptLimit = deadline->promptLimit();
    deadline->suspend();
  }

  // Subscribed before the Prompt call, so that a service that completes at
  // once (no display) is not missed.
  run->signal = api().g_dbus_connection_signal_subscribe_(
      run->bus, run->owner.c_str(), "org.freedesktop.Secret.Prompt", "Completed", run->path.c_str(),
      nullptr, G_DBUS_SIGNAL_FLAGS_NONE, onPromptCompleted, run->hold(), PromptRun::release);
  run->watch = api().g_bus_watch_name_on_connection_(
      run->bus, run->owner.c_str(), G_BUS_NAME_WATCHER_FLAGS_NONE, nullptr,
      [](GDBusConnection*, const gchar*, gpointer data) {
        PromptRun::of(data).finish(nullptr, "keyring service gone");
      },
      run->hold(), PromptRun::release);
  run->timer = api().g_timeout_source_new_(static_cast<guint>(promptLimit.count()));
  api().g_source_set_callback_(
      run->timer,
      [](gpointer data) -> gboolean {
        PromptRun& run = PromptRun::of(data);
        // The source ends with this call; finish must not destroy it again.
        api().g_source_unref_(run.timer);
        run.timer = nullptr;
        run.dismiss();
        return G_SOURCE_REMOVE;
      },
      run->hold(), PromptRun::release);
  api().g_source_attach_(run->timer, nullptr);

  api().g_dbus_connection_call_(
      run->bus, run->owner.c_str(), run->path.c_str(), "org.freedesktop.Secret.Prompt", "Prompt",
      api().g_variant_new_("(s)", ""), nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START,
      static_cast<gint>(run->callLimit.count()), nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        GError* raw = nullptr;
        GVariant* reply = api().g_dbus_connection_call_finish_(
            reinterpret_cast<GDBusConnection*>(source), result, &raw);
        if (reply != nullptr) api().g_variant_unref_(reply);
        if (raw != nullptr) {
          api().g_error_free_(raw);
          PromptRun::of(data).finish(nullptr, "keyring prompt failed");
        }
        PromptRun::release(data);
      },
      run->hold());
}

GVariant* promptFinish(SecretService*, GAsyncResult* result, GError** error) {
  return static_cast<GVariant*>(
      api().g_task_propagate_pointer_(reinterpret_cast<GTask*>(result), error));
}

// Only the asynchronous calls are used (see the top of this file); a
// synchronous prompt would block where no deadline of ours can fire.
GVariant* refusePromptSync(SecretService*, SecretPrompt*, GCancellable*, const GVariantType*,
                           GError** error) {
  api().g_set_error_literal_(error, promptQuark(), 1, "synchronous keyring prompt refused");
  return nullptr;
}

// A service proxy whose prompts run as above.
struct VirekoService {
  SecretService parent;
};
struct VirekoServiceClass {
  SecretServiceClass parent_class;
};

void initServiceClass(gpointer klass, gpointer) {
  SecretServiceClass* service = &static_cast<VirekoServiceClass*>(klass)->parent_class;
  service->prompt_sync = refusePromptSync;
  service->prompt_async = promptAsync;
  service->prompt_finish = promptFinish;
}

// Registered by hand rather than with G_DEFINE_TYPE, whose expansion would
// link GObject into the program.
GType serviceType() {
  static const GType type = api().g_type_register_static_simple_(
      api().secret_service_get_type_(), "VirekoSecureStorageService", sizeof(VirekoServiceClass),
      initServiceClass, sizeof(VirekoService), nullptr, static_cast<GTypeFlags>(0));
  return type;
}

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

  GDBusConnection* bus = api().g_dbus_proxy_get_connection_(reinterpret_cast<GDBusProxy*>(service));
  ResultPtr result = await([&](GAsyncReadyCallback done, gpointer slot) {
    api().g_dbus_connection_call_(
        bus, api().g_dbus_proxy_get_name_(reinterpret_cast<GDBusProxy*>(service)),
        collection.path.c_str(), "org.freedesktop.DBus.Properties", "Get",
        api().g_variant_new_("(ss)", "org.freedesktop.Secret.Collection", "Locked"),
        api().g_variant_type_checked__("(v)"), G_DBUS_CALL_FLAGS_NONE, -1, cancellable, done, slot);
  });
  GVariant* reply = api().g_dbus_connection_call_finish_(bus, result.get(), &raw);
  error.reset(raw);
  if (reply == nullptr) return {};
  GVariant* value = nullptr;
  api().g_variant_get_(reply, "(v)", &value);
  if (api().g_variant_is_of_type_(value, G_VARIANT_TYPE_BOOLEAN)) {
    collection.state =
        api().g_variant_get_boolean_(value) ? CollectionState::locked : CollectionState::open;
  }
  api().g_variant_unref_(value);
  api().g_variant_unref_(reply);
  return collection;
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
  GDBusConnection* bus = api().g_dbus_proxy_get_connection_(reinterpret_cast<GDBusProxy*>(service));
  ResultPtr result = await([&](GAsyncReadyCallback done, gpointer slot) {
    api().g_dbus_connection_call_(
        bus, api().g_dbus_proxy_get_name_(reinterpret_cast<GDBusProxy*>(service)), path.c_str(),
        "org.freedesktop.Secret.Item", "SetSecret", api().g_variant_new_("(@(oayays))", encoded),
        nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, cancellable, done, slot);
  });
  GError* raw = nullptr;
  GVariant* reply = api().g_dbus_connection_call_finish_(bus, result.get(), &raw);
  ErrorPtr error(raw);
  if (reply == nullptr) callFailed(connection, cancellable);
  api().g_variant_unref_(reply);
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
    SecretService* service = connection.service.get();
    const char* path = paths.front().c_str();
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
    if (path == nullptr) callFailed(connection, cancellable);
    api().g_free_(path);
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
