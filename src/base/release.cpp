#include "base/release.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <vector>

#include <nettle/eddsa.h>
#include <nettle/sha2.h>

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

ReleaseDigest releaseDigest(std::span<const std::uint8_t> body) noexcept {
  const std::string_view identifier = NativeBuild::bundleIdentifier;
  sha256_ctx context;
  sha256_init(&context);
  sha256_update(&context, identifier.size(),
                reinterpret_cast<const std::uint8_t*>(identifier.data()));
  sha256_update(&context, body.size(), body.data());
  ReleaseDigest digest;
  sha256_digest(&context, digest.size(), digest.data());
  return digest;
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
  const auto body = file.first(file.size() - releaseTrailerSize);
  const ReleaseDigest digest = releaseDigest(body);
  const std::uint8_t* signature = file.data() + body.size();
  return ed25519_sha512_verify(key->data(), digest.size(), digest.data(), signature)
             ? ReleaseTrailer::valid
             : ReleaseTrailer::invalid;
}

ReleaseTrailer releaseTrailer(const std::filesystem::path& file,
                              std::string_view publicKeyHex) noexcept {
  const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return ReleaseTrailer::absent;
  struct stat info {};
  std::array<char, releaseTrailerMagic.size()> marker{};
  const bool marked =
      fstat(fd, &info) == 0 && S_ISREG(info.st_mode) &&
      static_cast<std::uint64_t>(info.st_size) >= releaseTrailerSize &&
      pread(fd, marker.data(), marker.size(), info.st_size - static_cast<off_t>(marker.size())) ==
          static_cast<ssize_t>(marker.size()) &&
      std::string_view(marker.data(), marker.size()) == releaseTrailerMagic;
  if (!marked) {
    close(fd);
    return ReleaseTrailer::absent;
  }
  const auto size = static_cast<std::size_t>(info.st_size);
  void* mapped = mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
  close(fd);
  if (mapped == MAP_FAILED) return ReleaseTrailer::absent;
  const auto verdict =
      releaseTrailer(std::span(static_cast<const std::uint8_t*>(mapped), size), publicKeyHex);
  munmap(mapped, size);
  return verdict;
}

bool signedRelease() noexcept {
  if (NativeBuild::releasePublicKey.empty()) return false;
  static const bool verified =
      releaseTrailer(std::filesystem::path("/proc/self/exe"), NativeBuild::releasePublicKey) ==
      ReleaseTrailer::valid;
  return verified;
}

}  // namespace vireko
