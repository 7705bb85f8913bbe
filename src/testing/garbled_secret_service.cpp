// A Secret Service that sets up sessions properly and then hands out
// secrets that no session could have made, for the tests of what the client
// does with them.
//
//   vireko_garbled_secret_service <command> [args...]
//
// Owns org.freedesktop.secrets on the session bus, then runs the command and
// passes on its exit status. Its one collection is open; a search finds one
// item, named after the search's "service" attribute, and GetSecret on it
// answers as that name says:
//   sound          the item {"key":"k"}, sealed as it should be
//   bad_padding    one block whose last byte is 0, which no padding ends in
//   cut_short      a sound ciphertext less its last 5 bytes
//   block_missing  a sound ciphertext less its last block
//   short_iv       a sound ciphertext with half its IV
//   empty          no IV and no ciphertext
//   other_session  a sound secret, for another session than the caller's
//   wrong_type     a reply of another type than a secret
//   hand_over      the first time: the name goes to a second connection of
//                  this process, queued for it from the start, and the call
//                  fails as on a provider whose Secret Service was turned
//                  off (its unique name stays on the bus); then: sound
// Run it inside a bus of its own (dbus-run-session), never on a real
// desktop's bus.
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include <gio/gio.h>

#include "storage/session_key.h"
#include "testing/stand_in_service.h"

namespace {

using vireko::keyring::SealedSecret;
using vireko::keyring::SessionCipher;
using vireko::keyring::SessionKeyPair;

constexpr const char* itemFolder = "/org/freedesktop/secrets/collection/fake/";
constexpr std::string_view soundItem = R"({"key":"k"})";

std::mutex sessionsMutex;
std::map<std::string, std::optional<SessionCipher>> sessions;
int sessionCount = 0;

GVariant* bytes(const std::vector<std::uint8_t>& data) {
  return g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, data.data(), data.size(), 1);
}

GVariant* openSession(GVariant* parameters) {
  GVariant* input = nullptr;
  const gchar* algorithm = nullptr;
  g_variant_get(parameters, "(&sv)", &algorithm, &input);
  gsize size = 0;
  const auto* clientKey =
      static_cast<const std::uint8_t*>(g_variant_get_fixed_array(input, &size, 1));
  const SessionKeyPair ours = SessionKeyPair::generate();
  std::optional<SessionCipher> cipher = ours.agree({clientKey, size});
  g_variant_unref(input);
  const auto key = ours.publicKey();
  std::lock_guard lock(sessionsMutex);
  const std::string path = "/org/freedesktop/secrets/session/s" + std::to_string(++sessionCount);
  sessions.insert_or_assign(path, std::move(cipher));
  return g_variant_new("(@vo)",
                       g_variant_new_variant(bytes({key.begin(), key.end()})), path.c_str());
}

GVariant* search(GVariant* parameters) {
  GVariant* attributes = nullptr;
  g_variant_get(parameters, "(@a{ss})", &attributes);
  const gchar* service = "sound";
  g_variant_lookup(attributes, "service", "&s", &service);
  const std::string item = itemFolder + std::string(service);
  const gchar* found[] = {item.c_str(), nullptr};
  const gchar* none[] = {nullptr};
  GVariant* reply = g_variant_new("(^ao^ao)", found, none);
  g_variant_unref(attributes);
  return reply;
}

std::atomic<bool> handedOver{false};

