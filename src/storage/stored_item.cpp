/*
 * Checks the item's shape, opens its envelope with the key stored beside it, then either returns
 * both as they are or strips the sign-in members and seals the record again in place. otpRecord
 * takes the same path and drops the opened record.
 */
#include "storage/stored_item.h"

#include <string>

#include "accounts/vault_record.h"
#include "base/failure.h"
#include "crypto/envelope.h"

namespace vireko {

using nlohmann::json;

OpenedItem otpRecordOpened(json item) {
  if (!item.is_object()) throw HostError(HostFailure::invalid);
  const auto vault = item.find(storedItem::vaultMember);
  if (vault == item.end() || !vault->is_object()) throw HostError(HostFailure::invalid);
  const auto key = item.find(storedItem::keyMember);
  if (key == item.end() || !key->is_string()) throw HostError(HostFailure::invalid);
  // A reference into item, as vault is an iterator into it: item may be moved from only once both
  // have had their last use.
  const std::string& keyText = key->get_ref<const std::string&>();

  json record = decrypt(*vault, keyText);
  const auto credential = record.find(vaultRecord::credentialMember);
  if (credential == record.end() || !credential->is_object()) {
    throw HostError(HostFailure::invalid);
  }

  const auto mode = record.find(vaultRecord::modeMember);
  const bool otpMode = mode != record.end() && mode->is_string() &&
                       mode->get_ref<const std::string&>() == vaultRecord::otpMode;
  // Presence counts, not value: {"username": null} under mode "otp" is still rewritten.
  if (otpMode && !credential->contains(vaultRecord::usernameMember) &&
      !credential->contains(vaultRecord::passwordMember)) {
    return {std::move(item), std::move(record)};
  }

  credential->erase(std::string(vaultRecord::usernameMember));
  credential->erase(std::string(vaultRecord::passwordMember));
  record[vaultRecord::modeMember] = vaultRecord::otpMode;

  *vault = encrypt(*vault, record, keyText);
  return {std::move(item), std::move(record)};
}

json otpRecord(json item) { return otpRecordOpened(std::move(item)).item; }

}  // namespace vireko
