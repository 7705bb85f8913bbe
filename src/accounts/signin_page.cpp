#include "accounts/signin_page.h"

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>

#include "base/native_build.h"

namespace vireko {
namespace {

constexpr std::string_view portalPath = "/admin/authentifizierung";
constexpr std::string_view identityProviderPaths[] = {
    "/simplesaml/module.php/core/loginuserpass",
    "/simplesaml/module.php/core/loginuserpass.php",
};

// The character classes of RFC 3986, section 2.
bool alpha(char c) noexcept { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool digit(char c) noexcept { return c >= '0' && c <= '9'; }
bool hexDigit(char c) noexcept {
  return digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool unreserved(char c) noexcept {
  return alpha(c) || digit(c) || c == '-' || c == '.' || c == '_' || c == '~';
}
bool subDelimiter(char c) noexcept {
  return std::string_view("!$&'()*+,;=").find(c) != std::string_view::npos;
}

// Whether `text` is made only of characters `allowed` accepts and
// well-formed "%" escapes.
template <typename Allowed>
bool escapedText(std::string_view text, Allowed allowed) noexcept {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%') {
      if (i + 2 >= text.size()) return false;
      if (!hexDigit(text[i + 1]) || !hexDigit(text[i + 2])) return false;
      i += 2;
    } else if (!allowed(text[i])) {
      return false;
    }
  }
  return true;
}

bool pathCharacter(char c) noexcept {
  return unreserved(c) || subDelimiter(c) || c == ':' || c == '@';
}

// Query and fragment: path characters, "/" and "?".
bool queryCharacter(char c) noexcept { return pathCharacter(c) || c == '/' || c == '?'; }

int hexValue(char c) noexcept {
  if (digit(c)) return c - '0';
  return (c | 0x20) - 'a' + 10;
}

// Decodes the escapes of text that escapedText accepted. A decoded %00
// stays in the text.
std::string percentDecoded(std::string_view text) {
  std::string decoded;
  decoded.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%') {
      decoded += static_cast<char>(hexValue(text[i + 1]) << 4 | hexValue(text[i + 2]));
      i += 2;
    } else {
      decoded += text[i];
    }
  }
  return decoded;
}

// The inside of an IP literal, "[" ... "]". An IPv6 address always holds a
// ":", which no accepted host does, so it is never the page: only the
// IPvFuture form ("v" hex-digits "." text) needs reading out.
std::optional<std::string> literalHost(std::string_view inside) {
  if (inside.empty() || (inside[0] != 'v' && inside[0] != 'V')) return std::nullopt;
  const std::size_t dot = inside.find('.');
  if (dot == std::string_view::npos || dot == 1 || dot + 1 == inside.size()) return std::nullopt;
  if (!std::all_of(inside.begin() + 1, inside.begin() + dot, hexDigit)) return std::nullopt;
  if (!std::all_of(inside.begin() + dot + 1, inside.end(),
                   [](char c) { return unreserved(c) || subDelimiter(c) || c == ':'; })) {
    return std::nullopt;
  }
  return std::string(inside);
}

// The host of an authority, percent-decoded; nothing when the authority is
// malformed or has a user part or a port. A bare ":" counts as naming a
// port, and an empty user part before "@" as a user part: neither is the
// plain form of the address the flow uses, and an exact check is simpler to
// reason about.
std::optional<std::string> plainHost(std::string_view authority) {
  if (authority.find('@') != std::string_view::npos) return std::nullopt;
  if (!authority.empty() && authority.front() == '[') {
    if (authority.back() != ']') return std::nullopt;
    return literalHost(authority.substr(1, authority.size() - 2));
  }
  if (authority.find(':') != std::string_view::npos) return std::nullopt;
  if (!escapedText(authority, [](char c) { return unreserved(c) || subDelimiter(c); })) {
    return std::nullopt;
  }
  return percentDecoded(authority);
}

bool check(std::string_view url, const AuthenticatorAccount& account) {
  // URI = scheme ":" "//" authority path-abempty ["?" query] ["#" fragment];
  // the other forms of an address have no host and are never the page.
  constexpr std::string_view prefix = "https://";
  if (!url.starts_with(prefix)) return false;
  url.remove_prefix(prefix.size());

  const std::size_t fragmentStart = url.find('#');
  if (fragmentStart != std::string_view::npos) {
    if (!escapedText(url.substr(fragmentStart + 1), queryCharacter)) return false;
    url = url.substr(0, fragmentStart);
  }
  const std::size_t queryStart = url.find('?');
  if (queryStart != std::string_view::npos) {
    if (!escapedText(url.substr(queryStart + 1), queryCharacter)) return false;
    url = url.substr(0, queryStart);
  }
  const std::size_t pathStart = std::min(url.find('/'), url.size());
  const std::string_view rawPath = url.substr(pathStart);
  if (!escapedText(rawPath, [](char c) { return pathCharacter(c) || c == '/'; })) return false;

  const auto host = plainHost(url.substr(0, pathStart));
  if (!host) return false;
  if (std::find(account.domains.begin(), account.domains.end(), *host) == account.domains.end()) {
    return false;
  }

  // Decoded as a whole: an escaped "/" becomes a "/" of the path text.
  std::string path = percentDecoded(rawPath);
  if (!path.empty() && path.back() == '/') path.pop_back();

  if (*host == NativeBuild::portalHost && path == portalPath) return true;
  if (*host == NativeBuild::identityProviderHost) {
    for (auto accepted : identityProviderPaths) {
      if (path == accepted) return true;
    }
  }
  return false;
}

}  // namespace

bool supported(std::string_view url, const AuthenticatorAccount& account) noexcept {
  try {
    return check(url, account);
  } catch (...) {
    // Only allocation can fail here; a page that cannot be checked is not
    // the supported page.
    return false;
  }
}

}  // namespace vireko
