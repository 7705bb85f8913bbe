// The system installation as --check reports it, in a throw-away root laid
// out as the Debian package lays it out.
#include "check/system_installation.h"

#include <unistd.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/process.h"

namespace vireko::NativeHost {
namespace {

namespace fs = std::filesystem;
using testing::TemporaryDirectory;
using testing::writeFile;

const std::string origin = "chrome-extension://abcdefghijklmnopabcdefghijklmnop/";
// The path as manifests and findings give it, without the temporary root.
const std::string program = "/usr/lib/vireko-secure-storage/VirekoSecureStorage";

// The path is pasted into the JSON unescaped, so it must hold no quotes or backslashes.
std::string manifest(const std::string& path) {
  return R"({"name": "app.vireko.secure_storage", "description": "Vireko Secure Storage", "path": ")" +
         path + R"(", "type": "stdio", "allowed_origins": [")" + origin + R"("]})";
}

// The package's files under `root`, for Chrome and Chromium.
void install(const fs::path& root) {
  const fs::path lib = root / "usr/lib/vireko-secure-storage";
  fs::create_directories(lib);
  // A real executable is needed, because the check runs it with --version and reads its answer.
  fs::copy_file(testing::hostExecutable(), lib / "VirekoSecureStorage");
  // Set explicitly, since the check wants execute permission for others and no write permission
  // for group or others.
  fs::permissions(lib / "VirekoSecureStorage", fs::perms(0755));
  fs::create_directories(root / "etc/vireko-secure-storage");
  writeFile(root / "etc/vireko-secure-storage/allowed-origins.json", "[\"" + origin + "\"]");
  // The link's target includes the temporary root, so it resolves inside the test's own tree and
  // not in the machine's /etc.
  fs::create_symlink(root / "etc/vireko-secure-storage/allowed-origins.json",
                     lib / "allowed-origins.json");
  for (const char* folder : {"etc/opt/chrome/native-messaging-hosts",
                             "etc/chromium/native-messaging-hosts"}) {
    fs::create_directories(root / folder);
    writeFile(root / folder / "app.vireko.secure_storage.json", manifest(program));
  }
}

TEST(SystemInstallation, ReportedAsTheUsersOwnIs) {
  // The program is root's in the package; a test run by another user can
  // only make it its own.
  const bool root = ::geteuid() == 0;
  // Each case alters a fresh installation and names fragments of the report, not whole findings,
  // so text that varies, such as the owner's id, can be left out.
  const struct {
    const char* name;
    std::function<void(const fs::path&)> change;
    std::vector<std::string> expected;  // parts of the findings, in order
    std::vector<std::string> browsers;
  } cases[] = {
      {"as the package installs it",
       [](const fs::path&) {},
       {root ? "ok: The system installation is at \"" + program + "\" (owner root, mode 0755)."
             : "problem: The system installation's program",
        "ok: The system installation is version", "ok: Chrome for every user: the host manifest "
        "points at the installed program and lists the same 1 extension.",
        "ok: Chromium for every user"},
       {"Chrome", "Chromium"}},
      {"a program others can change",
       [](const fs::path& at) {
         // 0777 has the group and other write bits (0022) set, which fails the mode test even when
         // root owns the file. Both browsers stay listed, because their manifests are judged apart
         // from the program's mode.
         fs::permissions(at / "usr/lib/vireko-secure-storage/VirekoSecureStorage",
                         fs::perms(0777));
       },
       {"problem: The system installation's program \"" + program + "\" has owner",
        "and mode 0777, not root and 0755. Ask your administrator to reinstall the "
        "vireko-secure-storage package."},
       {"Chrome", "Chromium"}},
      {"a manifest naming another program",
       [](const fs::path& at) {
         // Only the path differs; the origins still match the list. Chrome's manifest is
         // untouched, so it alone remains in browsers.
         writeFile(at / "etc/chromium/native-messaging-hosts/app.vireko.secure_storage.json",
                   manifest("/opt/other/program"));
       },
       {"problem: Chromium for every user: the host manifest points at \"/opt/other/program\"",
        "Ask your administrator to run /usr/lib/vireko-secure-storage/update-manifests."},
       {"Chrome"}},
      {"no extension to serve",
       [](const fs::path& at) { fs::remove(at / "etc/vireko-secure-storage/allowed-origins.json"); },
       {"problem: The system installation's allowed-extensions file "
        "\"/usr/lib/vireko-secure-storage/allowed-origins.json\" lists no extension"},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TemporaryDirectory at;
    install(at.path());
    c.change(at.path());
    std::vector<Finding> findings;
    const SystemInstallation system = checkSystemInstallation(at.path(), findings);
    EXPECT_TRUE(system.present);
    EXPECT_EQ(system.browsers, c.browsers);
    std::string report;
    for (const Finding& finding : findings) {
      report += (finding.ok ? "ok: " : "problem: ") + finding.text + "\n";
    }
    // Each search starts where the last match ended, so the parts must appear in this order and
    // one piece of text cannot satisfy two of them. Findings between the matches go unchecked.
    std::size_t from = 0;
    for (const std::string& part : c.expected) {
      const std::size_t at = report.find(part, from);
      // Must stop the test on a miss: from would otherwise be computed from npos and wrap round.
      ASSERT_NE(at, std::string::npos) << "\"" << part << "\" in\n" << report;
      from = at + part.size();
    }
  }

  // With nothing at the program's path the check returns before its first finding, so both the
  // flag and the list are tested.
  TemporaryDirectory empty;
  std::vector<Finding> findings;
  EXPECT_FALSE(checkSystemInstallation(empty.path(), findings).present);
  EXPECT_TRUE(findings.empty());
}

}  // namespace
}  // namespace vireko::NativeHost
