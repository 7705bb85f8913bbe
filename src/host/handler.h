// The request dispatcher: one request object in, one result object out.
#pragma once

#include <functional>

#include <nlohmann/json.hpp>

namespace vireko {

class VaultStore;

// The current time in seconds since 1970-01-01 00:00 UTC, with fractions.
using Clock = std::function<double()>;
double systemTime() noexcept;

// Handles one request against the store of the connection's origin.
// Returns the result object; throws HostError for the host's own refusals
// and lets every error of its callees (the store, the cipher, the JSON
// library, the account rules) pass unchanged. `now` is read at most once
// per request. Every request but "status" holds the store's lock for its
// vault id (VaultStore::lockForUpdate) around its keyring calls, from
// before a load to after the save or delete that follows it.
nlohmann::json handle(const nlohmann::json& request, VaultStore& vault,
                      const Clock& now = systemTime);

}  // namespace vireko
