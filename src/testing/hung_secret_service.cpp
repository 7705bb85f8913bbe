// A Secret Service that never answers, for the deadline tests.
//
//   vireko_hung_secret_service <command> [args...]
//
// Owns org.freedesktop.secrets on the session bus, then runs the command and
// passes on its exit status. Every method call that reaches the service is
// swallowed: no reply and no error ever goes back, as from a daemon stuck on
// a prompt or a dead disk. Run it inside a bus of its own (dbus-run-session),
// never on a real desktop's bus.
#include <sys/wait.h>

#include <cstdio>

#include <gio/gio.h>

namespace {

GDBusMessage* swallowCalls(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer) {
  if (incoming && g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_METHOD_CALL) {
    g_object_unref(message);
    return nullptr;
  }
  return message;
}

struct Child {
  GMainLoop* loop = nullptr;
  int exitStatus = 1;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <command> [args...]\n", argv[0]);
    return 2;
  }
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) {
    std::fprintf(stderr, "no session bus: %s\n", error->message);
    return 1;
  }
  // The filter is in place before the name is taken, so not one call is
  // ever answered.
  g_dbus_connection_add_filter(bus, swallowCalls, nullptr, nullptr);

  constexpr guint32 doNotQueue = 4;
  constexpr guint32 primaryOwner = 1;
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
      g_variant_new("(su)", "org.freedesktop.secrets", doNotQueue), G_VARIANT_TYPE("(u)"),
      G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
  if (reply == nullptr) {
    std::fprintf(stderr, "cannot request the name: %s\n", error->message);
    return 1;
  }
  guint32 result = 0;
  g_variant_get(reply, "(u)", &result);
  g_variant_unref(reply);
  if (result != primaryOwner) {
    std::fprintf(stderr, "org.freedesktop.secrets is owned by someone else\n");
    return 1;
  }

  GPid pid = 0;
  if (!g_spawn_async(nullptr, argv + 1, nullptr,
                     static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD |
                                              G_SPAWN_CHILD_INHERITS_STDIN),
                     nullptr, nullptr, &pid, &error)) {
    std::fprintf(stderr, "cannot start %s: %s\n", argv[1], error->message);
    return 1;
  }
  Child child{g_main_loop_new(nullptr, FALSE)};
  g_child_watch_add(
      pid,
      [](GPid, gint status, gpointer data) {
        auto* c = static_cast<Child*>(data);
        c->exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        g_main_loop_quit(c->loop);
      },
      &child);
  g_main_loop_run(child.loop);
  g_main_loop_unref(child.loop);
  g_object_unref(bus);
  return child.exitStatus;
}
