// The keyring providers of a private session, each as a test session runs
// it: what they store survives their restart, their lock is seen on the
// bus, and their access dialogs are answered and counted.
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/keyring.h"
#include "testing/process.h"
#include "testing/test_session.h"

namespace vireko::testing {
namespace {

namespace fs = std::filesystem;

// Every provider script whose programs this machine has.
std::vector<std::string> availableProviders() {
  // Runs while GoogleTest registers the parameterized tests, before any SetUp, so each script is
  // only asked whether it is available and no session is started. An exception here, such as for a
  // missing directory, would hit the whole test program rather than one test.
  std::vector<std::string> providers;
  const fs::path directory = privateSessionScript().parent_path() / "provider";
  for (const auto& entry : fs::directory_iterator(directory)) {
    if (access(entry.path().c_str(), X_OK) != 0) continue;
    ProcessOptions options;
    options.arguments = {entry.path().string(), "available"};
    if (run(options).exitStatus == 0) providers.push_back(entry.path().filename().string());
  }
  // A directory is listed in no fixed order; sorting keeps the order of the generated tests the
  // same from run to run.
  std::sort(providers.begin(), providers.end());
  return providers;
}

// Names and values alternate, as secret-tool takes them. Store and lookup share this list, so a
// lookup asks for exactly the item that was stored.
const std::vector<std::string> attributes = {"app", "app.vireko.secure_storage", "service",
                                             "app.vireko.secure-storage.unit.session", "account",
                                             "a"};

std::vector<std::string> secretToolArguments(const std::string& command) {
  std::vector<std::string> arguments = {command};
  // Only storing takes a label; on a lookup the option would be out of place among the attribute
  // pairs.
  if (command == "store") arguments.push_back("--label=kept");
  arguments.insert(arguments.end(), attributes.begin(), attributes.end());
  return arguments;
}

// Asks in two steps: ReadAlias turns "default" into the collection's object path, then that
// object's Locked property is read. The reply holds "boolean true" or "boolean false"; error
// output is appended so that a failed call explains itself in the assertion message.
std::string defaultCollectionLocked(const IsolatedSession& session) {
  const auto alias = session.run({"dbus-send", "--session", "--print-reply=literal",
                                  "--dest=org.freedesktop.secrets", "/org/freedesktop/secrets",
                                  "org.freedesktop.Secret.Service.ReadAlias", "string:default"});
  std::string collection = alias.out;
  // dbus-send pads a literal reply with spaces and ends it with a newline, neither of which may be
  // part of an object path.
  std::erase_if(collection, [](char c) { return c == ' ' || c == '\n'; });
  const auto locked = session.run(
      {"dbus-send", "--session", "--print-reply=literal", "--dest=org.freedesktop.secrets",
       collection, "org.freedesktop.DBus.Properties.Get", "string:org.freedesktop.Secret.Collection",
       "string:Locked"});
  return locked.out + locked.err;
}

class Provider : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override { REQUIRE_PRIVATE_SESSION(); }
};

TEST_P(Provider, WhatItStoredSurvivesItsRestart) {
  IsolatedSession session({.provider = GetParam()});
  const auto stored = session.secretTool(secretToolArguments("store"), "kept secret");
  ASSERT_EQ(stored.exitStatus, 0) << stored.err;

  session.restartKeyring();
  const auto found = session.secretTool(secretToolArguments("lookup"));
  EXPECT_EQ(found.exitStatus, 0) << found.err;
  EXPECT_EQ(found.out, "kept secret");
}

TEST_P(Provider, ItsLockIsSeenOnTheBus) {
  IsolatedSession session({.provider = GetParam()});
  // Seeing the unlocked state first shows that the later "true" comes from lockKeyring() and was
  // not there all along.
  EXPECT_NE(defaultCollectionLocked(session).find("boolean false"), std::string::npos);
  session.lockKeyring();
  EXPECT_NE(defaultCollectionLocked(session).find("boolean true"), std::string::npos)
      << defaultCollectionLocked(session);
}

// The processes whose environment names `home` as HOME: a session's own.
std::vector<std::string> processesOfHome(const fs::path& home) {
  std::vector<std::string> found;
  const std::string entry = "HOME=" + home.string();
  for (const auto& process : fs::directory_iterator("/proc")) {
    // An environ file separates its variables by NUL bytes. Entries of /proc that are no process,
    // or whose environment may not be read, fail to open and add nothing.
    std::ifstream environment(process.path() / "environ", std::ios::binary);
    for (std::string variable; std::getline(environment, variable, '\0');) {
      // The whole variable must match, so a home of /tmp/a does not pick up the processes of
      // /tmp/ab.
      if (variable == entry) found.push_back(process.path().filename().string());
    }
  }
  return found;
}

// A test that crashes half-way, its session's keyring, bus and display
// running: they end, and the session's folders go, all the same.
TEST_P(Provider, ATestThatCrashesLeavesNothingRunningAndNothingInTmp) {
  // The body runs in two processes: the child started by rerunCurrentTest() takes this branch and
  // dies in it, while the parent goes on below and looks at what is left.
  if (isIsolatedChild()) {
    IsolatedSession session({.provider = GetParam()});
    std::printf("home %s\n", session.home().c_str());
    // abort() need not flush stdio and runs no destructors: without this flush the parent could
    // miss the path, and the session gets no orderly end from its own destructor.
    std::fflush(stdout);
    std::abort();
  }
  const auto child = rerunCurrentTest({});
  EXPECT_EQ(child.exitStatus, 128 + SIGABRT) << child.out << child.err;
  const auto at = child.out.find("home ");
  ASSERT_NE(at, std::string::npos) << child.out << child.err;
  // Skips the five characters of "home ", so "home /tmp/x" followed by more output yields
  // "/tmp/x".
  const fs::path home = firstLine(child.out.substr(at + 5));
  // Polled, since the clean-up may still be under way when the child's end is reported.
  EXPECT_TRUE(eventually([&] { return !fs::exists(home) && processesOfHome(home).empty(); },
                         std::chrono::seconds(30)))
      << home << (fs::exists(home) ? " is still there" : " is gone") << "; processes left: "
      << processesOfHome(home).size();
}

INSTANTIATE_TEST_SUITE_P(Available, Provider, ::testing::ValuesIn(availableProviders()),
                         [](const auto& info) {
                           // GoogleTest accepts only letters, digits and underscores here, and the
                           // names must stay distinct: "gnome-keyring" becomes "gnomekeyring".
                           std::string name = info.param;
                           std::erase(name, '-');
                           return name;
                         });

// KeePassXC asks before each new client process reads a secret. The
// session answers each such dialog once and counts it, and leaves its
// unlock dialog to the user: the test types the password itself.
TEST(KeePassXCDialogs, EachReadingProcessIsAnsweredAndTheUnlockIsLeftToTheUser) {
  REQUIRE_PRIVATE_SESSION();
  const auto providers = availableProviders();
  if (std::find(providers.begin(), providers.end(), "keepassxc") == providers.end()) {
    GTEST_SKIP() << "KeePassXC is not installed";
  }
  IsolatedSession session({.provider = "keepassxc"});
  ASSERT_EQ(session.secretTool(secretToolArguments("store"), "kept secret").exitStatus, 0);
  // Each lookup is a new client process, so the count must rise by exactly one: 1 after the first,
  // 2 after the second.
  for (int reader = 1; reader <= 2; ++reader) {
    const auto found = session.secretTool(secretToolArguments("lookup"));
    EXPECT_EQ(found.out, "kept secret") << found.err;
    EXPECT_EQ(session.answeredDialogs(), static_cast<std::size_t>(reader));
  }

  if (const auto cannot = session.dialogUnlockCannotFinish()) GTEST_SKIP() << *cannot;
  session.lockKeyring();
  // The session was made without a display for its programs, so the copy is given the provider's,
  // where xdotool has to look for the dialog.
  Environment environment = session.environment();
  environment["DISPLAY"] = session.keyringDisplay();
  std::vector<std::string> lookup = secretToolArguments("lookup");
  lookup.insert(lookup.begin(), "secret-tool");
  // In the background because the lookup waits for the unlock, which this test itself has yet to
  // type.
  BackgroundProcess reader(lookup, environment);
  auto unlockDialog = [&] {
    ProcessOptions options;
    options.arguments = {"/usr/bin/xdotool", "search", "--onlyvisible", "--name",
                         "^Unlock Database - KeePassXC$"};
    options.environment = environment;
    return firstLine(run(options).out);
  };
  std::string dialog;
  ASSERT_TRUE(eventually([&] { return !(dialog = unlockDialog()).empty(); }))
      << "no unlock dialog";
  // Given the time to answer it, the answerer leaves it alone.
  ::usleep(1500000);
  // The same window id shows that the dialog was neither closed nor replaced by another in the
  // meantime.
  ASSERT_EQ(unlockDialog(), dialog);
  EXPECT_TRUE(reader.running());

  ProcessOptions typing;
  // Typed keys go to the focused window, so the focus is set, and waited for, before the typing
  // starts.
  typing.arguments = {"/usr/bin/xdotool", "windowfocus", "--sync", dialog, "type", "--delay", "15",
                      std::string(session.keyringPassword())};
  typing.environment = environment;
  ASSERT_EQ(run(typing).exitStatus, 0);
  // A run of its own, because xdotool's "type" takes the arguments after it as text to type.
  typing.arguments = {"/usr/bin/xdotool", "key", "Return"};
  ASSERT_EQ(run(typing).exitStatus, 0);
  const auto found = reader.wait(std::chrono::seconds(20));
  EXPECT_EQ(found.out, "kept secret") << found.err;
  // The unlock brought one more access dialog, for the waiting reader.
  EXPECT_EQ(session.answeredDialogs(), 3u);
}

}  // namespace
}  // namespace vireko::testing
