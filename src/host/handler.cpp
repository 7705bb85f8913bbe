#include "host/handler.h"

#include <time.h>

#include <cmath>
#include <cstdint>
#include <limits>

#include "accounts/authenticator_account.h"
#include "accounts/otp_generator.h"
#include "accounts/signin_page.h"
#include "accounts/vault_record.h"
#include "base/failure.h"
#include "base/native_build.h"
#include "base/release.h"
#include "base/secret_bytes.h"
#include "crypto/base64url.h"
#include "crypto/envelope.h"
#include "crypto/key_derivation.h"
#include "storage/stored_item.h"
#include "storage/vault_store.h"

namespace vireko {
namespace {

using nlohmann::json;

// A code with fewer whole seconds than this left in its time step would
// expire before the extension has typed it.
constexpr double minimumRemainingSeconds = 5;

[[noreturn]] void fail(HostFailure failure) { throw HostError(failure); }

// A field of the request or item, only when it has the JSON type asked for;
// a field of another type counts as missing.
const json* stringField(const json& object, std::string_view key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? &*it : nullptr;
}

const json* objectField(const json& object, std::string_view key) {
  auto it = object.find(key);
  return it != object.end() && it->is_object() ? &*it : nullptr;
}

const std::string& text(const json* field) { return field->get_ref<const std::string&>(); }

json status() {
  return {{"version", 1},
          {"app_version", NativeBuild::version},
          {"platform", "Linux"},
          {"storage", "Secret Service"},
          {"signedRelease", signedRelease()}};
}

json importVault(const json& request, const std::string& id, VaultStore& vault) {
  const json* envelope = objectField(request, "vault");
  const json* key = stringField(request, "key");
  if (envelope == nullptr || key == nullptr) fail(HostFailure::invalid);

  // A wrong key or a damaged envelope fails here, before anything is stored.
  const json record = decrypt(*envelope, text(key));
  const json* connection = objectField(record, vaultRecord::connectionMember);
  const json* connectionId =
      connection ? stringField(*connection, vaultRecord::connectionIdMember) : nullptr;
  if (connectionId == nullptr || text(connectionId) != id) fail(HostFailure::invalid);

  json item = otpRecord({{storedItem::vaultMember, *envelope},
                         {storedItem::keyMember, *key},
                         {storedItem::lockedMember, false}});
  const json* migrated = objectField(item, storedItem::vaultMember);
  if (migrated == nullptr) fail(HostFailure::invalid);
  // Only a vault whose account the host can serve is stored.
  account(decrypt(*migrated, text(key)));

  // Under the item's lock, so that a request which loaded the old item
  // cannot save it back over this one afterwards.
  const FileLock writer = vault.lockForUpdate(id);
  vault.save(id, item);
  return json::object();
}

// Loads the item and brings it to its current form, saving the rewrite so
// that an older record loses its user name and password for good.
//
// A stored item without an object "vault" or a string "key" is damaged
// data, not a bad request: it is refused as a storage failure here, before
// the migration step would call it invalid, so every request type that
// loads it answers alike.
OpenedItem prepared(const std::string& id, VaultStore& vault) {
  const json stored = vault.load(id);
  if (objectField(stored, storedItem::vaultMember) == nullptr ||
      stringField(stored, storedItem::keyMember) == nullptr) {
    fail(HostFailure::storage);
  }
  OpenedItem opened = otpRecordOpened(stored);
  if (opened.item != stored) vault.save(id, opened.item);
  return opened;
}

json unlock(const json& request, const std::string& id, json item, VaultStore& vault) {
  const json* password = stringField(request, "password");
  const json* salt = stringField(item[storedItem::vaultMember], envelopeFormat::saltMember);
  if (password == nullptr || salt == nullptr) fail(HostFailure::locked);

  const SecretBytes saltBytes = decode(text(salt));
  const SecretBytes derivedKey = derived(text(password), saltBytes);
  const SecretBytes storedKey = decode(text(stringField(item, storedItem::keyMember)));
  // Compared without an early exit, so the time taken tells nothing about
  // how much of the key a guess got right.
  if (derivedKey.size() != storedKey.size() || !equalConstantTime(derivedKey, storedKey)) {
    fail(HostFailure::locked);
  }

  item[storedItem::lockedMember] = false;
  vault.save(id, item);
  return json::object();
}

json metadata(json record) {
  json& credential = record[vaultRecord::credentialMember];
  for (std::string_view member : vaultRecord::secretCredentialMembers) credential.erase(member);
  record.erase(vaultRecord::claimMember);
  return record;
}

// Milliseconds as a JSON integer whenever the value is one, as the
// extension reads a plain number.
json milliseconds(double value) {
  if (std::trunc(value) == value && std::fabs(value) < 9007199254740992.0) {
    return static_cast<std::int64_t>(value);
  }
  return value;
}

json fill(const json& request, const AuthenticatorAccount& account, const Clock& clock) {
  const json* url = stringField(request, "url");
  if (url == nullptr || !supported(text(url), account)) fail(HostFailure::invalid);

  // One reading of the clock serves the expiry check, the code and its end,
  // so the three always agree on the time step.
  const double now = clock();
  const double period = static_cast<double>(account.period);
  // Whole seconds modulo the period in integers, exactly as the floating
  // remainder gives it (its sign is the time's): the program then needs
  // nothing of the maths library, which each start would load. A time
  // beyond them is one the code refuses anyway.
  if (std::fabs(now) < 9.2e18) {
    const auto seconds = static_cast<std::int64_t>(std::trunc(now));
    const double remaining = period - static_cast<double>(seconds % account.period);
    if (remaining < minimumRemainingSeconds) fail(HostFailure::expiring);
  }

  std::string code = OTPGenerator::code(account, now);
  const double validUntil = (std::floor(now / period) + 1) * period * 1000;
  return {{"code", std::move(code)}, {"valid_until", milliseconds(validUntil)}};
}

// `record` is the plaintext of the item's envelope, already opened while the
// item was prepared: the same bytes under the same key decrypt the same way.
json openVault(const std::string& type, const json& request, const json& item, json record,
               const Clock& clock) {
  const auto locked = item.find(storedItem::lockedMember);
  if (locked == item.end() || !locked->is_boolean() || locked->get<bool>()) {
    fail(HostFailure::locked);
  }
  const AuthenticatorAccount opened = account(record);
  if (type == "metadata") return metadata(std::move(record));
  if (type == "fill") return fill(request, opened, clock);
  fail(HostFailure::invalid);
}

}  // namespace

double systemTime() noexcept {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

json handle(const json& request, VaultStore& vault, const Clock& now) {
  const json* type = stringField(request, "type");
  if (request.empty() || type == nullptr) fail(HostFailure::invalid);
  const std::string& kind = text(type);
  if (kind == "status") return status();

  const json* idField = stringField(request, "id");
  if (idField == nullptr) fail(HostFailure::invalid);
  const std::string& id = text(idField);
  if (kind == "delete") {
    const FileLock writer = vault.lockForUpdate(id);
    vault.remove(id);
    return json::object();
  }
  if (kind == "import") return importVault(request, id, vault);

  // Every other type, unknown ones included, first brings the stored item
  // to its current form, and may save it. From before that load to after
  // the request's last keyring call no other process writes the item: a
  // delete or an import that lands in between would otherwise be undone by
  // the save of the copy loaded here.
  FileLock writer = vault.lockForUpdate(id);
  auto [item, record] = prepared(id, vault);
  if (kind == "lock") {
    item[storedItem::lockedMember] = true;
    vault.save(id, item);
    return json::object();
  }
  if (kind == "unlock") return unlock(request, id, std::move(item), vault);
  // Opening the vault makes no keyring call: other processes may go on.
  writer = FileLock();
  return openVault(kind, request, item, std::move(record), now);
}

}  // namespace vireko
