#include "base/release.h"

#include <array>
#include <cstring>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <vector>

#include <nettle/eddsa.h>

#include "base/native_build.h"

namespace vireko {
namespace {

std::optional<std::array<std::uint8_t, ED25519_KEY_SIZE>> parseKey(std::string_view hex) {
  if (hex.size() != 2 * ED25519_KEY_SIZE) return std::nullopt;
  std::array<std::uint8_t, ED25519_KEY_SIZE> key{};
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < key.size(); ++i) {
    const int high = nibble(hex[2 * i]);
    const int low = nibble(hex[2 * i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    key[i] = static_cast<std::uint8_t>(high << 4 | low);
  }
  return key;
}

}  // namespace

bool hasReleaseTrailer(std::span<const std::uint8_t> file) noexcept {
  return file.size() >= releaseTrailerSize &&
         std::memcmp(file.data() + file.size() - releaseTrailerMagic.size(),
                     releaseTrailerMagic.data(), releaseTrailerMagic.size()) == 0;
}

std::span<const std::uint8_t> releaseBody(std::span<const std::uint8_t> file) noexcept {
  return hasReleaseTrailer(file) ? file.first(file.size() - releaseTrailerSize) : file;
}

std::vector<std::uint8_t> releaseMessage(std::span<const std::uint8_t> body) {
  // Sized once and filled with memcpy: GCC 12 warns falsely about
  // vector::insert of a span here.
  const std::string_view identifier = NativeBuild::bundleIdentifier;
  std::vector<std::uint8_t> message(identifier.size() + body.size());
  std::memcpy(message.data(), identifier.data(), identifier.size());
  if (!body.empty()) std::memcpy(message.data() + identifier.size(), body.data(), body.size());
  return message;
}

std::vector<std::uint8_t> withReleaseTrailer(std::span<const std::uint8_t> body,
                                             std::span<const std::uint8_t> signature) {
  if (signature.size() != releaseSignatureSize) {
    throw std::invalid_argument("a release signature is 64 bytes");
  }
  std::vector<std::uint8_t> file(body.size() + releaseTrailerSize);
  if (!body.empty()) std::memcpy(file.data(), body.data(), body.size());
  std::memcpy(file.data() + body.size(), signature.data(), signature.size());
  std::memcpy(file.data() + body.size() + signature.size(), releaseTrailerMagic.data(),
              releaseTrailerMagic.size());
  return file;
}

ReleaseTrailer releaseTrailer(std::span<const std::uint8_t> file,
                              std::string_view publicKeyHex) noexcept {
  if (!hasReleaseTrailer(file)) return ReleaseTrailer::absent;
  const auto key = parseKey(publicKeyHex);
  if (!key) return ReleaseTrailer::invalid;
  try {
    const auto body = file.first(file.size() - releaseTrailerSize);
    const std::vector<std::uint8_t> message = releaseMessage(body);
    const std::uint8_t* signature = file.data() + body.size();
    return ed25519_sha512_verify(key->data(), message.size(), message.data(), signature)
               ? ReleaseTrailer::valid
               : ReleaseTrailer::invalid;
  } catch (...) {
    return ReleaseTrailer::invalid;
  }
}

ReleaseTrailer releaseTrailer(const std::filesystem::path& file,
                              std::string_view publicKeyHex) noexcept {
  try {
    std::ifstream in(file, std::ios::binary);
    if (!in) return ReleaseTrailer::absent;
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                    std::istreambuf_iterator<char>());
    if (in.bad()) return ReleaseTrailer::absent;
    return releaseTrailer(bytes, publicKeyHex);
  } catch (...) {
    return ReleaseTrailer::absent;
  }
}

bool signedRelease() noexcept {
  if (NativeBuild::releasePublicKey.empty()) return false;
  return releaseTrailer(std::filesystem::path("/proc/self/exe"), NativeBuild::releasePublicKey) ==
         ReleaseTrailer::valid;
}

}  // namespace vireko
