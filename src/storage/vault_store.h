// The vault store: one stored item (a JSON object) per origin and vault id.
//
// VaultStore is the seam between the request handlers and the platform's
// secret store. SystemVault (storage/system_vault.h) keeps the items in the
// user's Secret Service keyring; testing/memory_vault.h is the in-memory
// stand-in the fuzzers and the handler tests use.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/file_lock.h"

namespace vireko {

// The live service name of every vault item.
inline constexpr std::string_view liveService = "app.vireko.secure-storage.v1";

// The service of the one item the self-test keeps on a keyring that keeps
// what is deleted (selftest/self_check.h). Removing every saved account
// removes it too.
inline constexpr std::string_view standingTestService = "app.vireko.secure-storage.test.standing";

// True when `id` is a UUID in its 36-character text form: 8-4-4-4-12
// hexadecimal digits in either case. Nothing else (version, variant) is
// checked.
bool isVaultId(std::string_view id) noexcept;

// A new random UUID in its lower-case text form.
std::string newVaultId();

class VaultStore {
 public:
  virtual ~VaultStore() = default;

  // Stores `item` under `id`, replacing any earlier item of that id.
  // Throws nlohmann::json's error when the item cannot be serialised (before
  // the id is looked at), HostError(invalid) for an id that is not a UUID,
  // HostError(storage) when the store refuses.
  virtual void save(std::string_view id, const nlohmann::json& item) = 0;

  // The object stored under `id`. Throws HostError(invalid) for an id that
  // is not a UUID, HostError(storage) when there is no item, it cannot be
  // read or it is not a JSON object, and nlohmann::json's parse error when
  // its data is not JSON or nests deeper than maximumJsonDepth
  // (base/bounded_json.h).
  virtual nlohmann::json load(std::string_view id) = 0;

  // Deletes the item of `id`; succeeds when there is none. Throws
  // HostError(invalid) for an id that is not a UUID, HostError(storage)
  // when the store refuses.
  virtual void remove(std::string_view id) = 0;

  // Makes this caller the only writer of `id` until the returned lock is
  // released: every request that writes an item (and every one that reads
  // it to write it back) holds this lock around its keyring calls, so no
  // other process can slip a write in between its load and its save.
  // Throws HostError(invalid) for an id that is not a UUID, before anything
  // else, and HostError(storage) when the lock cannot be had in time.
  virtual FileLock lockForUpdate(std::string_view id) = 0;
};

}  // namespace vireko