GVariant* secret(GDBusConnection* bus, const std::string& path, GVariant* parameters) {
  const std::string mode = path.substr(std::string_view(itemFolder).size());
  if (mode == "wrong_type") return g_variant_new("(s)", "nonsense");
  if (mode == "hand_over" && !handedOver.exchange(true)) {
    GDBusMessage* release = g_dbus_message_new_method_call(
        "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ReleaseName");
    g_dbus_message_set_body(release, g_variant_new("(s)", "org.freedesktop.secrets"));
    g_dbus_message_set_flags(release, G_DBUS_MESSAGE_FLAGS_NO_REPLY_EXPECTED);
    g_dbus_connection_send_message(bus, release, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr, nullptr);
    g_object_unref(release);
    return nullptr;
  }
  const gchar* session = nullptr;
  g_variant_get(parameters, "(&o)", &session);
  std::lock_guard lock(sessionsMutex);
  const auto known = sessions.find(session);
  if (known == sessions.end() || !known->second) return nullptr;
  const SessionCipher& cipher = *known->second;

  SealedSecret sealed = cipher.seal(vireko::asBytes(soundItem));
  std::string replySession = session;
  if (mode == "bad_padding") {
    // A block sealed on its own is followed by a whole block of padding;
    // without that, the block itself is the last one.
    std::vector<std::uint8_t> block(16, '7');
    block.back() = 0;
    sealed = cipher.seal(block);
    sealed.ciphertext.resize(16);
  } else if (mode == "cut_short") {
    sealed.ciphertext.resize(sealed.ciphertext.size() - 5);
  } else if (mode == "block_missing") {
    sealed = cipher.seal(vireko::asBytes(R"({"key":"a value long enough for three blocks"})"));
    sealed.ciphertext.resize(sealed.ciphertext.size() - 16);
  } else if (mode == "short_iv") {
    sealed.iv.resize(8);
  } else if (mode == "empty") {
    sealed.iv.clear();
    sealed.ciphertext.clear();
  } else if (mode == "other_session") {
    replySession = "/org/freedesktop/secrets/session/other";
  }
  return g_variant_new("((o@ay@ays))", replySession.c_str(), bytes(sealed.iv),
                       bytes(sealed.ciphertext), "text/plain");
}

// Answers every call on GDBus's worker thread, before anything else sees it.
GDBusMessage* answer(GDBusConnection* bus, GDBusMessage* message, gboolean incoming, gpointer) {
  if (!incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL) {
    return message;
  }
  const std::string member = g_dbus_message_get_member(message);
  const std::string path = g_dbus_message_get_path(message);
  GVariant* parameters = g_dbus_message_get_body(message);
  GVariant* body = nullptr;
  if (member == "OpenSession") {
    body = openSession(parameters);
  } else if (member == "Get") {
    body = g_variant_new("(v)", g_variant_new_boolean(FALSE));
  } else if (member == "SearchItems") {
    body = search(parameters);
  } else if (member == "GetSecret") {
    body = secret(bus, path, parameters);
  } else if (member == "Close") {
    g_object_unref(message);
    return nullptr;
  }
  GDBusMessage* reply =
      body != nullptr
          ? g_dbus_message_new_method_reply(message)
          : g_dbus_message_new_method_error_literal(
                message, "org.freedesktop.DBus.Error.UnknownMethod", "not in this service");
  if (body != nullptr) g_dbus_message_set_body(reply, body);
  g_dbus_connection_send_message(bus, reply, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr, nullptr);
  g_object_unref(reply);
  g_object_unref(message);
  return nullptr;
}

}  // namespace

// A second connection, queued for the name behind the first, for
// hand_over.
void queueSecondOwner() {
  GError* error = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  GDBusConnection* second = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  g_free(address);
  if (second == nullptr) {
    std::fprintf(stderr, "no second connection: %s\n", error->message);
    std::exit(1);
  }
  g_dbus_connection_add_filter(second, answer, nullptr, nullptr);
  GVariant* queued = g_dbus_connection_call_sync(
      second, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "RequestName", g_variant_new("(su)", "org.freedesktop.secrets", 0u), G_VARIANT_TYPE("(u)"),
      G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
  if (queued == nullptr) {
    std::fprintf(stderr, "cannot queue for the name: %s\n", error->message);
    std::exit(1);
  }
  g_variant_unref(queued);
}

int main(int argc, char** argv) {
  return vireko::testing::serveSecretsWhileRunning(argc, argv, answer, queueSecondOwner);
}
