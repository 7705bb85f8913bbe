// Extension identifiers, origins and the allowed-origins file.
//
// The allowed-origins file ("allowed-origins.json" beside the executable)
// is a JSON array of strings, each an origin exactly as the browser passes
// it: "chrome-extension://" + 32 letters a-p + "/". The installer writes it;
// every messaging launch reads it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vireko {

inline constexpr std::string_view allowedOriginsFileName = "allowed-origins.json";

// The file is a few kilobytes at most (32 origins); anything larger than
// this is not ours and is refused unread.
inline constexpr std::uintmax_t maximumAllowedOriginsSize = 1 << 20;

// Exactly 32 letters from "a" to "p".
bool isExtensionIdentifier(std::string_view text) noexcept;

// "chrome-extension://" + an extension identifier + "/", nothing around it.
bool isExtensionOrigin(std::string_view text) noexcept;

// The origin of an extension identifier.
std::string extensionOrigin(std::string_view identifier);

// The origins a file's text lists, or nothing when the text is not a JSON
// array of strings.
std::optional<std::vector<std::string>> parseAllowedOrigins(std::string_view text);

// The whole content of a file, or nothing when it cannot be read or is
// larger than `limit`.
std::optional<std::string> readWholeFile(const std::filesystem::path& path,
                                         std::uintmax_t limit = maximumAllowedOriginsSize);

}  // namespace vireko
