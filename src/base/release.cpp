#include "base/release.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nettle/eddsa.h>
#include <nettle/sha2.h>

#include "base/file_lock.h"
#include "base/hex.h"
#include "base/native_build.h"

namespace vireko {
namespace {

std::optional<std::array<std::uint8_t, ED25519_KEY_SIZE>> parseKey(std::string_view hex) {
  std::array<std::uint8_t, ED25519_KEY_SIZE> key{};
  if (!parseHex(hex, key)) return std::nullopt;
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

namespace {

// Ed25519 is in libhogweed, nettle's public-key half, which nothing but this
// check needs: it is loaded at the first check instead of at every start,
// which each connection's process would pay for. Every system with nettle
// has it beside it (GnuTLS needs both). Nothing when it cannot be loaded,
// and then no signature verifies.
using Ed25519Verify = decltype(&nettle_ed25519_sha512_verify);
Ed25519Verify ed25519Verify() noexcept {
  static const Ed25519Verify verify = []() -> Ed25519Verify {
    void* library = ::dlopen("libhogweed.so.6", RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) return nullptr;
    return reinterpret_cast<Ed25519Verify>(::dlsym(library, "nettle_ed25519_sha512_verify"));
  }();
  return verify;
}

}  // namespace

ReleaseTrailer releaseTrailer(std::span<const std::uint8_t> file,
                              std::string_view publicKeyHex) noexcept {
  if (!hasReleaseTrailer(file)) return ReleaseTrailer::absent;
  const auto key = parseKey(publicKeyHex);
  if (!key) return ReleaseTrailer::invalid;
  const auto body = file.first(file.size() - releaseTrailerSize);
  const ReleaseDigest digest = releaseDigest(body);
  const std::uint8_t* signature = file.data() + body.size();
  const auto verify = ed25519Verify();
  return verify != nullptr && verify(key->data(), digest.size(), digest.data(), signature)
             ? ReleaseTrailer::valid
             : ReleaseTrailer::invalid;
}

namespace {

// The verdict for the open file `fd`, its marker looked at before anything
// else. Only a regular file counts.
ReleaseTrailer releaseTrailerOf(int fd, std::string_view publicKeyHex) noexcept {
  struct stat info {};
  std::array<char, releaseTrailerMagic.size()> marker{};
  const bool marked =
      fstat(fd, &info) == 0 && S_ISREG(info.st_mode) &&
      static_cast<std::uint64_t>(info.st_size) >= releaseTrailerSize &&
      pread(fd, marker.data(), marker.size(), info.st_size - static_cast<off_t>(marker.size())) ==
          static_cast<ssize_t>(marker.size()) &&
      std::string_view(marker.data(), marker.size()) == releaseTrailerMagic;
  if (!marked) return ReleaseTrailer::absent;
  const auto size = static_cast<std::size_t>(info.st_size);
  void* mapped = mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
  if (mapped == MAP_FAILED) return ReleaseTrailer::absent;
  const auto verdict =
      releaseTrailer(std::span(static_cast<const std::uint8_t*>(mapped), size), publicKeyHex);
  munmap(mapped, size);
  return verdict;
}

// Opened without waiting: a FIFO in the file's place would block an
// ordinary open until something wrote to it.
int openForReading(const std::filesystem::path& file) noexcept {
  return open(file.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
}

}  // namespace

ReleaseTrailer releaseTrailer(const std::filesystem::path& file,
                              std::string_view publicKeyHex) noexcept {
  const int fd = openForReading(file);
  if (fd < 0) return ReleaseTrailer::absent;
  const auto verdict = releaseTrailerOf(fd, publicKeyHex);
  close(fd);
  return verdict;
}

namespace {

// The name under which a verified executable is remembered: a digest of the
// release key and the file's identity (device, inode, size, modification
// and change times). Any change to the file changes its change time, and
// only the system can set that back, so a remembered name never stands for
// other bytes.
std::string rememberedName(const struct stat& file, std::string_view publicKeyHex) {
  const std::uint64_t identity[] = {static_cast<std::uint64_t>(file.st_dev),
                                    static_cast<std::uint64_t>(file.st_ino),
                                    static_cast<std::uint64_t>(file.st_size),
                                    static_cast<std::uint64_t>(file.st_mtim.tv_sec),
                                    static_cast<std::uint64_t>(file.st_mtim.tv_nsec),
                                    static_cast<std::uint64_t>(file.st_ctim.tv_sec),
                                    static_cast<std::uint64_t>(file.st_ctim.tv_nsec)};
  sha256_ctx context;
  sha256_init(&context);
  sha256_update(&context, publicKeyHex.size(),
                reinterpret_cast<const std::uint8_t*>(publicKeyHex.data()));
  sha256_update(&context, sizeof identity, reinterpret_cast<const std::uint8_t*>(identity));
  std::uint8_t digest[16];
  sha256_digest(&context, sizeof digest, digest);
  return "verified-release-" + hexText(digest);
}

}  // namespace

// The browser starts a process per connection, and hashing the whole file
// each time would cost more than the rest of a status request; so a
// verified executable is remembered in the user's private directory
// (file_lock.h) for as long as that directory lasts, and its identity alone
// is checked next time. Only a verdict of valid is remembered. Whoever can
// write that directory can also replace the executable, so remembering
// grants nobody anything.
bool verifiedRelease(const std::filesystem::path& file, std::string_view publicKeyHex) noexcept {
  try {
    // One descriptor for the identity and the verdict, so both are of the
    // same file.
    const int fd = openForReading(file);
    if (fd < 0) return false;
    struct stat info {};
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
      close(fd);
      return false;
    }
    const std::string name = rememberedName(info, publicKeyHex);
    int directory = -1;
    try {
      directory = openLockDirectory();
    } catch (...) {
    }
    // Only a regular file is a marker; anything else under its name is
    // ignored and the file checked anew.
    struct stat remembered {};
    if (directory >= 0 && fstatat(directory, name.c_str(), &remembered, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISREG(remembered.st_mode)) {
      close(directory);
      close(fd);
      return true;
    }
    const bool valid = releaseTrailerOf(fd, publicKeyHex) == ReleaseTrailer::valid;
    close(fd);
    if (valid && directory >= 0) {
      // A FIFO in the marker's place would block an ordinary open for
      // writing until someone read from it; and a link is not followed.
      const int marker =
          openat(directory, name.c_str(),
                 O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600);
      if (marker >= 0) close(marker);
    }
    if (directory >= 0) close(directory);
    return valid;
  } catch (...) {
    return false;
  }
}

bool signedRelease() noexcept {
  if (NativeBuild::releasePublicKey.empty()) return false;
  static const bool verified =
      verifiedRelease(std::filesystem::path("/proc/self/exe"), NativeBuild::releasePublicKey);
  return verified;
}

}  // namespace vireko
