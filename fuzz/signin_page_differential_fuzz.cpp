// supported() against the earlier page check built on uriparser, which it
// replaced: both must give the same answer for every address. A
// maintainer's tool, built when uriparser's development files are present
// (scripts/fuzz builds it; the release does not link uriparser).
#include <uriparser/Uri.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "accounts/signin_page.h"
#include "base/native_build.h"
#include "fuzz_check.h"

namespace {

using vireko::AuthenticatorAccount;
using vireko::NativeBuild::identityProviderHost;
using vireko::NativeBuild::portalHost;

// Releases what the parser allocated inside the structure, not the structure itself, which is a
// local variable of uriparserCheck().
struct UriMembersFree {
  void operator()(UriUriA* uri) const noexcept { uriFreeUriMembersA(uri); }
};

bool present(const UriTextRangeA& range) noexcept { return range.first != nullptr; }

// Works on a copy because the unescaping overwrites its input. The text can only shrink:
// "login%75serpass" goes from 15 bytes to 13, and the returned end pointer gives the new length.
std::string percentDecoded(const UriTextRangeA& range) {
  if (range.first == range.afterLast) return {};
  std::string text(range.first, range.afterLast);
  // URI_FALSE keeps a plus sign as it is instead of turning it into a space, and the last argument
  // leaves decoded line breaks alone.
  const char* end = uriUnescapeInPlaceExA(text.data(), URI_FALSE, URI_BR_DONT_TOUCH);
  text.resize(static_cast<std::size_t>(end - text.data()));
  return text;
}

bool uriparserCheck(std::string_view url, const AuthenticatorAccount& account) {
  UriUriA uri;
  const char* errorPos = nullptr;
  if (uriParseSingleUriExA(&uri, url.data(), url.data() + url.size(), &errorPos) != URI_SUCCESS) {
    return false;
  }
  // Taken over only after a successful parse; on failure the parser has already freed the members
  // itself.
  std::unique_ptr<UriUriA, UriMembersFree> owner(&uri);
  if (!present(uri.scheme) ||
      std::string_view(uri.scheme.first, uri.scheme.afterLast - uri.scheme.first) != "https") {
    return false;
  }
  if (present(uri.portText) || present(uri.userInfo) || !present(uri.hostText)) return false;
  const std::string host = percentDecoded(uri.hostText);
  if (std::find(account.domains.begin(), account.domains.end(), host) == account.domains.end()) {
    return false;
  }
  // The segments were split before decoding, so an escaped slash joins the path as a plain one:
  // "a%2Fb" and "a/b" both give "/a/b".
  std::string path;
  for (const UriPathSegmentA* segment = uri.pathHead; segment; segment = segment->next) {
    path += '/';
    path += percentDecoded(segment->text);
  }
  // A trailing slash shows up as an empty last segment. Just one is dropped, so "/x/" matches "/x"
  // but "/x//" does not.
  if (!path.empty() && path.back() == '/') path.pop_back();
  // Each path counts on its own host only; the portal's path on the identity provider is refused.
  if (host == portalHost && path == "/admin/authentifizierung") return true;
  return host == identityProviderHost && (path == "/simplesaml/module.php/core/loginuserpass" ||
                                          path == "/simplesaml/module.php/core/loginuserpass.php");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Built on the first input and reused. Both hosts are listed, so the domain lookup passes for
  // either and the path rules get exercised.
  static const AuthenticatorAccount account = [] {
    AuthenticatorAccount a;
    a.domains = {std::string(portalHost), std::string(identityProviderHost)};
    return a;
  }();
  const std::string_view url(reinterpret_cast<const char*>(data), size);
  FUZZ_CHECK(vireko::supported(url, account) == uriparserCheck(url, account));
  return 0;
}
