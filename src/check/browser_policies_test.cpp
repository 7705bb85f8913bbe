// The browsers' native-messaging policies as --check reads them, on policy
// folders in a throw-away root.
#include "check/browser_policies.h"

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/process.h"

namespace vireko::NativeHost {
namespace {

namespace fs = std::filesystem;
using testing::TemporaryDirectory;
using testing::writeFile;

// Ends in a slash because the rows append the file name as plain text.
const std::string chromeManaged = "etc/opt/chrome/policies/managed/";

// Each row builds a file system root with policy files and a home with two browsers, runs the
// check once, and compares both the single finding and the browsers left over.
TEST(BrowserPolicies, EachCaseIsReportedAndOnlyBlockingOnesTakeTheBrowserOut) {
  // The check below accepts one finding at most, so a row should set up one situation only; two
  // faults in one row would fail on the count.
  const struct {
    const char* name;
    // Path and content of each file to create. An empty list leaves the root bare, which is the
    // case without a policy folder.
    std::vector<std::pair<std::string, std::string>> files;  // relative to the root
    // Looked for as a part of the finding's text, so a row may give just the telling piece, as
    // "starts the system installation's host." does.
    std::string expected;  // the one finding, "" for none; "%" stands for the root
    bool ok;
    // True only where the user has the browser: a blocked Chrome blocks, while the blocked Edge
    // does not, since the home made below has no folder for it.
    bool blocking;
    // What must remain of the two names passed in, in the same order.
    std::vector<std::string> usable;
  } cases[] = {
      {"no policy folder", {}, "", true, false, {"Chrome", "Chromium"}},
      {"policies that allow",
       {{chromeManaged + "a.json",
         R"({"NativeMessagingUserLevelHosts": true, "NativeMessagingBlocklist": ["other.host"]})"}},
       "",
       true,
       false,
       {"Chrome", "Chromium"}},
      {"every host blocked",
       {{chromeManaged + "block.json", R"({"NativeMessagingBlocklist": ["*"]})"}},
       "Chrome may not start the host: NativeMessagingBlocklist in "
       "\"%/etc/opt/chrome/policies/managed/block.json\" blocks it. Ask your administrator to "
       "allow it in that file: \"NativeMessagingAllowlist\": [\"app.vireko.secure_storage\"].",
       false,
       true,
       {"Chromium"}},
      {"our host blocked by name, Chromium's folder",
       {{"etc/chromium/policies/managed/x.json",
         R"({"NativeMessagingBlocklist": ["app.vireko.secure_storage"]})"}},
       "Chromium may not start the host: NativeMessagingBlocklist in "
       "\"%/etc/chromium/policies/managed/x.json\" blocks it.",
       false,
       true,
       {"Chrome"}},
      {"every host blocked, ours allowed in another file",
       {{chromeManaged + "1-block.json", R"({"NativeMessagingBlocklist": ["*"]})"},
        {chromeManaged + "2-allow.json",
         R"({"NativeMessagingAllowlist": ["app.vireko.secure_storage"]})"}},
       "",
       true,
       false,
       {"Chrome", "Chromium"}},
      {"blocked, another host allowed",
       {{chromeManaged + "p.json",
         R"({"NativeMessagingBlocklist": ["*"], "NativeMessagingAllowlist": ["other.host"]})"}},
       "(added to the list in \"%/etc/opt/chrome/policies/managed/p.json\").",
       false,
       true,
       {"Chromium"}},
      {"a file that does not parse",
       {{chromeManaged + "broken.json", "{\"NativeMessagingBlocklist\": [\"*\""}},
       "The policy file \"%/etc/opt/chrome/policies/managed/broken.json\" is not a JSON object: "
       "Chrome ignores it. Ask your administrator to correct it.",
       false,
       false,
       {"Chrome", "Chromium"}},
      {"blocked among recommended policies only",
       {{"etc/opt/chrome/policies/recommended/r.json", R"({"NativeMessagingBlocklist": ["*"]})"}},
       "Chrome ignores NativeMessagingBlocklist in the recommended policy file "
       "\"%/etc/opt/chrome/policies/recommended/r.json\": it counts only among managed policies.",
       true,
       false,
       {"Chrome", "Chromium"}},
      {"per-user manifests ignored, no system installation",
       {{chromeManaged + "u.json", R"({"NativeMessagingUserLevelHosts": false})"}},
       "Chrome ignores per-user host manifests (NativeMessagingUserLevelHosts is false in "
       "\"%/etc/opt/chrome/policies/managed/u.json\"), and there is no system installation. Ask "
       "your administrator to install the vireko-secure-storage package.",
       false,
       true,
       {"Chromium"}},
      {"per-user manifests ignored, a system installation",
       {{chromeManaged + "u.json", R"({"NativeMessagingUserLevelHosts": false})"},
        {"etc/opt/chrome/native-messaging-hosts/app.vireko.secure_storage.json", "{}"}},
       "starts the system installation's host.",
       true,
       false,
       {"Chrome", "Chromium"}},
      {"blocked in a browser the user does not have",
       {{"etc/opt/edge/policies/managed/e.json", R"({"NativeMessagingBlocklist": ["*"]})"}},
       "Microsoft Edge may not start the host",
       false,
       false,
       {"Chrome", "Chromium"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh directories for each row, so no policy file left by one row can reach the next.
    TemporaryDirectory root, home;
    for (const auto& [file, content] : c.files) {
      fs::create_directories((root.path() / file).parent_path());
      writeFile(root.path() / file, content);
    }
    // These two folders make Chrome and Chromium count as browsers the user has; without them the
    // rows that expect a blocking problem would fail.
    fs::create_directories(home.path() / ".config/google-chrome");
    fs::create_directories(home.path() / ".config/chromium");
    // Both start as usable, because the check takes names out and does not add them.
    std::vector<std::string> usable = {"Chrome", "Chromium"};
    std::vector<Finding> findings;
    // Root and home are both throw-away directories, so the policies of the machine that runs the
    // test have no influence.
    checkBrowserPolicies(root.path(), installPaths(home.path()), usable, findings);

    EXPECT_EQ(usable, c.usable);
    if (std::string(c.expected).empty()) {
      // The message is evaluated only when the expectation fails, and then there is a first
      // finding to show.
      EXPECT_TRUE(findings.empty()) << findings.front().text;
      continue;
    }
    // ASSERT rather than EXPECT, since the lines below index findings[0]. A wrong count therefore
    // ends the whole test, including the rows still to come.
    ASSERT_EQ(findings.size(), 1u);
    std::string expected = c.expected;
    // The root's path is known only at run time: "%/etc/chromium/policies" becomes that path
    // followed by "/etc/chromium/policies".
    for (std::size_t at; (at = expected.find('%')) != std::string::npos;) {
      expected.replace(at, 1, root.path().string());
    }
    EXPECT_NE(findings[0].text.find(expected), std::string::npos) << findings[0].text;
    // A finding that is ok is also expected not to be blocking, as those rows state.
    EXPECT_EQ(findings[0].ok, c.ok);
    EXPECT_EQ(findings[0].blocking, c.blocking);
  }
}

}  // namespace
}  // namespace vireko::NativeHost
