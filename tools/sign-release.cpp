// Signs a built executable for release.
//
//   sign-release keygen <private-key-file>     writes a new key, prints the public key
//   sign-release public <private-key-file>     prints the public key of a key file
//   sign-release sign <private-key-file> <executable>
//
// A key file holds the 32-byte Ed25519 seed as exactly 64 hex digits,
// optionally followed by one line feed, and nothing else. Signing appends
// (or replaces) the trailer that the program checks at run time: a
// signature over the release digest of the executable, then a magic text.
// The public key goes into the build setting VIREKO_RELEASE_PUBLIC_KEY. A
// symbolic link given as the executable is followed: the file it points to
// is signed.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nettle/eddsa.h>

#include "base/hex.h"
#include "base/io.h"
#include "base/release.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// Generous for an executable; a key file is read with a limit of its own.
constexpr std::uintmax_t executableLimit = std::uintmax_t{1} << 30;

int usage() {
  std::fputs(
      "usage: sign-release keygen <key-file>\n"
      "       sign-release public <key-file>\n"
      "       sign-release sign <key-file> <executable>\n",
      stderr);
  return 2;
}

bool readKey(const char* path, std::uint8_t (&seed)[ED25519_KEY_SIZE]) {
  auto text = vireko::readWholeFile(path, 2 * ED25519_KEY_SIZE + 1);
  if (!text) return false;
  if (text->size() == 2 * ED25519_KEY_SIZE + 1 && text->back() == '\n') text->pop_back();
  const bool valid = vireko::parseHex(*text, seed);
  explicit_bzero(text->data(), text->size());
  return valid;
}

// Writes a new file of our own beside the target, then renames it over
// the target: a failed write never leaves a half-signed executable, and a
// file planted under a fixed temporary name is never written through.
bool replaceFile(const fs::path& path, const Bytes& bytes, mode_t mode) {
  std::string temporary = path.string() + ".signing-XXXXXX";
  const int fd = mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = vireko::writeAll(fd, std::string_view(reinterpret_cast<const char*>(bytes.data()),
                                                        bytes.size())) &&
                  fchmod(fd, mode) == 0 && fsync(fd) == 0;
  close(fd);
  if (!ok || rename(temporary.c_str(), path.c_str()) != 0) {
    unlink(temporary.c_str());
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return usage();
  const std::string command = argv[1];
  std::uint8_t seed[ED25519_KEY_SIZE];
  std::uint8_t publicKey[ED25519_KEY_SIZE];

  if (command == "keygen" && argc == 3) {
    if (getrandom(seed, sizeof seed, 0) != sizeof seed) return 1;
    const std::string text = vireko::hexText(seed) + "\n";
    const int fd = open(argv[2], O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 || !vireko::writeAll(fd, text)) {
      std::fprintf(stderr, "cannot write %s\n", argv[2]);
      return 1;
    }
    close(fd);
    explicit_bzero(seed, sizeof seed);
    if (!readKey(argv[2], seed)) return 1;
    ed25519_sha512_public_key(publicKey, seed);
    std::printf("%s\n", vireko::hexText(publicKey).c_str());
    return 0;
  }
  if (!readKey(argv[2], seed)) {
    std::fprintf(stderr, "cannot read key file %s\n", argv[2]);
    return 1;
  }
  ed25519_sha512_public_key(publicKey, seed);
  if (command == "public" && argc == 3) {
    std::printf("%s\n", vireko::hexText(publicKey).c_str());
    return 0;
  }
  if (command != "sign" || argc != 4) return usage();

  std::error_code error;
  const fs::path executable = fs::canonical(argv[3], error);
  struct stat info {};
  const auto content = error ? std::nullopt : vireko::readWholeFile(executable, executableLimit);
  if (!content || stat(executable.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
    std::fprintf(stderr, "cannot read %s\n", argv[3]);
    return 1;
  }
  const Bytes file(content->begin(), content->end());
  // Re-signing replaces an earlier trailer instead of stacking a second one.
  const auto body = vireko::releaseBody(file);
  const auto digest = vireko::releaseDigest(body);
  std::uint8_t signature[ED25519_SIGNATURE_SIZE];
  ed25519_sha512_sign(publicKey, seed, digest.size(), digest.data(), signature);
  explicit_bzero(seed, sizeof seed);
  if (!replaceFile(executable, vireko::withReleaseTrailer(body, signature), info.st_mode & 07777)) {
    std::fprintf(stderr, "cannot write %s\n", executable.c_str());
    return 1;
  }
  return 0;
}
