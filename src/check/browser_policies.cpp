/*
 * Reads the JSON policy files in each browser's policy folder and turns them into findings on
 * whether that browser may start the host. checkBrowserPolicies skips browsers without such a
 * folder, has readNativeMessagingPolicies collect each setting with the file it came from, and
 * leaves the blocklist decision to blocksHost. The file travels with the value so that a finding
 * can name the place to correct. The list of usable browsers has to be filled beforehand, because
 * this code only takes names out of it.
 */
#include "check/browser_policies.h"

#include <algorithm>
#include <cstdint>
#include <system_error>

#include <nlohmann/json.hpp>

#include "base/bounded_json.h"
#include "base/io.h"
#include "base/native_build.h"

namespace vireko::NativeHost {
namespace fs = std::filesystem;

namespace {

// Policy files are a few kilobytes; anything larger is not read.
constexpr std::uintmax_t maximumPolicyFileSize = 1 << 20;

constexpr std::string_view userLevelHostsName = "NativeMessagingUserLevelHosts";
constexpr std::string_view blocklistName = "NativeMessagingBlocklist";
constexpr std::string_view allowlistName = "NativeMessagingAllowlist";

// A folder that is missing or cannot be opened sets `error` at once and gives an empty list, the
// same as a folder without files.
std::vector<fs::path> filesIn(const fs::path& folder) {
  std::vector<fs::path> files;
  std::error_code error;
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    if (it->is_regular_file(error)) files.push_back(it->path());
  }
  // Directory order is unspecified. Sorting makes "the last file wins" repeatable: 2-allow.json is
  // applied after 1-block.json.
  std::sort(files.begin(), files.end());
  return files;
}

// All or nothing: ["a", 1] gives no list rather than ["a"]. An empty array is a valid, empty list.
std::optional<std::vector<std::string>> stringList(const nlohmann::json& value) {
  if (!value.is_array()) return std::nullopt;
  std::vector<std::string> list;
  for (const auto& entry : value) {
    if (!entry.is_string()) return std::nullopt;
    list.push_back(entry.get<std::string>());
  }
  return list;
}

// A file that cannot be read, does not parse or holds something other than an object gives nothing
// in each case, so the caller reports them alike.
std::optional<nlohmann::json> readObject(const fs::path& file) {
  const auto text = readWholeFile(file, maximumPolicyFileSize);
  if (!text) return std::nullopt;
  try {
    nlohmann::json object = parseJson(*text);
    if (object.is_object()) return object;
  } catch (const nlohmann::json::exception&) {
  }
  return std::nullopt;
}

// A policy that is not set lists nothing. Entries are compared whole, so "*" is found only as an
// entry of its own.
bool listed(const std::optional<Setting<std::vector<std::string>>>& list, std::string_view name) {
  return list && std::find(list->value.begin(), list->value.end(), name) != list->value.end();
}

}  // namespace

NativeMessagingPolicies readNativeMessagingPolicies(const fs::path& folder) {
  NativeMessagingPolicies policies;
  for (const fs::path& file : filesIn(folder / "managed")) {
    const auto object = readObject(file);
    if (!object) {
      policies.unreadable.push_back(file);
      continue;
    }
    // A value of another type is ignored by the browser too.
    if (const auto it = object->find(userLevelHostsName); it != object->end() && it->is_boolean()) {
      // Overwrites what an earlier file set, value and file together.
      policies.userLevelHosts = Setting<bool>{it->get<bool>(), file};
    }
    for (auto [name, setting] : {std::pair{blocklistName, &policies.blocklist},
                                 std::pair{allowlistName, &policies.allowlist}}) {
      const auto it = object->find(name);
      if (it == object->end()) continue;
      // A later list replaces an earlier one and is not merged with it: ["a"] in 1.json and ["b"]
      // in 2.json leave ["b"] from 2.json. A value that is not a list of strings leaves the
      // earlier setting standing.
      if (auto list = stringList(*it)) *setting = Setting<std::vector<std::string>>{*list, file};
    }
  }
  for (const fs::path& file : filesIn(folder / "recommended")) {
    const auto object = readObject(file);
    if (!object) {
      policies.unreadable.push_back(file);
      continue;
    }
    // Only the presence of the name is noted, whatever its value, and the settings from "managed"
    // stay as they are.
    for (const std::string_view name : {userLevelHostsName, blocklistName, allowlistName}) {
      if (object->contains(name)) policies.ignored.push_back({std::string(name), file});
    }
  }
  return policies;
}

