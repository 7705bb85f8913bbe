// What the session's Secret Service looks like, for diagnostics.
//
// Unlike the vault store, this only looks: it never starts a service that
// is not running (D-Bus activation), never asks for a prompt, never unlocks
// and never reads a secret. It asks the bus who owns the Secret Service's
// name, reads the "default" alias and that collection's "Locked" property,
// and, when that collection is unlocked, counts the items a search finds:
// a search of a locked collection would make some providers (KeePassXC)
// show their unlock dialog.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vireko {

struct KeyringStatus {
  // How far the probe got; each stage needs the one before.
  enum class Stage {
    noLibrary,   // GLib's GIO could not be loaded
    noBus,       // no session bus to connect to
    notRunning,  // nothing owns the Secret Service's name
    noDefaultCollection,
    failed,  // a call failed or timed out; `failure` says which
    complete,
  };
  Stage stage = Stage::noLibrary;
  std::string failure;   // the step that failed, for Stage::failed
  std::string provider;  // the owning program's name, or "" when unknown
  long providerProcess = 0;
  bool locked = false;    // the default collection is locked; then nothing was counted
  std::size_t vaults = 0;  // this program's items of the service asked for
};

// Looks at the Secret Service of the session bus, counting the items this
// program keeps for `service`. Every call runs under a short deadline.
// Never throws anything but std::bad_alloc.
KeyringStatus probeKeyring(std::string_view service);

// Whether the program serving the Secret Service now keeps the items deleted
// through it: KeePassXC moves them, secret and all, to its database's
// Recycle Bin (on by default), and nothing over the Secret Service empties
// it. Told by the name of the program that owns the service's bus name, as
// probeKeyring tells it; false when that cannot be found out. Never starts a
// service and never throws anything but std::bad_alloc.
bool providerKeepsDeletedItems();

}  // namespace vireko
