/*
 * Builds and checks extension origins, and loads the list of allowed ones in two steps:
 * readWholeFile fetches the bytes, parseAllowedOrigins decodes them.
 */
#include "host/origins.h"

#include <fstream>
#include <iterator>

#include <nlohmann/json.hpp>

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

// The length test runs first, so back() and substr() only ever see 52 characters and substr()
// cannot throw out of this noexcept function.
bool isExtensionOrigin(std::string_view text) noexcept {
  // Checked by hand rather than with a regular expression: the origin comes
  // straight from the command line and may be of any length.
  return text.size() == originPrefix.size() + 32 + 1 && text.starts_with(originPrefix) &&
         text.back() == '/' && isExtensionIdentifier(text.substr(originPrefix.size(), 32));
}

std::string extensionOrigin(std::string_view identifier) {
  return std::string(originPrefix) + std::string(identifier) + "/";
}

// An empty array yields an empty list, while one non-string entry rejects the whole text. Entries
// are not checked for an origin's form.
std::optional<std::vector<std::string>> parseAllowedOrigins(std::string_view text) {
  const nlohmann::json value = nlohmann::json::parse(text, nullptr, false);
  if (value.is_discarded() || !value.is_array()) return std::nullopt;
  std::vector<std::string> origins;
  origins.reserve(value.size());
  for (const auto& entry : value) {
    if (!entry.is_string()) return std::nullopt;
    origins.push_back(entry.get<std::string>());
  }
  return origins;
}

std::optional<std::string> readWholeFile(const std::filesystem::path& path, std::uintmax_t limit) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string content;
  char buffer[8192];
  // A short last block makes read() fail with its bytes still counted by gcount(): 10000 bytes
  // arrive as 8192, then 1808, then 0 ends the loop.
  while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
    content.append(buffer, static_cast<std::size_t>(in.gcount()));
    if (content.size() > limit) return std::nullopt;
  }
  if (in.bad()) return std::nullopt;
  return content;
}

}  // namespace vireko