// The allowlist has the last word: "*" in the blocklist and `name` in the allowlist do not block.
bool blocksHost(const NativeMessagingPolicies& policies, std::string_view name) {
  return (listed(policies.blocklist, "*") || listed(policies.blocklist, name)) &&
         !listed(policies.allowlist, name);
}

void checkBrowserPolicies(const fs::path& root, const InstallPaths& paths,
                          std::vector<std::string>& usable, std::vector<Finding>& findings) {
  const std::string host(NativeBuild::bundleIdentifier);
  for (const ManagedBrowser& browser : managedBrowsers) {
    const fs::path folder = root / browser.policies;
    std::error_code error;
    if (!fs::is_directory(folder, error)) continue;
    const std::string name(browser.name);
    bool present = false;
    for (const BrowserDirectory& directory : browserDirectories) {
      if (directory.name == browser.name) {
        // Whether the user has this browser decides below if a problem blocks. The two tables are
        // joined by name, so the spelling must match in both.
        present = fs::is_directory(browserConfigDirectory(paths, directory), error);
      }
    }
    const NativeMessagingPolicies policies = readNativeMessagingPolicies(folder);
    for (const fs::path& file : policies.unreadable) {
      findings.push_back(problem("The policy file " + quoted(file) +
                                     " is not a JSON object: " + name +
                                     " ignores it. Ask your administrator to correct it.",
                                 false));
    }
    for (const auto& [policy, file] : policies.ignored) {
      findings.push_back(ok(name + " ignores " + policy + " in the recommended policy file " +
                            quoted(file) + ": it counts only among managed policies."));
    }
    // Removes the exact name only: "Chrome" goes, while an entry such as "Chrome (Flatpak)" stays.
    // A name that is not in the list changes nothing.
    const auto takeOut = [&] { std::erase(usable, name); };
    if (blocksHost(policies, host)) {
      takeOut();
      // The blocklist can be dereferenced here because blocksHost is true only when one is set.
      findings.push_back(problem(
          name + " may not start the host: NativeMessagingBlocklist in " +
              quoted(policies.blocklist->file) +
              " blocks it. Ask your administrator to allow it in that file: "
              "\"NativeMessagingAllowlist\": [\"" +
              host + "\"]" +
              (policies.allowlist ? " (added to the list in " +
                                        quoted(policies.allowlist->file) + ")."
                                  : "."),
          present));
      // A blocked host is not started from any manifest, so the per-user question below would add
      // nothing.
      continue;
    }
    // Only an explicit false matters; an unset policy leaves per-user manifests in force.
    if (policies.userLevelHosts && !policies.userLevelHosts->value) {
      // An empty folder name means none is known, as for Brave. Without that test the manifest
      // would be looked for directly under `root`.
      const bool systemManifest =
          !browser.systemHosts.empty() &&
          fs::is_regular_file(root / browser.systemHosts / (host + ".json"), error);
      if (systemManifest) {
        findings.push_back(ok(name + " ignores per-user host manifests (" +
                              std::string(userLevelHostsName) + " is false in " +
                              quoted(policies.userLevelHosts->file) +
                              ") and starts the system installation's host."));
      } else {
        takeOut();
        findings.push_back(problem(name + " ignores per-user host manifests (" +
                                       std::string(userLevelHostsName) + " is false in " +
                                       quoted(policies.userLevelHosts->file) +
                                       "), and there is no system installation. Ask your "
                                       "administrator to install the vireko-secure-storage "
                                       "package.",
                                   present));
      }
    }
  }
}

}  // namespace vireko::NativeHost
