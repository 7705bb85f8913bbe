#include "storage/secret_prompt.h"

#include <memory>

namespace vireko::keyring {
namespace {

// What the prompt's signals have told. Shared with their subscriptions,
// whose last reference GLib may drop after we returned.
struct PromptState {
  enum class End { none, completed, dismissed, gone, timedOut };
  End end = End::none;
};
using SharedState = std::shared_ptr<PromptState>;

gpointer share(const SharedState& state) { return new SharedState(state); }
void unshare(gpointer data) { delete static_cast<SharedState*>(data); }
PromptState& stateOf(gpointer data) { return **static_cast<SharedState*>(data); }

void onCompleted(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                 GVariant* parameters, gpointer data) {
  PromptState& state = stateOf(data);
  if (state.end != PromptState::End::none) return;
  gboolean dismissed = TRUE;
  if (api().g_variant_is_of_type_(parameters, api().g_variant_type_checked__("(bv)"))) {
    GVariant* result = nullptr;
    api().g_variant_get_(parameters, "(bv)", &dismissed, &result);
    api().g_variant_unref_(result);
  }
  state.end = dismissed ? PromptState::End::dismissed : PromptState::End::completed;
}

// NameOwnerChanged of the service's unique name: it only ever leaves.
void onOwnerChanged(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                    GVariant*, gpointer data) {
  PromptState& state = stateOf(data);
  if (state.end == PromptState::End::none) state.end = PromptState::End::gone;
}

class Subscription {
 public:
  Subscription(GDBusConnection* bus, guint id) : bus_(bus), id_(id) {}
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;
  ~Subscription() { api().g_dbus_connection_signal_unsubscribe_(bus_, id_); }

 private:
  GDBusConnection* bus_;
  guint id_;
};

class Timer {
 public:
  Timer(std::chrono::milliseconds limit, const SharedState& state)
      : source_(api().g_timeout_source_new_(static_cast<guint>(limit.count()))) {
    api().g_source_set_callback_(
        source_,
        [](gpointer data) -> gboolean {
          PromptState& state = stateOf(data);
          if (state.end == PromptState::End::none) state.end = PromptState::End::timedOut;
          return G_SOURCE_REMOVE;
        },
        share(state), unshare);
    api().g_source_attach_(source_, nullptr);
  }
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;
  ~Timer() {
    api().g_source_destroy_(source_);
    api().g_source_unref_(source_);
  }

 private:
  GSource* source_;
};

}  // namespace

void completePrompt(GDBusConnection* bus, const std::string& owner, const std::string& path,
                    Deadline& deadline) {
  const auto state = std::make_shared<PromptState>();
  // Subscribed before the Prompt call, so that a service that completes at
  // once (no display) is not missed.
  const Subscription completed(
      bus, api().g_dbus_connection_signal_subscribe_(
               bus, owner.c_str(), "org.freedesktop.Secret.Prompt", "Completed", path.c_str(),
               nullptr, G_DBUS_SIGNAL_FLAGS_NONE, onCompleted, share(state), unshare));
  const Subscription ownerLeft(
      bus, api().g_dbus_connection_signal_subscribe_(
               bus, "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged",
               "/org/freedesktop/DBus", owner.c_str(), G_DBUS_SIGNAL_FLAGS_NONE, onOwnerChanged,
               share(state), unshare));

  deadline.suspend();
  const Timer timer(deadline.promptLimit(), state);
  {
    // The Prompt call itself answers at once; only its own short limit.
    Deadline call(deadline.limit(), deadline.promptLimit());
    const Reply shown = callMethod(bus,
                                   {owner.c_str(), path.c_str(), "org.freedesktop.Secret.Prompt",
                                    "Prompt", api().g_variant_new_("(s)", ""), "()"},
                                   call.cancellable());
    if (!shown.ok()) {
      deadline.resume();
      storageFailure();
    }
  }
  while (state->end == PromptState::End::none) api().g_main_context_iteration_(nullptr, TRUE);

  if (state->end == PromptState::End::timedOut) {
    // Take the dialog down, and have the request on the wire before the
    // process may exit; whether it was answered changes nothing.
    Deadline call(deadline.limit(), deadline.promptLimit());
    callMethod(bus,
               {owner.c_str(), path.c_str(), "org.freedesktop.Secret.Prompt", "Dismiss",
                api().g_variant_new_("()"), "()"},
               call.cancellable());
  }
  deadline.resume();
  if (state->end != PromptState::End::completed) storageFailure();
}

}  // namespace vireko::keyring
