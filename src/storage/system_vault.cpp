#include "storage/system_vault.h"

#include <cstdint>

#include <nettle/sha2.h>

#include "base/bounded_json.h"
#include "base/failure.h"
#include "base/hex.h"

namespace vireko {
namespace {

constexpr const char* schemaName = "app.vireko.secure_storage.Vault";
constexpr std::string_view itemLabel = "Vireko Secure Storage vault";

}  // namespace

SystemVault::SystemVault(std::string origin, std::string service,
                         std::chrono::milliseconds deadline, std::chrono::milliseconds lockDeadline)
    : origin_(std::move(origin)),
      service_(std::move(service)),
      lockDeadline_(lockDeadline),
      client_(schemaName, deadline) {}

SecretAttributes SystemVault::query(std::string_view id) const {
  if (!isVaultId(id)) throw HostError(HostFailure::invalid);
  // The id goes in verbatim: two spellings of one UUID name two items.
  return {{"app", std::string(keyringApp)},
          {"service", service_},
          {"account", origin_ + "|" + std::string(id)}};
}

void SystemVault::save(std::string_view id, const nlohmann::json& item) {
  // Serialising first: an item that cannot be written fails with the
  // serialiser's own error before the id is even looked at.
  const std::string data = item.dump();
  // Plain text: KWallet keeps the content type each write gives (GNOME
  // Keyring answers text/plain whatever was sent), and secret-tool, like
  // most keyring tools, shows only a text/plain secret.
  client_.store(query(id), itemLabel, data, "text/plain");
}

nlohmann::json SystemVault::load(std::string_view id) {
  std::optional<SecretBytes> data = client_.lookup(query(id));
  if (!data) throw HostError(HostFailure::storage);
  nlohmann::json item = parseJson(data->view());
  if (!item.is_object()) throw HostError(HostFailure::storage);
  return item;
}

void SystemVault::remove(std::string_view id) { client_.erase(query(id)); }

FileLock SystemVault::lockForUpdate(std::string_view id) {
  if (!isVaultId(id)) throw HostError(HostFailure::invalid);
  return FileLock::acquire(vaultLockName(origin_, id), lockDeadline_);
}

std::string vaultLockName(std::string_view origin, std::string_view id) {
  // Hashed: the name is short and fixed in form whatever the origin, and
  // the lock directory does not list which vaults exist.
  sha256_ctx context;
  sha256_init(&context);
  sha256_update(&context, origin.size(), reinterpret_cast<const std::uint8_t*>(origin.data()));
  sha256_update(&context, 1, reinterpret_cast<const std::uint8_t*>("|"));
  sha256_update(&context, id.size(), reinterpret_cast<const std::uint8_t*>(id.data()));
  std::uint8_t digest[SHA256_DIGEST_SIZE];
  sha256_digest(&context, sizeof digest, digest);
  return "vault-" + hexText(digest);
}

void removeService(std::string_view service, std::chrono::milliseconds deadline) {
  SecretServiceClient client(schemaName, deadline);
  client.erase({{"app", std::string(keyringApp)}, {"service", std::string(service)}});
}

}  // namespace vireko
