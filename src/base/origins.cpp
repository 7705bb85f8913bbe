/*
 * Turns the allowed-origins text into a list and back. Reading goes through a size-bounded file
 * read, then JSON parsing, then a check of each entry, and it is all or nothing: one bad entry
 * refuses the whole list. Writing checks nothing.
 */
#include "base/origins.h"

#include <nlohmann/json.hpp>

#include "base/bounded_json.h"
#include "base/io.h"

namespace vireko {
namespace {

constexpr std::string_view originPrefix = "chrome-extension://";

}  // namespace

bool isExtensionIdentifier(std::string_view text) noexcept {
  if (text.size() != 32) return false;
  for (char c : text) {
    if (c < 'a' || c > 'p') return false;
  }
  return true;
}

// The length is compared first, 19 + 32 + 1 = 52 characters, so a long text costs nothing more and
// substr stays in range.
bool isExtensionOrigin(std::string_view text) noexcept {
  // Checked by hand rather than with a regular expression: the origin comes
  // straight from the command line and may be of any length.
  return text.size() == originPrefix.size() + 32 + 1 && text.starts_with(originPrefix) &&
         text.back() == '/' && isExtensionIdentifier(text.substr(originPrefix.size(), 32));
}

std::string extensionOrigin(std::string_view identifier) {
  return std::string(originPrefix) + std::string(identifier) + "/";
}

std::optional<std::vector<std::string>> parseAllowedOrigins(std::string_view text) {
  nlohmann::json value;
  try {
    value = parseJson(text);
  } catch (const nlohmann::json::parse_error&) {
    return std::nullopt;
  }
  // An empty array passes and gives an empty list, which is distinct from nothing.
  if (!value.is_array() || value.size() > maximumAllowedOrigins) return std::nullopt;
  std::vector<std::string> origins;
  origins.reserve(value.size());
  for (const auto& entry : value) {
    // The type test must come first, because get_ref throws on a value that is not a string.
    if (!entry.is_string() || !isExtensionOrigin(entry.get_ref<const std::string&>())) {
      return std::nullopt;
    }
    origins.push_back(entry.get<std::string>());
  }
  return origins;
}

std::string allowedOriginsText(const std::vector<std::string>& origins) {
  return nlohmann::json(origins).dump();
}

std::optional<std::vector<std::string>> readAllowedOrigins(const std::filesystem::path& path) {
  const auto text = readWholeFile(path, maximumAllowedOriginsSize);
  if (!text) return std::nullopt;
  return parseAllowedOrigins(*text);
}

}  // namespace vireko
