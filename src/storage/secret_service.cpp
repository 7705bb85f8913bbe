#include "storage/secret_service.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/failure.h"
#include "storage/secret_bus.h"
#include "storage/secret_prompt.h"
#include "storage/session_key.h"

namespace {

// Session.Close, with no wait for the answer.
void closeSession(GDBusConnection* bus, const std::string& owner, const std::string& session) {
  vireko::keyring::sendMethod(bus, {owner.c_str(), session.c_str(),
                                    "org.freedesktop.Secret.Session", "Close", nullptr, "()"});
}

}  // namespace

namespace vireko {

// One connection to the provider: the bus, the provider's unique name when
// the session was opened (every call goes there, never to the well-known
// name, so that nothing of it reaches a provider that started since), and
// the session, closed when the connection goes.
struct SecretServiceConnection {
  keyring::Connection bus;
  std::string owner;
  std::string session;
  keyring::SessionCipher cipher;

  ~SecretServiceConnection() { closeSession(bus.get(), owner, session); }
};

}  // namespace vireko

namespace {

using vireko::SecretServiceConnection;
using namespace vireko::keyring;

constexpr const char* serviceInterface = "org.freedesktop.Secret.Service";
constexpr const char* collectionInterface = "org.freedesktop.Secret.Collection";
constexpr const char* itemInterface = "org.freedesktop.Secret.Item";

vireko::SecretServiceClient::SessionCounts counts;

// A shared secret starting with a zero byte comes once in 256 sessions;
// eight in a row, never.
constexpr int sessionAttempts = 8;

// Thrown inside one attempt when the provider restarted under us, or
// forgot our session; the caller connects again and tries once more.
struct ServiceGone {};

// What a restart of the provider (or of its Secret Service) looks like: its
// unique name has left the bus, it left while our call waited, or it no
// longer knows our session.
bool serviceGone(const Reply& reply) {
  return reply.error == "org.freedesktop.DBus.Error.ServiceUnknown" ||
         reply.error == "org.freedesktop.DBus.Error.NameHasNoOwner" ||
         reply.error == "org.freedesktop.DBus.Error.NoReply" ||
         reply.error == "org.freedesktop.Secret.Error.NoSession";
}

// Whether the provider we are connected to no longer owns the Secret
// Service's name: it gave the name up or handed it on while its process
// stays (KeePassXC with its integration turned off), so its unique name
// answers, but not as the Secret Service. Asked only after a call failed.
bool ownerChanged(const SecretServiceConnection& connection, const Deadline& deadline);

// Whether a call failed because the provider we are connected to is no
// longer the Secret Service (and not because the deadline passed).
bool providerLeft(const SecretServiceConnection& connection, const Reply& reply,
                  const Deadline& deadline) {
  return !deadline.passed() && (serviceGone(reply) || ownerChanged(connection, deadline));
}

bool validUtf8(std::string_view text) {
  return api().g_utf8_validate_(text.data(), static_cast<gssize>(text.size()), nullptr);
}

GVariant* byteArray(std::span<const std::uint8_t> bytes) {
  return api().g_variant_new_fixed_array_(api().g_variant_type_checked__("y"), bytes.data(),
                                          bytes.size(), 1);
}

std::span<const std::uint8_t> bytesOf(GVariant* array) {
  gsize size = 0;
  const auto* data =
      static_cast<const std::uint8_t*>(api().g_variant_get_fixed_array_(array, &size, 1));
  return {data, size};
}

std::vector<std::string> pathList(GVariant* paths) {
  std::vector<std::string> list;
  const gsize count = api().g_variant_n_children_(paths);
  for (gsize i = 0; i < count; ++i) {
    const Variant child(api().g_variant_get_child_value_(paths, i));
    const gchar* path = nullptr;
    api().g_variant_get_(child.get(), "&o", &path);
    list.emplace_back(path);
  }
  return list;
}

GVariant* pathArray(const std::vector<std::string>& paths) {
  GVariantBuilder builder;
  api().g_variant_builder_init_(&builder, api().g_variant_type_checked__("ao"));
  for (const std::string& path : paths) api().g_variant_builder_add_(&builder, "o", path.c_str());
  return api().g_variant_builder_end_(&builder);
}

// Opens a session with the provider that owns the Secret Service's name now.
std::unique_ptr<SecretServiceConnection> connectService(GCancellable* cancellable) {
  Connection bus = sessionBus(cancellable);
  for (int attempt = 0; attempt < sessionAttempts; ++attempt) {
    const SessionKeyPair keys = SessionKeyPair::generate();
    ++counts.opened;
    const Reply opened = callMethod(
        bus.get(),
        {secretsName, secretsPath, serviceInterface, "OpenSession",
         api().g_variant_new_("(sv)", std::string(sessionAlgorithm).c_str(),
                              byteArray(keys.publicKey())),
         "(vo)", true},
        cancellable);
    if (!opened.ok() || opened.sender.empty()) storageFailure();
    GVariant* output = nullptr;
    const gchar* session = nullptr;
    api().g_variant_get_(opened.body.get(), "(v&o)", &output, &session);
    const Variant serviceKey(output);
    std::optional<SessionCipher> cipher;
    try {
      if (!api().g_variant_is_of_type_(serviceKey.get(), api().g_variant_type_checked__("ay"))) {
        storageFailure();
      }
      cipher = keys.agree(bytesOf(serviceKey.get()));
    } catch (...) {
      // A session we cannot use is not left open in the provider.
      closeSession(bus.get(), opened.sender, session);
      throw;
    }
    if (cipher) {
      return std::unique_ptr<SecretServiceConnection>(new SecretServiceConnection{
          std::move(bus), opened.sender, session, std::move(*cipher)});
    }
    // Providers derive this one's key differently: never used.
    ++counts.leadingZero;
    closeSession(bus.get(), opened.sender, session);
  }
  storageFailure();
}

// A call to the provider of `connection`: the reply, ServiceGone when the
// provider restarted, forgot the session or no longer serves the Secret
// Service (unless the deadline passed), HostError(storage) for every other
// failure.
Variant call(const SecretServiceConnection& connection, const char* path, const char* interface,
             const char* method, GVariant* parameters, const char* replyType,
             const Deadline& deadline) {
  Reply reply = callMethod(connection.bus.get(),
                           {connection.owner.c_str(), path, interface, method, parameters,
                            replyType},
                           deadline.cancellable());
  if (reply.ok()) return std::move(reply.body);
  if (providerLeft(connection, reply, deadline)) throw ServiceGone{};
  storageFailure();
}

bool ownerChanged(const SecretServiceConnection& connection, const Deadline& deadline) {
  const Reply owner = callMethod(connection.bus.get(),
                                 {"org.freedesktop.DBus", "/org/freedesktop/DBus",
                                  "org.freedesktop.DBus", "GetNameOwner",
                                  api().g_variant_new_("(s)", secretsName), "(s)"},
                                 deadline.cancellable());
  if (deadline.passed()) return false;
  if (!owner.ok()) return true;
  const gchar* name = nullptr;
  api().g_variant_get_(owner.body.get(), "(&s)", &name);
  return connection.owner != name;
}

// Completes the prompt a call answered with, if any ("/" is none).
void completeIfPrompted(const SecretServiceConnection& connection, const gchar* prompt,
                        Deadline& deadline) {
  if (std::string_view(prompt) == noObject) return;
  completePrompt(connection.bus.get(), connection.owner, prompt, deadline);
}

// Whether the collection at `path` says it is locked; nothing when that
// cannot be read (no such object, no such property).
std::optional<bool> collectionLocked(const SecretServiceConnection& connection, const char* path,
                                     const Deadline& deadline) {
  const Reply reply = callMethod(
      connection.bus.get(),
      {connection.owner.c_str(), path, "org.freedesktop.DBus.Properties", "Get",
       api().g_variant_new_("(ss)", collectionInterface, "Locked"), "(v)"},
      deadline.cancellable());
  if (!reply.ok()) {
    if (!deadline.passed() && serviceGone(reply)) throw ServiceGone{};
    return std::nullopt;
  }
  GVariant* value = nullptr;
  api().g_variant_get_(reply.body.get(), "(v)", &value);
  const Variant owned(value);
  if (!api().g_variant_is_of_type_(value, api().g_variant_type_checked__("b"))) {
    return std::nullopt;
  }
  gboolean locked = FALSE;
  api().g_variant_get_(value, "b", &locked);
  return locked != FALSE;
}

enum class CollectionState { missing, locked, open };

struct DefaultCollection {
  CollectionState state = CollectionState::missing;
  std::string path;  // the collection's own path, not the alias
};

// The default collection and whether it is unlocked. Only an open one makes
// an empty search mean "no such item": a locked or missing collection may
// simply hide the item.
DefaultCollection defaultCollection(const SecretServiceConnection& connection,
                                    const Deadline& deadline) {
  const Variant alias = call(connection, secretsPath, serviceInterface, "ReadAlias",
                             api().g_variant_new_("(s)", "default"), "(o)", deadline);
  const gchar* path = nullptr;
  api().g_variant_get_(alias.get(), "(&o)", &path);
  DefaultCollection collection{CollectionState::missing, path};
  if (collection.path == noObject) return collection;
  if (const std::optional<bool> locked =
          collectionLocked(connection, collection.path.c_str(), deadline)) {
    collection.state = *locked ? CollectionState::locked : CollectionState::open;
  }
  return collection;
}

struct SearchResult {
  std::vector<std::string> unlocked;
  std::vector<std::string> locked;
};

// SearchItems: the matches, unlocked and locked apart. The search sends our
// attributes alone, not the schema's name: a keyring locked since its
// daemon started still matches them (gnome-keyring shows hashed attributes
// only then).
SearchResult search(const SecretServiceConnection& connection,
                    const vireko::SecretAttributes& attributes, const Deadline& deadline) {
  GVariantBuilder builder;
  api().g_variant_builder_init_(&builder, api().g_variant_type_checked__("a{ss}"));
  for (const auto& [name, value] : attributes) {
    api().g_variant_builder_add_(&builder, "{ss}", name.c_str(), value.c_str());
  }
  const Variant found =
      call(connection, secretsPath, serviceInterface, "SearchItems",
           api().g_variant_new_("(@a{ss})", api().g_variant_builder_end_(&builder)), "(aoao)",
           deadline);
  const Variant unlocked(api().g_variant_get_child_value_(found.get(), 0));
  const Variant locked(api().g_variant_get_child_value_(found.get(), 1));
  return {pathList(unlocked.get()), pathList(locked.get())};
}

bool contains(const std::vector<std::string>& paths, std::string_view path) {
  for (const std::string& p : paths) {
    if (p == path) return true;
  }
  return false;
}

// Unlocks `paths` (items or collections) through the provider's own prompt
// when it asks for one: its password dialog, or KeePassXC's question
// whether this program may have items it locks per client until its user
// allows that client. Without a prompt, every one must have come back
// unlocked; after one, the caller asks again what is still locked.
void unlock(const SecretServiceConnection& connection, const std::vector<std::string>& paths,
            Deadline& deadline) {
  const Variant reply = call(connection, secretsPath, serviceInterface, "Unlock",
                             api().g_variant_new_("(@ao)", pathArray(paths)), "(aoo)", deadline);
  GVariant* unlocked = nullptr;
  const gchar* prompt = nullptr;
  api().g_variant_get_(reply.get(), "(@ao&o)", &unlocked, &prompt);
  const Variant unlockedOwner(unlocked);
  if (std::string_view(prompt) != noObject) {
    completeIfPrompted(connection, prompt, deadline);
  } else if (api().g_variant_n_children_(unlocked) < paths.size()) {
    storageFailure();
  }
}

// The unlocked items that match `attributes`; empty only when the default
// collection is open and nothing matches. Locked matches, or a locked
// default collection, are unlocked first and the search is made again (a
// locked collection may hide its items from the search). With `all`, every
// match must end up unlocked; without it, one unlocked match is enough and
// nothing is unlocked then.
std::vector<std::string> openMatches(const SecretServiceConnection& connection,
                                     const vireko::SecretAttributes& attributes, bool all,
                                     Deadline& deadline) {
  // KeePassXC, at its default "unlock before search", answers a search in a
  // locked database only after its user has typed the password into the
  // dialog the search raised, which no short call limit survives. So a
  // locked default collection is unlocked first, through the Unlock prompt
  // that waits as long as the user may take. Asked of the alias path in
  // one round trip; a provider that cannot tell that way is found out by
  // the search below.
  if (collectionLocked(connection, defaultCollectionPath, deadline).value_or(false)) {
    const DefaultCollection collection = defaultCollection(connection, deadline);
    if (collection.state == CollectionState::locked) unlock(connection, {collection.path}, deadline);
  }
  SearchResult found = search(connection, attributes, deadline);
  if (!found.unlocked.empty() && (!all || found.locked.empty())) return found.unlocked;
  if (!found.locked.empty()) {
    unlock(connection, found.locked, deadline);
  } else {
    const DefaultCollection collection = defaultCollection(connection, deadline);
    if (collection.state == CollectionState::missing) storageFailure();
    if (collection.state == CollectionState::open) return {};
    unlock(connection, {collection.path}, deadline);
  }
  found = search(connection, attributes, deadline);
  if (!found.locked.empty()) storageFailure();
  return found.unlocked;
}

// The secret as the session carries it: (session, IV, ciphertext, type).
GVariant* sealedSecret(const SecretServiceConnection& connection, std::string_view secret,
                       const std::string& contentType) {
  const SealedSecret sealed = connection.cipher.seal(vireko::asBytes(secret));
  return api().g_variant_new_("(o@ay@ays)", connection.session.c_str(), byteArray(sealed.iv),
                              byteArray(sealed.ciphertext), contentType.c_str());
}

// Item.SetSecret: the item's data changes; its label and attributes stay.
void setSecret(const SecretServiceConnection& connection, const std::string& path,
               std::string_view secret, const std::string& contentType, Deadline& deadline) {
  call(connection, path.c_str(), itemInterface, "SetSecret",
       api().g_variant_new_("(@(oayays))", sealedSecret(connection, secret, contentType)), "()",
       deadline);
}

// The secret of the item at `path`. One that is not for our session, or
// does not open under its key, is a failure, never a value.
vireko::SecretBytes readSecret(const SecretServiceConnection& connection, const std::string& path,
                               Deadline& deadline) {
  const Variant reply = call(connection, path.c_str(), itemInterface, "GetSecret",
                             api().g_variant_new_("(o)", connection.session.c_str()),
                             "((oayays))", deadline);
  const gchar* session = nullptr;
  GVariant* iv = nullptr;
  GVariant* ciphertext = nullptr;
  api().g_variant_get_(reply.get(), "((&o@ay@ay&s))", &session, &iv, &ciphertext, nullptr);
  const Variant ivOwner(iv), ciphertextOwner(ciphertext);
  if (connection.session != session) storageFailure();
  std::optional<vireko::SecretBytes> secret =
      connection.cipher.open(bytesOf(iv), bytesOf(ciphertext));
  if (!secret) storageFailure();
  return std::move(*secret);
}

// Collection.CreateItem in the default collection, with "replace": two
// hosts that both found nothing and create the same item at once still end
// with one item. KeePassXC asks its user first (a prompt).
void createItem(const SecretServiceConnection& connection, const std::string& schemaName,
                const vireko::SecretAttributes& attributes, const std::string& label,
                std::string_view secret, const std::string& contentType, Deadline& deadline) {
  GVariantBuilder names;
  api().g_variant_builder_init_(&names, api().g_variant_type_checked__("a{ss}"));
  api().g_variant_builder_add_(&names, "{ss}", "xdg:schema", schemaName.c_str());
  for (const auto& [name, text] : attributes) {
    api().g_variant_builder_add_(&names, "{ss}", name.c_str(), text.c_str());
  }
  GVariantBuilder properties;
  api().g_variant_builder_init_(&properties, api().g_variant_type_checked__("a{sv}"));
  api().g_variant_builder_add_(&properties, "{sv}", "org.freedesktop.Secret.Item.Label",
                               api().g_variant_new_("s", label.c_str()));
  api().g_variant_builder_add_(&properties, "{sv}", "org.freedesktop.Secret.Item.Attributes",
                               api().g_variant_builder_end_(&names));
  const Variant reply =
      call(connection, defaultCollectionPath, collectionInterface, "CreateItem",
           api().g_variant_new_("(@a{sv}@(oayays)b)", api().g_variant_builder_end_(&properties),
                                sealedSecret(connection, secret, contentType), TRUE),
           "(oo)", deadline);
  const gchar* prompt = nullptr;
  api().g_variant_get_(reply.get(), "(&o&o)", nullptr, &prompt);
  completeIfPrompted(connection, prompt, deadline);
}

// Item.Delete; KeePassXC asks its user first (a prompt). False when the
// call failed.
bool deleteItem(const SecretServiceConnection& connection, const std::string& path,
                Deadline& deadline) {
  const Reply reply = callMethod(connection.bus.get(),
                                 {connection.owner.c_str(), path.c_str(), itemInterface, "Delete",
                                  nullptr, "(o)"},
                                 deadline.cancellable());
  if (!reply.ok()) {
    if (providerLeft(connection, reply, deadline)) throw ServiceGone{};
    return false;
  }
  const gchar* prompt = nullptr;
  api().g_variant_get_(reply.body.get(), "(&o)", &prompt);
  completeIfPrompted(connection, prompt, deadline);
  return true;
}

void checkAttributes(const vireko::SecretAttributes& attributes) {
  for (const auto& [name, value] : attributes) {
    if (!validUtf8(name) || !validUtf8(value)) storageFailure();
    // The schema's names only: a typo would match nothing, silently.
    if (name != "app" && name != "service" && name != "account") storageFailure();
  }
}

}  // namespace

