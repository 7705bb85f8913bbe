// The common part of the stand-in Secret Services the tests run in a bus of
// their own (dbus-run-session), never on a real desktop's bus.
#pragma once

#include <functional>

#include <gio/gio.h>

namespace vireko::testing {

// Installs `filter` on the session bus (it sees every message before
// anything else does, on GDBus's worker thread), takes the name
// org.freedesktop.secrets, calls `ready` (when given), then runs
// `argv[1]...` and returns its exit status (128 + the signal's number when
// a signal ended it). Returns 1 when any of that fails, 2 without a
// command.
int serveSecretsWhileRunning(int argc, char** argv, GDBusMessageFilterFunction filter,
                             const std::function<void()>& ready = {});

}  // namespace vireko::testing
