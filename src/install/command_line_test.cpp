// The command-line conventions: help, version, and removal options out of
// place.
#include <filesystem>
#include <sstream>

#include <gtest/gtest.h>

#include "testing/build_paths.h"
#include "testing/process.h"
#include "testing/test_session.h"

namespace vireko::testing {
namespace {
namespace fs = std::filesystem;

// Runs the host executable with `home` as its home directory. XDG_CONFIG_HOME is passed without a
// value because a setting from the tester's session would otherwise decide the configuration
// directory, outside the temporary home.
ProcessResult runHost(std::vector<std::string> arguments, const fs::path& home) {
  ProcessOptions options;
  options.arguments = {hostExecutable().string()};
  options.arguments.insert(options.arguments.end(), arguments.begin(), arguments.end());
  options.environment = {{"HOME", home.string()}, {"XDG_CONFIG_HOME", std::nullopt}};
  return run(options);
}

TEST(CommandLine, VersionAndHelp) {
  TemporaryDirectory home;
  // --version says where the third-party notices are: beside the program in
  // its folder, and otherwise in the folder it was installed from.
  const auto version = runHost({"--version"}, home.path());
  EXPECT_EQ(version.exitStatus, 0);
  EXPECT_EQ(version.out,
            "VirekoSecureStorage 0.3.8\n"
            "Third-party notices: THIRD-PARTY-NOTICES in the folder this copy was installed from.\n");
  EXPECT_EQ(version.err, "");
  // The same option, run from the application folder, must name the notices by full path instead
  // of describing where they are.
  ProcessOptions folder;
  folder.arguments = {(fs::path(VIREKO_APP_DIRECTORY) / "VirekoSecureStorage").string(), "--version"};
  const auto inFolder = run(folder);
  EXPECT_EQ(inFolder.out, "VirekoSecureStorage 0.3.8\nThird-party notices: " +
                              (fs::path(VIREKO_APP_DIRECTORY) / "THIRD-PARTY-NOTICES").string() +
                              "\n");

  const auto help = runHost({"--help"}, home.path());
  EXPECT_EQ(help.exitStatus, 0);
  EXPECT_EQ(help.err, "");
  EXPECT_TRUE(help.out.starts_with("Usage:\n")) << help.out;
  // Checks only that each option is mentioned, so the help text can be reworded freely.
  for (const char* option :
       {"--install", "--uninstall", "--purge", "--self-test", "--check", "--version"}) {
    EXPECT_NE(help.out.find(option), std::string::npos) << option;
  }
}

TEST(CommandLine, AskingForHelpNeverRemovesAnything) {
  TemporaryDirectory home;
  // Thirty-two letters between a and p have the form of a Chromium extension ID. ASSERT stops the
  // test here if installing fails, since the later checks that the program still exists need an
  // installed copy.
  ASSERT_EQ(runHost({"--install", std::string(32, 'a')}, home.path()).exitStatus, 0);
  const fs::path installed = home.path() / ".local/share/VirekoSecureStorage/VirekoSecureStorage";

  // Options count only as argument 1: anything but "--purge" after
  // "--uninstall" refuses the whole command.
  for (const char* after : {"--help", "--version", "--purge=yes", "--purge --purge"}) {
    SCOPED_TRACE(after);
    std::vector<std::string> arguments = {"--uninstall"};
    std::istringstream words(after);
    // Splits on spaces, so the last case becomes two arguments: --uninstall --purge --purge. This
    // shows that a valid --purge does not excuse a further word after it.
    for (std::string word; words >> word;) arguments.push_back(word);
    const auto refused = runHost(arguments, home.path());
    EXPECT_EQ(refused.exitStatus, 1);
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(refused.err, "Unknown option after --uninstall. See VirekoSecureStorage --help.\n");
    // Checked in every round, so that a removal is reported under the option that caused it.
    EXPECT_TRUE(fs::exists(installed));
  }

  // Without --uninstall in front, --purge must fail with its own message and leave the
  // installation in place.
  const auto purgeAlone = runHost({"--purge"}, home.path());
  EXPECT_EQ(purgeAlone.exitStatus, 1);
  EXPECT_EQ(purgeAlone.out, "");
  EXPECT_EQ(purgeAlone.err, "--purge goes with --uninstall. See VirekoSecureStorage --help.\n");
  EXPECT_TRUE(fs::exists(installed));
}

}  // namespace
}  // namespace vireko::testing
