// Whether a page address belongs to the one sign-in flow the host serves.
#pragma once

#include <string_view>

#include "accounts/authenticator_account.h"

namespace vireko {

// True when `url` is an "https" address with no port (not even an empty or
// default one), no user information, a host that is one of the account's
// domains, and one of the accepted pages: the portal host's sign-in path or
// the identity provider's user-name-and-password path. Host and path are
// compared after percent-decoding, exactly as text, with one trailing "/" of
// the path ignored; the query and fragment are not examined. Anything that
// does not parse as an RFC 3986 address gives false. Never throws.
bool supported(std::string_view url, const AuthenticatorAccount& account) noexcept;

}  // namespace vireko
