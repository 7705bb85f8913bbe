// Signs a built executable for release.
//
//   sign-release keygen <private-key-file>     writes a new key, prints the public key
//   sign-release public <private-key-file>     prints the public key of a key file
//   sign-release sign <private-key-file> <executable>
//
// A key file holds the 32-byte Ed25519 seed as 64 hex digits. Signing
// appends (or replaces) the trailer that the program checks at run time:
// a signature over the bundle identifier and the executable's bytes, then a
// magic text. The public key goes into the build setting
// VIREKO_RELEASE_PUBLIC_KEY.
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <nettle/eddsa.h>

#include "base/io.h"
#include "base/release.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

int usage() {
  std::fputs(
      "usage: sign-release keygen <key-file>\n"
      "       sign-release public <key-file>\n"
      "       sign-release sign <key-file> <executable>\n",
      stderr);
  return 2;
}

std::string hex(const std::uint8_t* data, std::size_t size) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  for (std::size_t i = 0; i < size; ++i) {
    text += digits[data[i] >> 4];
    text += digits[data[i] & 15];
  }
  return text;
}

bool readFile(const char* path, Bytes& bytes) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

bool readKey(const char* path, std::uint8_t (&seed)[ED25519_KEY_SIZE]) {
  Bytes text;
  if (!readFile(path, text)) return false;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  if (text.size() != 2 * ED25519_KEY_SIZE) return false;
  for (std::size_t i = 0; i < ED25519_KEY_SIZE; ++i) {
    unsigned value = 0;
    if (std::sscanf(reinterpret_cast<const char*>(&text[2 * i]), "%2x", &value) != 1) return false;
    seed[i] = static_cast<std::uint8_t>(value);
  }
  return true;
}

// Writes beside the target and renames, so a failed write never leaves a
// half-signed executable.
bool replaceFile(const std::string& path, const Bytes& bytes, mode_t mode) {
  const std::string temporary = path + ".signing";
  const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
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
    const std::string text = hex(seed, sizeof seed) + "\n";
    const int fd = open(argv[2], O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 || !vireko::writeAll(fd, text)) {
      std::fprintf(stderr, "cannot write %s\n", argv[2]);
      return 1;
    }
    close(fd);
    explicit_bzero(seed, sizeof seed);
    if (!readKey(argv[2], seed)) return 1;
    ed25519_sha512_public_key(publicKey, seed);
    std::printf("%s\n", hex(publicKey, sizeof publicKey).c_str());
    return 0;
  }
  if (!readKey(argv[2], seed)) {
    std::fprintf(stderr, "cannot read key file %s\n", argv[2]);
    return 1;
  }
  ed25519_sha512_public_key(publicKey, seed);
  if (command == "public" && argc == 3) {
    std::printf("%s\n", hex(publicKey, sizeof publicKey).c_str());
    return 0;
  }
  if (command != "sign" || argc != 4) return usage();

  Bytes file;
  struct stat info {};
  if (!readFile(argv[3], file) || stat(argv[3], &info) != 0) {
    std::fprintf(stderr, "cannot read %s\n", argv[3]);
    return 1;
  }
  // Re-signing replaces an earlier trailer instead of stacking a second one.
  const auto body = vireko::releaseBody(file);
  const Bytes message = vireko::releaseMessage(body);
  std::uint8_t signature[ED25519_SIGNATURE_SIZE];
  ed25519_sha512_sign(publicKey, seed, message.size(), message.data(), signature);
  explicit_bzero(seed, sizeof seed);
  if (!replaceFile(argv[3], vireko::withReleaseTrailer(body, signature), info.st_mode & 07777)) {
    std::fprintf(stderr, "cannot write %s\n", argv[3]);
    return 1;
  }
  return 0;
}
