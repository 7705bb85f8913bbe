// The provider's prompts: its password dialog (Unlock), and its questions
// about a new client's access, a new item or a deletion (KeePassXC asks on
// CreateItem and Delete).
#pragma once

#include <string>

#include "storage/secret_bus.h"

namespace vireko::keyring {

// Shows the prompt at `path` of the service `owner` (a unique bus name)
// with no parent window, and waits for its Completed signal under the
// deadline's prompt limit, with the deadline's short clock stopped. Returns
// when the user went through with it. Dismissed by the user, left
// unanswered past the limit (then we dismiss it), refused, or its service
// gone from the bus: HostError(storage).
//
// What the prompt completed with is not read: KWallet has given an `ao`,
// an `o` or an empty value there by version. Every caller asks the service
// again for what it needs to know.
void completePrompt(GDBusConnection* bus, const std::string& owner, const std::string& path,
                    Deadline& deadline);

}  // namespace vireko::keyring
