/*
 * Checks vault ids character by character and makes new ones with libuuid, whose lower-case form
 * passes that same check.
 */
#include "storage/vault_store.h"

#include <cstddef>

#include <uuid/uuid.h>

namespace vireko {

bool isVaultId(std::string_view id) noexcept {
  if (id.size() != 36) return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    const char c = id[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  return true;
}

std::string newVaultId() {
  uuid_t uuid;
  uuid_generate_random(uuid);
  // Room for the 36 characters and the terminating null.
  char text[37];
  uuid_unparse_lower(uuid, text);
  return text;
}

}  // namespace vireko
