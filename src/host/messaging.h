// Messaging mode: the origin gate, then the message loop for the admitted
// extension's vaults.
#pragma once

#include <string>
#include <vector>

namespace vireko {

// Serves the browser: admits the origin in argument 1 only when the
// allowed-origins file beside argument 0 lists it and it has an extension
// origin's form, then answers requests on standard input with frames on
// `frameOutput` until the loop ends. Returns the exit status: 0 after the
// loop, 1 for a refused origin, in which case nothing was read or written.
// Further arguments are ignored.
int serveMessaging(const std::vector<std::string>& arguments, int frameOutput);

}  // namespace vireko
