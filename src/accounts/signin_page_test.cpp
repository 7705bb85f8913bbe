/*
 * Checks supported() with whole addresses assembled from a scheme, a host and a path, comparing
 * its answer with a fixed expectation. The host names come from NativeBuild, so the expectations
 * follow the hosts the build is set up with. A table tries many address forms against one account;
 * the two shorter tests then change the account's domains and the length of the address.
 */
#include "accounts/signin_page.h"

#include <string>

#include <gtest/gtest.h>

#include "base/native_build.h"

namespace vireko {
namespace {

const std::string portal(NativeBuild::portalHost);
const std::string idp(NativeBuild::identityProviderHost);
const std::string signIn = "/admin/authentifizierung";
// Written without ".php" because the identity provider's page is accepted both with and without
// that ending; the cases append it where they need it.
const std::string loginPage = "/simplesaml/module.php/core/loginuserpass";

// Everything but the domains is constant, so two accounts made here can get different answers only
// because of their domains.
AuthenticatorAccount accountFor(std::vector<std::string> domains) {
  return AuthenticatorAccount{
      .issuer = "Example",
      .name = "j.doe",
      .secret = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ",
      .algorithm = "SHA1",
      .digits = 6,
      .period = 30,
      .type = "totp",
      .counter = 0,
      .domains = std::move(domains),
  };
}

TEST(SupportedTest, Addresses) {
  // The third domain is listed but is neither of the two served hosts. Its rows therefore show
  // that being listed is not enough, while unlisted.example.org fails on both counts.
  auto account = accountFor({portal, idp, "other.example.org"});
  struct Case {
    std::string url;
    bool expected;
  };
  // Decoding comes before the comparison: "/%61dmin%2Fauthentifizierung" becomes
  // "/admin/authentifizierung" and passes, and a final "%2F" becomes the one slash that is
  // ignored. A final "//" still leaves a slash over and fails, and "/./" is not collapsed. The
  // last row gives its NUL an explicit length, since a plain literal would end before it.
  const Case cases[] = {
      {"https://" + portal + signIn, true},
      {"https://" + portal + signIn + "/", true},
      {"https://" + portal + signIn + "//", false},
      {"https://" + portal + signIn + "?next=%2Fhome", true},
      {"https://" + portal + signIn + "#top", true},
      {"https://" + portal + signIn + "/?a=1&b=2#x", true},
      // Ports, including the default one and an empty one.
      {"https://" + portal + ":443" + signIn, false},
      {"https://" + portal + ":8443" + signIn, false},
      {"https://" + portal + ":" + signIn, false},
      // User information.
      {"https://user@" + portal + signIn, false},
      {"https://user:secret@" + portal + signIn, false},
      {"https://@" + portal + signIn, false},
      // Schemes.
      {"http://" + portal + signIn, false},
      {"HTTPS://" + portal + signIn, false},
      {"wss://" + portal + signIn, false},
      {"ftp://" + portal + signIn, false},
      // Paths on the portal.
      {"https://" + portal + signIn + "/more", false},
      {"https://" + portal + "/admin", false},
      {"https://" + portal, false},
      {"https://" + portal + "/", false},
      {"https://" + portal + "/Admin/Authentifizierung", false},
      {"https://" + portal + loginPage, false},
      {"https://" + portal + "/admin/./authentifizierung", false},
      // Percent-escapes are decoded in host and path.
      {"https://" + portal + "/admin/authentifizierun%67", true},
      {"https://" + portal + "/%61dmin%2Fauthentifizierung", true},
      {"https://" + portal + signIn + "%2F", true},
      {"https://" + portal + signIn + "%00", false},
      {"https://" + portal + signIn + "%20", false},
      // The identity provider's two pages.
      {"https://" + idp + loginPage, true},
      {"https://" + idp + loginPage + ".php", true},
      {"https://" + idp + loginPage + ".php/", true},
      {"https://" + idp + loginPage + ".php?AuthState=_abc%3Ahttps%3A%2F%2Fx", true},
      {"https://" + idp + loginPage + ".html", false},
      {"https://" + idp + signIn, false},
      // Hosts: exact text, listed and one of the two served.
      {"https://other.example.org" + signIn, false},
      {"https://other.example.org" + loginPage, false},
      {"https://unlisted.example.org" + signIn, false},
      {"https://" + portal + "." + signIn, false},
      {"https://www." + portal + signIn, false},
      {"https://[::1]" + signIn, false},
      {"https://127.0.0.1" + signIn, false},
      // Not absolute addresses.
      {"//" + portal + signIn, false},
      {signIn, false},
      {portal + signIn, false},
      {"https:" + signIn, false},
      {"https:", false},
      {"", false},
      {"not an address", false},
      {" https://" + portal + signIn, false},
      {"https://" + portal + signIn + "\n", false},
      {"https://" + portal + signIn + " ", false},
      {"https://por tal" + signIn, false},
      {std::string("https://") + portal + signIn + std::string("\0", 1), false},
  };
  // EXPECT_EQ carries on after a mismatch, so one run reports every failing row, each named by its
  // address.
  for (const auto& c : cases) EXPECT_EQ(supported(c.url, account), c.expected) << c.url;
}

TEST(SupportedTest, HostMustBeAmongTheAccountsDomains) {
  auto portalOnly = accountFor({portal});
  EXPECT_TRUE(supported("https://" + portal + signIn, portalOnly));
  // Both identity provider pages pass in the table above, so here only the missing domain can
  // refuse them.
  EXPECT_FALSE(supported("https://" + idp + loginPage, portalOnly));
  EXPECT_FALSE(supported("https://" + idp + loginPage + ".php", portalOnly));

  auto none = accountFor({});
  // An empty list admits no host, not even the portal.
  EXPECT_FALSE(supported("https://" + portal + signIn, none));
}

// supported() is noexcept, so an exception escaping it on such sizes would end the test program,
// not just fail one expectation.
TEST(SupportedTest, LongAddressesAreHandled) {
  auto account = accountFor({portal, idp});
  // The largest request body bounds a real address; the query is not examined.
  std::string query(65536, 'q');
  EXPECT_TRUE(supported("https://" + idp + loginPage + "?" + query, account));
  EXPECT_FALSE(supported("https://" + std::string(65536, 'h') + signIn, account));
  // 1 << 20 is 1,048,576 path characters, sixteen times the length of the query above.
  EXPECT_FALSE(supported("https://" + portal + "/" + std::string(1 << 20, 'p'), account));
}

}  // namespace
}  // namespace vireko
