#include "crypto/envelope.h"

#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "base/bounded_json.h"
#include "base/failure.h"
#include "crypto/base64url.h"
#include "crypto/random.h"

namespace vireko {
namespace {

using nlohmann::json;

[[noreturn]] void refuse() { throw HostError(HostFailure::invalid); }

// The version is compared as a number, whichever way the JSON wrote it
// (1, 1.0); anything that is not a JSON number is refused.
bool isCurrentVersion(const json& envelope) {
  const auto member = envelope.find(envelopeFormat::versionMember);
  if (member == envelope.end()) return false;
  switch (member->type()) {
    case json::value_t::number_integer:
      return member->get<std::int64_t>() == envelopeFormat::version;
    case json::value_t::number_unsigned:
      return member->get<std::uint64_t>() == static_cast<std::uint64_t>(envelopeFormat::version);
    case json::value_t::number_float:
      return member->get<double>() == envelopeFormat::version;
    default:
      return false;
  }
}

const std::string& stringMember(const json& envelope, std::string_view name) {
  const auto member = envelope.find(name);
  if (member == envelope.end() || !member->is_string()) refuse();
  return member->get_ref<const std::string&>();
}

}  // namespace

json decrypt(const json& envelope, std::string_view keyText) {
  // A non-object envelope has no members, so it fails the first check.
  if (!envelope.is_object() || !isCurrentVersion(envelope)) refuse();
  const std::string& nonceText = stringMember(envelope, envelopeFormat::nonceMember);
  const std::string& ciphertextText = stringMember(envelope, envelopeFormat::ciphertextMember);

  const SecretBytes key = decode(keyText);
  const SecretBytes sealed = decode(ciphertextText);
  const SecretBytes nonce = decode(nonceText);
  // An empty plaintext is never a record, so a lone tag is refused as
  // malformed rather than sent to the cipher.
  if (key.size() != envelopeFormat::keySize || nonce.size() != envelopeFormat::nonceSize ||
      sealed.size() <= envelopeFormat::tagSize) {
    refuse();
  }

  const SecretBytes plaintext = openAesGcm(key, nonce, asBytes(envelopeFormat::formatTag), sealed);

  json record;
  try {
    record = parseJson(plaintext.view());
  } catch (const json::parse_error& error) {
    // nlohmann quotes the offending token in its message; that token is
    // decrypted vault content, so only the error's kind and position travel.
    throw json::parse_error::create(error.id, error.byte, "vault record is not JSON", nullptr);
  }
  // A bare scalar is no JSON document to the extension's reader, so it fails
  // as a parse error, not as a malformed record.
  if (!record.is_object() && !record.is_array()) {
    throw json::parse_error::create(101, 0, "vault record is neither an object nor an array",
                                    nullptr);
  }
  if (!record.is_object()) refuse();
  return record;
}

json encrypt(json envelope, const json& record, std::string_view keyText) {
  std::string plaintext;
  try {
    plaintext = record.dump();
  } catch (const json::type_error& error) {
    // The default message shows the offending byte of the record.
    throw json::type_error::create(error.id, "vault record holds text that is not UTF-8", nullptr);
  }
  const SecretBytes key = decode(keyText);

  std::uint8_t nonce[envelopeFormat::nonceSize];
  fillRandom(nonce);
  const std::vector<std::uint8_t> sealed =
      sealAesGcm(key, nonce, asBytes(envelopeFormat::formatTag), asBytes(plaintext));

  envelope[envelopeFormat::nonceMember] = encode(nonce);
  envelope[envelopeFormat::ciphertextMember] = encode(sealed);
  return envelope;
}

}  // namespace vireko
