// The self-test: installs into a temporary home and checks the installed
// copy, the allowed-origins file and removal; then runs a vault's whole life
// through the real request handler against a throw-away keyring service.
// It leaves nothing behind, on every path: the temporary home and the test
// item are deleted whether it passes or fails. The one exception is a
// keyring that keeps what is deleted (KeePassXC's Recycle Bin): there every
// run reuses one standing item, with made-up contents, rather than leave
// one more in the Recycle Bin each time. The user's installation, the live
// service's items and the browser's manifests are never touched.
#pragma once

#include <filesystem>
#include <functional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace vireko {

class VaultStore;

// Seams for tests of the self-test itself; the product uses the defaults.
struct SelfTestHooks {
  // Stands in for the request handler.
  std::function<nlohmann::json(const nlohmann::json&, VaultStore&)> handle;
  // Runs right after the first installation, given the installed executable.
  std::function<void(const std::filesystem::path&)> afterFirstInstall;
};

// Returns when every check passed. Throws the failing operation's error, or
// HostError(invalid) for a check that is not met, HostError(storage) when
// the final deletion fails or another run holds the standing item too long.
void runSelfTest(const SelfTestHooks& hooks = {});

// The prefix of every service name a self-test run uses.
inline constexpr std::string_view selfTestServicePrefix = "app.vireko.secure-storage.test.";

namespace NativeHost {

// The "--self-test" launch mode: runSelfTest() with the real handler.
void selfTest();

}  // namespace NativeHost
}  // namespace vireko