namespace vireko {

SecretServiceClient::SecretServiceClient(std::string schemaName, std::chrono::milliseconds deadline,
                                         std::chrono::milliseconds promptDeadline)
    : schemaName_(std::move(schemaName)), deadline_(deadline), promptDeadline_(promptDeadline) {}

SecretServiceClient::~SecretServiceClient() = default;

SecretServiceClient::SessionCounts SecretServiceClient::sessionCounts() noexcept { return counts; }

template <typename Operation>
auto SecretServiceClient::withRetry(Operation&& operation) {
  keyring::Deadline deadline(deadline_, promptDeadline_);
  for (int attempt = 0;; ++attempt) {
    if (!connection_) connection_ = connectService(deadline.cancellable());
    try {
      return operation(*connection_, deadline);
    } catch (const ServiceGone&) {
      connection_.reset();
      ++counts.reconnected;
      if (attempt > 0) keyring::storageFailure();
    }
  }
}

std::optional<SecretBytes> SecretServiceClient::lookup(const SecretAttributes& attributes) {
  checkAttributes(attributes);
  return withRetry([&](const SecretServiceConnection& connection,
                       keyring::Deadline& deadline) -> std::optional<SecretBytes> {
    const std::vector<std::string> paths = openMatches(connection, attributes, false, deadline);
    if (paths.empty()) return std::nullopt;
    return readSecret(connection, paths.front(), deadline);
  });
}

void SecretServiceClient::store(const SecretAttributes& attributes, std::string_view label,
                                std::string_view secret, std::string_view contentType) {
  if (!validUtf8(label) || !validUtf8(secret)) keyring::storageFailure();
  checkAttributes(attributes);
  const std::string labelText(label);
  const std::string type(contentType);
  withRetry([&](const SecretServiceConnection& connection, keyring::Deadline& deadline) {
    // Update in place: an item with our attributes and others beside them
    // (written by another program, or under another schema name) is still
    // ours, and a second item beside it would hide every later save.
    const std::vector<std::string> paths = openMatches(connection, attributes, true, deadline);
    for (const std::string& path : paths) setSecret(connection, path, secret, type, deadline);
    if (paths.empty()) {
      createItem(connection, schemaName_, attributes, labelText, secret, type, deadline);
    }
  });
}

void SecretServiceClient::erase(const SecretAttributes& attributes) {
  checkAttributes(attributes);
  withRetry([&](const SecretServiceConnection& connection, keyring::Deadline& deadline) {
    const std::vector<std::string> paths = openMatches(connection, attributes, true, deadline);
    for (const std::string& path : paths) {
      if (deleteItem(connection, path, deadline)) continue;
      // Another process may have deleted the item since the search; gone
      // is what was asked for.
      if (deadline.passed()) keyring::storageFailure();
      const SearchResult found = search(connection, attributes, deadline);
      if (contains(found.unlocked, path) || contains(found.locked, path)) {
        keyring::storageFailure();
      }
    }
  });
}

void SecretServiceClient::lockDefaultCollection() {
  withRetry([&](const SecretServiceConnection& connection, keyring::Deadline& deadline) {
    const Variant reply =
        call(connection, secretsPath, serviceInterface, "Lock",
             api().g_variant_new_("(@ao)", pathArray({defaultCollectionPath})), "(aoo)", deadline);
    GVariant* locked = nullptr;
    const gchar* prompt = nullptr;
    api().g_variant_get_(reply.get(), "(@ao&o)", &locked, &prompt);
    const Variant lockedOwner(locked);
    if (api().g_variant_n_children_(locked) < 1) keyring::storageFailure();
  });
}

}  // namespace vireko
