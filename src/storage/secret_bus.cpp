/*
 * Turns GIO's asynchronous D-Bus calls into blocking ones by iterating the default main context
 * until each reports back. A Deadline attaches its timeout to that same context, so the loop that
 * waits for a reply also fires the timer, whose cancellation ends the wait. Failing to get GIO or
 * the bus throws, while a failed method call comes back as a Reply without a body.
 */
#include "storage/secret_bus.h"

#include "base/failure.h"

namespace vireko::keyring {
namespace {

struct MessageUnref {
  void operator()(GDBusMessage* m) const noexcept { api().g_object_unref_(m); }
};
using Message = std::unique_ptr<GDBusMessage, MessageUnref>;

struct ErrorFree {
  void operator()(GError* e) const noexcept { api().g_error_free_(e); }
};
using Error = std::unique_ptr<GError, ErrorFree>;

// Starts an asynchronous call and runs the default main context until it
// reports back. GIO's calls always report back: on cancellation with an
// error.
template <typename Start>
std::unique_ptr<GAsyncResult, ObjectUnref> await(Start&& start) {
  // The callback writes into this local, so the function may not return before it has run. It
  // takes its own reference because GIO drops its one after the callback.
  GAsyncResult* result = nullptr;
  start(
      +[](GObject*, GAsyncResult* r, gpointer slot) {
        *static_cast<GAsyncResult**>(slot) = static_cast<GAsyncResult*>(api().g_object_ref_(r));
      },
      static_cast<gpointer>(&result));
  while (result == nullptr) api().g_main_context_iteration_(nullptr, TRUE);
  return std::unique_ptr<GAsyncResult, ObjectUnref>(result);
}

}  // namespace

const Gio& api() {
  const Gio* library = gio();
  if (library == nullptr) storageFailure();
  return *library;
}

void storageFailure() { throw HostError(HostFailure::storage); }

Deadline::Deadline(std::chrono::milliseconds limit, std::chrono::milliseconds promptLimit)
    : limit_(limit), promptLimit_(promptLimit), cancellable_(api().g_cancellable_new_()) {
  start();
}

Deadline::~Deadline() {
  // The timer goes first, so that the loop below cannot fire it. The cancellable goes last,
  // because the source holds only a bare pointer to it.
  stop();
  // GLib hands some clean-ups (the end of a prompt's signal subscriptions)
  // to idle callbacks; run them now rather than leave them for an
  // operation that may never come.
  while (api().g_main_context_iteration_(nullptr, FALSE)) {
  }
  api().g_object_unref_(cancellable_);
}

void Deadline::start() {
  // One source covers all calls of the operation: with a limit of 5000 ms, calls taking 2000 and
  // 2500 ms leave 500 ms for the next.
  source_ = api().g_timeout_source_new_(static_cast<guint>(limit_.count()));
  api().g_source_set_callback_(
      source_,
      [](gpointer cancellable) -> gboolean {
        // Cancellation is permanent: resume() starts a new timer but does not reset the
        // cancellable, so later calls with it fail too.
        api().g_cancellable_cancel_(static_cast<GCancellable*>(cancellable));
        return G_SOURCE_REMOVE;
      },
      cancellable_, nullptr);
  api().g_source_attach_(source_, nullptr);
}

void Deadline::stop() {
  // Makes stopping repeatable, as when resume() or the destructor follows suspend(). After the
  // timer has fired, source_ still holds a reference to release here.
  if (source_ == nullptr) return;
  api().g_source_destroy_(source_);
  api().g_source_unref_(source_);
  source_ = nullptr;
}

Connection sessionBus(GCancellable* cancellable) {
  auto result = await([&](GAsyncReadyCallback done, gpointer slot) {
    api().g_bus_get_(G_BUS_TYPE_SESSION, cancellable, done, slot);
  });
  GError* raw = nullptr;
  Connection bus(api().g_bus_get_finish_(result.get(), &raw));
  // Owns the error before the check below, so it is freed even when storageFailure() throws.
  const Error error(raw);
  if (!bus) storageFailure();
  return bus;
}

namespace {

Message newCall(const MethodCall& call, GDBusMessageFlags flags) {
  Message message(api().g_dbus_message_new_method_call_(call.destination, call.path,
                                                         call.interface, call.method));
  // The message sinks the floating parameters, so a MethodCall that has any can be sent only once.
  if (call.parameters != nullptr) api().g_dbus_message_set_body_(message.get(), call.parameters);
  api().g_dbus_message_set_flags_(message.get(), flags);
  return message;
}

}  // namespace

void sendMethod(GDBusConnection* bus, const MethodCall& call) {
  const Message message = newCall(call, static_cast<GDBusMessageFlags>(
                                            G_DBUS_MESSAGE_FLAGS_NO_AUTO_START |
                                            G_DBUS_MESSAGE_FLAGS_NO_REPLY_EXPECTED));
  api().g_dbus_connection_send_message_(bus, message.get(), G_DBUS_SEND_MESSAGE_FLAGS_NONE,
                                        nullptr, nullptr);
}

Reply callMethod(GDBusConnection* bus, const MethodCall& call, GCancellable* cancellable) {
  const Message message = newCall(call, call.startService ? G_DBUS_MESSAGE_FLAGS_NONE
                                                          : G_DBUS_MESSAGE_FLAGS_NO_AUTO_START);
  // No timeout of GIO's own: the deadline's cancellable ends the wait.
  auto result = await([&](GAsyncReadyCallback done, gpointer slot) {
    api().g_dbus_connection_send_message_with_reply_(bus, message.get(),
                                                     G_DBUS_SEND_MESSAGE_FLAGS_NONE, G_MAXINT,
                                                     nullptr, cancellable, done, slot);
  });
  GError* raw = nullptr;
  const Message answer(
      api().g_dbus_connection_send_message_with_reply_finish_(bus, result.get(), &raw));
  const Error error(raw);
  Reply reply;
  // Cancelled or disconnected: body and error both stay empty, and ok() is false.
  if (!answer) return reply;
  if (const gchar* sender = api().g_dbus_message_get_sender_(answer.get())) reply.sender = sender;
  // GIO delivers a D-Bus error as an ordinary answer and leaves the GError unset, so it has to be
  // recognised by message type.
  if (api().g_dbus_message_get_message_type_(answer.get()) == G_DBUS_MESSAGE_TYPE_ERROR) {
    const gchar* name = api().g_dbus_message_get_error_name_(answer.get());
    reply.error = name != nullptr ? name : "";
    return reply;
  }
  // Borrowed from the answer, which is released on return; the reply therefore takes its own
  // reference below.
  GVariant* body = api().g_dbus_message_get_body_(answer.get());
  const char* type = body != nullptr ? api().g_variant_get_type_string_(body) : "()";
  if (std::string_view(type) != call.replyType) {
    reply.error = "unexpected reply";
    return reply;
  }
  // An empty reply has no body; the caller still gets a value to test.
  reply.body.reset(body != nullptr ? api().g_variant_ref_(body)
                                   : api().g_variant_ref_sink_(api().g_variant_new_("()")));
  return reply;
}

}  // namespace vireko::keyring
