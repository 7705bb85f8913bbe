// A Secret Service that never answers, for the deadline tests.
//
//   vireko_hung_secret_service <command> [args...]
//
// Owns org.freedesktop.secrets on the session bus, then runs the command and
// passes on its exit status. Every method call that reaches the service is
// swallowed: no reply and no error ever goes back, as from a daemon stuck on
// a prompt or a dead disk. Run it inside a bus of its own (dbus-run-session),
// never on a real desktop's bus.
#include "testing/stand_in_service.h"

namespace {

GDBusMessage* swallowCalls(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer) {
  if (incoming && g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_METHOD_CALL) {
    g_object_unref(message);
    return nullptr;
  }
  return message;
}

}  // namespace

int main(int argc, char** argv) {
  return vireko::testing::serveSecretsWhileRunning(argc, argv, swallowCalls);
}
