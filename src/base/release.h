// Release signatures.
//
// A release executable carries a trailer appended to its file:
//
//   [executable bytes][64-byte Ed25519 signature]["VIREKO-RELEASE-2"]
//
// The signature is over the release digest: SHA-256 of the bundle
// identifier followed by the executable bytes before the trailer. Hashing
// first lets the check stream the file once instead of holding a copy. The
// trailer survives the installer's byte-for-byte copy, and the ELF loader
// ignores it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>
#include <vector>

namespace vireko {

inline constexpr std::string_view releaseTrailerMagic = "VIREKO-RELEASE-2";
inline constexpr std::size_t releaseSignatureSize = 64;
inline constexpr std::size_t releaseTrailerSize = releaseSignatureSize + releaseTrailerMagic.size();

// True when `file` ends in the trailer's magic text (signed or not).
bool hasReleaseTrailer(std::span<const std::uint8_t> file) noexcept;

// The executable bytes of `file`: all of it before a trailer, or the whole
// file when it has none.
std::span<const std::uint8_t> releaseBody(std::span<const std::uint8_t> file) noexcept;

inline constexpr std::size_t releaseDigestSize = 32;
using ReleaseDigest = std::array<std::uint8_t, releaseDigestSize>;

// What a release signature signs: the digest of the bundle identifier, then
// `body`.
ReleaseDigest releaseDigest(std::span<const std::uint8_t> body) noexcept;

// `body` followed by the trailer holding `signature` (64 bytes). Throws
// std::invalid_argument for a signature of another size.
std::vector<std::uint8_t> withReleaseTrailer(std::span<const std::uint8_t> body,
                                             std::span<const std::uint8_t> signature);

enum class ReleaseTrailer { absent, valid, invalid };

// Whether `file` (a whole executable) carries a trailer, and whether it
// verifies under `publicKeyHex` (64 hex digits). An empty or malformed key
// makes every trailer invalid. Never throws.
ReleaseTrailer releaseTrailer(std::span<const std::uint8_t> file,
                              std::string_view publicKeyHex) noexcept;

// The same for a file on disk, mapped rather than read, and its marker
// looked at before anything else; an unreadable file counts as absent.
ReleaseTrailer releaseTrailer(const std::filesystem::path& file,
                              std::string_view publicKeyHex) noexcept;

// True when the regular file `file` carries a trailer that verifies under
// `publicKeyHex`. A valid verdict is remembered in the user's private
// directory (file_lock.h) under the file's identity (device, inode, size and
// times), so the same unchanged file is not hashed again; only a regular
// file there counts as remembered, and nothing else under that name (a
// FIFO, a link) is waited on or followed. Never throws.
bool verifiedRelease(const std::filesystem::path& file, std::string_view publicKeyHex) noexcept;

// True only when the running executable carries a trailer that verifies
// under this build's release key. A development build (no key) is never a
// signed release. The file is checked once per process, and once in all
// while it stays the same file (a verified executable is remembered in the
// user's private runtime directory); never throws.
bool signedRelease() noexcept;

}  // namespace vireko
