#include "crypto/base64url.h"

#include <nettle/base64.h>

#include "base/failure.h"

namespace vireko {
namespace {

bool inAlphabet(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

[[noreturn]] void refuse() { throw HostError(HostFailure::invalid); }

}  // namespace

SecretBytes decode(std::string_view text) {
  // The length bound comes first so that no later step ever walks an
  // oversized text.
  if (text.size() > maximumBase64urlLength || text.empty()) refuse();
  // nettle's decoder skips white space and accepts "=" anywhere in the final
  // group, so the alphabet is enforced here, before it sees the text.
  for (char c : text) {
    if (!inAlphabet(c)) refuse();
  }
  // One leftover character carries only 6 bits, not a whole byte; nettle
  // would quietly accept it as zero bytes once padded.
  const std::size_t remainder = text.size() % 4;
  if (remainder == 1) refuse();

  // Exact, so nettle (which takes no output capacity) cannot write past it.
  SecretBytes bytes(text.size() / 4 * 3 + (remainder ? remainder - 1 : 0));
  base64_decode_ctx context;
  base64url_decode_init(&context);
  std::size_t written = 0;
  if (!base64_decode_update(&context, &written, bytes.data(), text.size(), text.data())) refuse();
  // nettle only finishes a partial group that is padded; the padding is also
  // where it refuses a group whose unused low bits are set.
  static constexpr char padding[] = "==";
  const std::size_t paddingLength = remainder ? 4 - remainder : 0;
  std::size_t tail = 0;
  if (paddingLength != 0 &&
      !base64_decode_update(&context, &tail, bytes.data() + written, paddingLength, padding)) {
    refuse();
  }
  if (!base64_decode_final(&context) || written + tail != bytes.size()) refuse();
  return bytes;
}

std::string encode(std::span<const std::uint8_t> bytes) {
  std::string text(BASE64_ENCODE_LENGTH(bytes.size()) + BASE64_ENCODE_FINAL_LENGTH, '\0');
  base64_encode_ctx context;
  base64url_encode_init(&context);
  std::size_t length = base64_encode_update(&context, text.data(), bytes.size(), bytes.data());
  length += base64_encode_final(&context, text.data() + length);
  text.resize(length);
  while (!text.empty() && text.back() == '=') text.pop_back();
  return text;
}

}  // namespace vireko
