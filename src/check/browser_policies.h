// What the browsers' policies say about native-messaging hosts.
//
// An administrator configures Chrome, Chromium, Edge and Brave with JSON
// files in a policy folder of each: "managed" (mandatory) and
// "recommended". Three policies decide whether a browser starts our host:
//   NativeMessagingUserLevelHosts  false: per-user manifests are ignored,
//                                  only the system folder's count;
//   NativeMessagingBlocklist       hosts not to start, "*" for all;
//   NativeMessagingAllowlist       hosts started whatever the blocklist.
// None of the three can be recommended: in the "recommended" folder the
// browsers ignore them. Every file of a folder is read, in name order; a
// policy set in several files is taken from the last (the browsers leave
// that case undefined). A file that is not a JSON object is ignored, as the
// browsers ignore it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "check/finding.h"
#include "install/install_paths.h"

namespace vireko::NativeHost {

// A browser's system folders, relative to the root of the file system; ""
// where the browser's own documentation does not establish one.
struct ManagedBrowser {
  std::string_view name;  // as in browserDirectories
  std::string_view policies;
  std::string_view systemHosts;
};
inline constexpr ManagedBrowser managedBrowsers[] = {
    {"Chrome", "etc/opt/chrome/policies", "etc/opt/chrome/native-messaging-hosts"},
    {"Chromium", "etc/chromium/policies", "etc/chromium/native-messaging-hosts"},
    {"Microsoft Edge", "etc/opt/edge/policies", "etc/opt/edge/native-messaging-hosts"},
    {"Brave", "etc/brave/policies", ""},
};

// One policy's value and the file it came from.
template <typename Value>
struct Setting {
  Value value;
  std::filesystem::path file;
};

struct NativeMessagingPolicies {
  std::optional<Setting<bool>> userLevelHosts;
  std::optional<Setting<std::vector<std::string>>> blocklist;
  std::optional<Setting<std::vector<std::string>>> allowlist;
  std::vector<std::filesystem::path> unreadable;  // not a JSON object
  // Set in the recommended folder, where the browsers ignore them: the
  // policy's name and the file.
  std::vector<Setting<std::string>> ignored;
};

// The policies read from `folder` (its "managed" and "recommended"
// folders); nothing set when it is missing. Never throws anything but
// std::bad_alloc.
NativeMessagingPolicies readNativeMessagingPolicies(const std::filesystem::path& folder);

// Whether the policies keep the browser from starting the host `name`.
bool blocksHost(const NativeMessagingPolicies& policies, std::string_view name);

// The findings for each browser of managedBrowsers whose policy folder
// exists under `root` ("/" but in tests). A browser whose policies keep it
// from starting our host is taken out of `usable`; that is a blocking
// problem when the user has the browser (its folder under <config>).
void checkBrowserPolicies(const std::filesystem::path& root, const InstallPaths& paths,
                          std::vector<std::string>& usable, std::vector<Finding>& findings);

}  // namespace vireko::NativeHost
