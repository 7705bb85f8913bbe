// Test support: the private keyring every storage test runs against.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "testing/process.h"

namespace vireko::testing {

// Fails the current test unless it runs inside scripts/private-session (a
// temporary HOME with its own D-Bus session and keyring), so no test can
// ever reach the real user's keyring. Use as the first line of a test:
//   REQUIRE_PRIVATE_SESSION();
bool inPrivateSession();
#define REQUIRE_PRIVATE_SESSION()                                                  \
  do {                                                                             \
    if (!::vireko::testing::inPrivateSession())                                    \
      GTEST_FAIL() << "must run inside scripts/private-session (private keyring)"; \
  } while (0)

// The Secret Service of the private session, a script of scripts/provider/
// ("gnome-keyring", "keepassxc", ...; scripts/private-session --provider).
std::string keyringProvider();

// Runs secret-tool (`options` as for testing::run, its program set here)
// and runs it again, up to three more times, while it fails. In about one
// session in 128 KWallet refuses libsecret's key ("Client public key size
// is invalid") or derives a session key of its own; secret-tool then
// fails, a lookup as silently as for a missing item. A new run opens a new
// session.
ProcessResult runSecretTool(ProcessOptions options);

// The command prefix that starts another private session with the same
// provider, for tests that rerun themselves in a session of their own.
std::vector<std::string> privateSessionCommand();

// A fresh valid-looking service name for one test, so tests never see each
// other's items.
std::string uniqueService();

// A new random UUID text (lower case).
std::string newUuid();

// The "service" attribute of every item this program keeps in the private
// keyring, one entry per item.
std::vector<std::string> keyringServices();

// Writes an item as another program would (secret-tool: no schema, just
// `attributes`), and reads the secret of the item with exactly these
// attributes back (nothing when there is none).
void plantItem(const std::vector<std::pair<std::string, std::string>>& attributes,
               const std::string& secret);
std::optional<std::string> plantedSecret(
    const std::vector<std::pair<std::string, std::string>>& attributes);

// Locks / unlocks the private keyring's default collection. Unlocking
// without a dialog is gnome-keyring's alone.
void lockKeyring();
void unlockKeyring();

}  // namespace vireko::testing
