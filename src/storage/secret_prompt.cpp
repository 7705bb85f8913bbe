#include "storage/secret_prompt.h"

#include <memory>
#include <string>

#include "base/failure.h"
#include "storage/secret_service.h"

namespace vireko::keyring {

const LibSecret& api() {
  const LibSecret* library = libSecret();
  if (library == nullptr) storageFailure();
  return *library;
}

void storageFailure() { throw HostError(HostFailure::storage); }

Deadline::Deadline(std::chrono::milliseconds limit, std::chrono::milliseconds promptLimit)
    : limit_(limit),
      promptLimit_(promptLimit),
      cancellable_(api().g_cancellable_new_()),
      previous_(current_) {
  start();
  current_ = this;
}

Deadline::~Deadline() {
  current_ = previous_;
  stop();
  // GLib hands some clean-ups (the end of a prompt's signal subscription
  // and name watch) to idle callbacks; run them now rather than leave
  // them for an operation that may never come.
  while (api().g_main_context_iteration_(nullptr, FALSE)) {
  }
  api().g_object_unref_(cancellable_);
}

void Deadline::start() {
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

void Deadline::stop() {
  if (source_ == nullptr) return;
  api().g_source_destroy_(source_);
  api().g_source_unref_(source_);
  source_ = nullptr;
}

namespace {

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
  std::chrono::milliseconds promptLimit = SecretServiceClient::defaultPromptDeadline;
  run->callLimit = SecretServiceClient::defaultDeadline;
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

// The service's own signals (CollectionCreated, CollectionDeleted,
// CollectionChanged) only keep libsecret's collection objects up to date,
// which we never use. And libsecret 0.20.5's handler for them
// (secret_service_signal) iterates the proxy's cached "Collections"
// property without checking it is there: GDBusProxy drops its cache when
// the name loses its owner, and KeePassXC emits these signals as it quits
// and as it starts again, so the handler crashed a host kept open across a
// restart of the keyring program. Ignore them; the default handler can come
// back once libsecret checks the cached property.
void ignoreServiceSignal(GDBusProxy*, const gchar*, const gchar*, GVariant*) {}

void initServiceClass(gpointer klass, gpointer) {
  reinterpret_cast<GDBusProxyClass*>(klass)->g_signal = ignoreServiceSignal;
  SecretServiceClass* service = &static_cast<VirekoServiceClass*>(klass)->parent_class;
  service->prompt_sync = refusePromptSync;
  service->prompt_async = promptAsync;
  service->prompt_finish = promptFinish;
}

// Registered by hand rather than with G_DEFINE_TYPE, whose expansion would
// link GObject into the program.
}  // namespace

GType promptingServiceType() {
  static const GType type = api().g_type_register_static_simple_(
      api().secret_service_get_type_(), "VirekoSecureStorageService", sizeof(VirekoServiceClass),
      initServiceClass, sizeof(VirekoService), nullptr, static_cast<GTypeFlags>(0));
  return type;
}


}  // namespace vireko::keyring
