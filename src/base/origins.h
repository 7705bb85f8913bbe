// Extension identifiers, origins and the allowed-origins file.
//
// The allowed-origins file ("allowed-origins.json" beside the executable)
// is a JSON array of at most 32 strings, each an origin exactly as the
// browser passes it: "chrome-extension://" + 32 letters a-p + "/". The
// installer writes it and every messaging launch reads it, both through
// the one reader and writer below.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vireko {

inline constexpr std::string_view allowedOriginsFileName = "allowed-origins.json";

// One installation serves at most this many extensions.
inline constexpr std::size_t maximumAllowedOrigins = 32;

// The file is a few kilobytes at most (32 origins); anything larger than
// this is not ours and is refused unread.
inline constexpr std::uintmax_t maximumAllowedOriginsSize = 1 << 20;

// Exactly 32 letters from "a" to "p".
bool isExtensionIdentifier(std::string_view text) noexcept;

// "chrome-extension://" + an extension identifier + "/", nothing around it.
bool isExtensionOrigin(std::string_view text) noexcept;

// The origin of an extension identifier.
std::string extensionOrigin(std::string_view identifier);

// The origins a file's text lists, or nothing unless the text is a JSON
// array of at most maximumAllowedOrigins strings that are each an extension
// origin (JSON nested deeper than maximumJsonDepth counts as not JSON).
// Never throws anything but std::bad_alloc.
std::optional<std::vector<std::string>> parseAllowedOrigins(std::string_view text);

// The file's text for `origins`, which the caller has checked.
std::string allowedOriginsText(const std::vector<std::string>& origins);

// The origins of the file at `path`, or nothing when it cannot be read, is
// larger than maximumAllowedOriginsSize, or its text is refused by
// parseAllowedOrigins.
std::optional<std::vector<std::string>> readAllowedOrigins(const std::filesystem::path& path);

}  // namespace vireko
