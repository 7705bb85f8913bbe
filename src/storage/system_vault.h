// SystemVault: the vault store in the user's Secret Service keyring.
//
// One keyring item per (service, origin, vault id), in the default
// collection, with the attributes
//   app     = "app.vireko.secure_storage"  (every search sends it)
//   service = the store's service name
//   account = origin + "|" + vault id
// and the stored item's compact JSON as its secret. An origin admitted by
// the host never contains "|", so accounts of two origins never collide.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "storage/secret_service.h"
#include "storage/vault_store.h"

namespace vireko {

// The value of the "app" attribute on every item this program writes.
inline constexpr std::string_view keyringApp = "app.vireko.secure_storage";

class SystemVault final : public VaultStore {
 public:
  // How long lockForUpdate waits for another process to finish with the
  // item: far longer than a request holds it (a key derivation and a few
  // keyring calls), short enough that a stuck holder gives the extension an
  // answer.
  static constexpr std::chrono::milliseconds defaultLockDeadline{10000};

  // Does no I/O; the keyring is reached on the first operation.
  explicit SystemVault(std::string origin, std::string service = std::string(liveService),
                       std::chrono::milliseconds deadline = SecretServiceClient::defaultDeadline,
                       std::chrono::milliseconds lockDeadline = defaultLockDeadline);

  const std::string& origin() const noexcept { return origin_; }
  const std::string& service() const noexcept { return service_; }

  // The attributes that address the item of `id`. Throws HostError(invalid)
  // when `id` is not a UUID; makes no D-Bus call.
  SecretAttributes query(std::string_view id) const;

  void save(std::string_view id, const nlohmann::json& item) override;
  nlohmann::json load(std::string_view id) override;
  void remove(std::string_view id) override;
  // An flock (base/file_lock.h) named by a hash of the origin and the id,
  // so that every host process of this user serving that origin meets it.
  FileLock lockForUpdate(std::string_view id) override;

 private:
  std::string origin_;
  std::string service_;
  std::chrono::milliseconds lockDeadline_;
  SecretServiceClient client_;
};

// The lock file name of the item of `origin` and `id`.
std::string vaultLockName(std::string_view origin, std::string_view id);

// Deletes every item of `service`, whatever its origin and vault id. Finding
// none is success; a locked item or any keyring failure is
// HostError(storage), and then nothing has been deleted.
void removeService(std::string_view service,
                   std::chrono::milliseconds deadline = SecretServiceClient::defaultDeadline);

}  // namespace vireko
