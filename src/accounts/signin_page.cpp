#include "accounts/signin_page.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <string>

#include <uriparser/Uri.h>

#include "base/native_build.h"

namespace vireko {
namespace {

constexpr std::string_view portalPath = "/admin/authentifizierung";
constexpr std::string_view identityProviderPaths[] = {
    "/simplesaml/module.php/core/loginuserpass",
    "/simplesaml/module.php/core/loginuserpass.php",
};

struct UriMembersFree {
  void operator()(UriUriA* uri) const noexcept { uriFreeUriMembersA(uri); }
};

bool present(const UriTextRangeA& range) noexcept { return range.first != nullptr; }

std::string percentDecoded(const UriTextRangeA& range) {
  if (range.first == range.afterLast) return {};
  std::string text(range.first, range.afterLast);
  // The parser has already required every "%" to start a two-hex-digit
  // escape. A decoded %00 stays in the text: the end comes from the returned
  // pointer, not from the first zero byte.
  const char* end = uriUnescapeInPlaceExA(text.data(), URI_FALSE, URI_BR_DONT_TOUCH);
  text.resize(static_cast<std::size_t>(end - text.data()));
  return text;
}

bool check(std::string_view url, const AuthenticatorAccount& account) {
  UriUriA uri;
  const char* errorPos = nullptr;
  if (uriParseSingleUriExA(&uri, url.data(), url.data() + url.size(), &errorPos) != URI_SUCCESS) {
    return false;
  }
  std::unique_ptr<UriUriA, UriMembersFree> owner(&uri);

  if (!present(uri.scheme) ||
      std::string_view(uri.scheme.first, uri.scheme.afterLast - uri.scheme.first) != "https") {
    return false;
  }
  // A bare ":" counts as naming a port: it is not the plain form of the
  // address the flow uses, and an exact check is simpler to reason about.
  if (present(uri.portText)) return false;
  // Likewise an empty user part before "@".
  if (present(uri.userInfo)) return false;

  if (!present(uri.hostText)) return false;
  std::string host = percentDecoded(uri.hostText);
  if (std::find(account.domains.begin(), account.domains.end(), host) == account.domains.end()) {
    return false;
  }

  // With a host present, every segment follows a "/": "https://h" has no
  // segments (an empty path) and "https://h/" one empty segment.
  std::string path;
  for (const UriPathSegmentA* segment = uri.pathHead; segment; segment = segment->next) {
    path += '/';
    path += percentDecoded(segment->text);
  }
  if (!path.empty() && path.back() == '/') path.pop_back();

  if (host == NativeBuild::portalHost && path == portalPath) return true;
  if (host == NativeBuild::identityProviderHost) {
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
