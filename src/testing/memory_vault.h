// An in-memory vault store: the same contract as the keyring store
// (storage/system_vault.h) without a Secret Service, so a fuzzer can run a
// whole session of requests in microseconds and the handler tests run
// without a keyring too.
//
// Items are kept as their compact JSON text and parsed again on load, as the
// keyring store does, so every item takes the same serialise-and-parse round
// trip it takes in production.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/bounded_json.h"
#include "base/failure.h"
#include "storage/vault_store.h"

namespace vireko::testing {

class MemoryVault final : public VaultStore {
 public:
  void save(std::string_view id, const nlohmann::json& item) override {
    // Serialised before the id is checked, as the keyring store does.
    std::string data = item.dump();
    checkId(id);
    items_[std::string(id)] = std::move(data);
  }

  nlohmann::json load(std::string_view id) override {
    checkId(id);
    const auto found = items_.find(std::string(id));
    if (found == items_.end()) throw HostError(HostFailure::storage);
    nlohmann::json item = parseJson(found->second);
    if (!item.is_object()) throw HostError(HostFailure::storage);
    return item;
  }

  void remove(std::string_view id) override {
    checkId(id);
    items_.erase(std::string(id));
  }

  // One process, one caller at a time: there is no other writer to keep
  // out.
  FileLock lockForUpdate(std::string_view id) override {
    checkId(id);
    return FileLock();
  }

  const std::map<std::string, std::string>& items() const noexcept { return items_; }

 private:
  static void checkId(std::string_view id) {
    if (!isVaultId(id)) throw HostError(HostFailure::invalid);
  }

  std::map<std::string, std::string> items_;
};

}  // namespace vireko::testing
