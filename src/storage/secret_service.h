// The platform's secret store: the freedesktop Secret Service (GNOME
// Keyring, KWallet, KeePassXC) reached through libsecret.
//
// Every failure of the service (no service on the bus, a locked keyring, a
// missing default collection, any D-Bus error, a call that outlives its
// deadline) is HostError(storage). No call ever shows a keyring prompt or
// waits on one: prompts are refused on the spot.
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

// Attribute name and value pairs that select items. All texts must be
// valid UTF-8.
using SecretAttributes = std::vector<std::pair<std::string, std::string>>;

class SecretServiceClient {
 public:
  // How long one operation (all its D-Bus calls together) may take.
  static constexpr std::chrono::milliseconds defaultDeadline{5000};

  // Connects lazily, on the first operation, so that a process that never
  // touches the keyring never pays for the connection.
  explicit SecretServiceClient(std::string schemaName,
                               std::chrono::milliseconds deadline = defaultDeadline);
  ~SecretServiceClient();
  SecretServiceClient(const SecretServiceClient&) = delete;
  SecretServiceClient& operator=(const SecretServiceClient&) = delete;

  // The secret of the one item matching `attributes`, or nothing when the
  // keyring is open and holds no such item. A matching item that is locked
  // is a failure, not a missing item.
  std::optional<SecretBytes> lookup(const SecretAttributes& attributes);

  // Stores `secret` in the default collection, replacing the item with the
  // same attributes if there is one.
  void store(const SecretAttributes& attributes, std::string_view label, std::string_view secret,
             std::string_view contentType);

  // Deletes every item matching `attributes`. Finding none is success, and
  // so is an item that another process deleted after the search found it;
  // any locked match fails the whole call before anything is deleted.
  void erase(const SecretAttributes& attributes);

  // Locks the default collection without a prompt (used by tests to check
  // the locked-keyring paths).
  void lockDefaultCollection();

 private:
  template <typename Operation>
  auto withRetry(Operation&& operation);

  std::string schemaName_;
  std::chrono::milliseconds deadline_;
  std::unique_ptr<SecretServiceConnection> connection_;
};

}  // namespace vireko
