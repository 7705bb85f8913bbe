// The platform's secret store: the freedesktop Secret Service (GNOME
// Keyring, KeePassXC, KWallet), spoken to over GDBus with an encrypted
// session of our own (storage/session_key.h).
//
// Prompts belong to the provider: when the service answers a call with a
// prompt (KeePassXC does for every new item; a locked collection needs its
// password dialog), the client asks the service to show it and waits for
// the user, up to promptDeadline; then it dismisses the prompt. A locked
// default collection, or a search that finds only locked items, is unlocked
// through the service's own Unlock prompt before the operation goes on.
//
// Every failure of the service (no service on the bus, a dismissed or
// timed-out prompt, a missing default collection, any D-Bus error, a call
// that outlives its deadline) is HostError(storage). Without a display the
// providers dismiss their prompts at once, so a locked keyring still fails
// promptly there.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/secret_bytes.h"

namespace vireko {

struct SecretServiceConnection;

// Attribute name and value pairs that select items: names among "app",
// "service" and "account" (the schema's), all texts valid UTF-8; anything
// else is HostError(storage).
using SecretAttributes = std::vector<std::pair<std::string, std::string>>;

class SecretServiceClient {
 public:
  // How long one operation (all its D-Bus calls together) may take, not
  // counting the time a prompt waits on the user.
  static constexpr std::chrono::milliseconds defaultDeadline{5000};
  // How long a prompt may wait on the user before it is dismissed.
  static constexpr std::chrono::milliseconds defaultPromptDeadline{60000};

  // Connects lazily, on the first operation, so that a process that never
  // touches the keyring never pays for the connection.
  explicit SecretServiceClient(std::string schemaName,
                               std::chrono::milliseconds deadline = defaultDeadline,
                               std::chrono::milliseconds promptDeadline = defaultPromptDeadline);
  ~SecretServiceClient();
  SecretServiceClient(const SecretServiceClient&) = delete;
  SecretServiceClient& operator=(const SecretServiceClient&) = delete;

  // The secret of an item matching `attributes` (the first unlocked one
  // when several match), or nothing when the keyring is open and holds no
  // such item. Locked matches, or a locked default collection, are unlocked
  // first; a match that stays locked is a failure, not a missing item.
  std::optional<SecretBytes> lookup(const SecretAttributes& attributes);

  // Sets `secret` on every item matching `attributes` and changes nothing
  // else about them; only when none matches does it create one in the
  // default collection, with `label`, the attributes and "replace" (so two
  // clients creating the same item at once still end with one).
  void store(const SecretAttributes& attributes, std::string_view label, std::string_view secret,
             std::string_view contentType);

  // Deletes every item matching `attributes`. Finding none is success, and
  // so is an item that another process deleted after the search found it.
  // Locked matches are unlocked first, and if that fails nothing is deleted.
  void erase(const SecretAttributes& attributes);

  // Locks the default collection without a prompt (used by tests to check
  // the locked-keyring paths).
  void lockDefaultCollection();

  // How many sessions this process opened, and why, for the tests: every
  // connection opens one; one whose shared secret starts with a zero byte
  // is replaced before use; a provider that restarted or forgot our session
  // is connected to again.
  struct SessionCounts {
    unsigned opened = 0;
    unsigned leadingZero = 0;
    unsigned reconnected = 0;
  };
  static SessionCounts sessionCounts() noexcept;

 private:
  template <typename Operation>
  auto withRetry(Operation&& operation);

  std::string schemaName_;
  std::chrono::milliseconds deadline_;
  std::chrono::milliseconds promptDeadline_;
  std::unique_ptr<SecretServiceConnection> connection_;
};

}  // namespace vireko
