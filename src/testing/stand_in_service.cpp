/*
 * Stands in for the Secret Service on the session bus while a command runs. The caller's message
 * filter does the answering; the code here connects, claims the name, starts the command and
 * passes on how it ended. The steps run in a fixed order, so the command starts only once the name
 * is held.
 */
#include "testing/stand_in_service.h"

#include <sys/wait.h>

#include <cerrno>
#include <cstdio>

namespace vireko::testing {

int serveSecretsWhileRunning(int argc, char** argv, GDBusMessageFilterFunction filter,
                             const std::function<void()>& ready) {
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
  // The filter is in place before the name is taken, so that it sees every
  // call made to the service.
  g_dbus_connection_add_filter(bus, filter, nullptr, nullptr);

  constexpr guint32 doNotQueue = 4;
  constexpr guint32 primaryOwner = 1;
  // With doNotQueue, a name that is already taken gives an immediate refusal instead of a place in
  // the queue, so a result other than 1 means the service is not ours.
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

  if (ready) ready();
  GPid pid = 0;
  // argv + 1 is the command with its own arguments, ended by argv's null. Without
  // G_SPAWN_DO_NOT_REAP_CHILD, GLib would see to the reaping itself and the waitpid below would
  // find no child.
  if (!g_spawn_async(nullptr, argv + 1, nullptr,
                     static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD |
                                              G_SPAWN_CHILD_INHERITS_STDIN),
                     nullptr, nullptr, &pid, &error)) {
    std::fprintf(stderr, "cannot start %s: %s\n", argv[1], error->message);
    return 1;
  }
  // The filter answers on GDBus's own thread; this one only waits.
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return 1;
  }
  g_object_unref(bus);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace vireko::testing
