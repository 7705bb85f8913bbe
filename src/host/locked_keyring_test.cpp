// A locked keyring as the user meets it: the host asks the keyring to
// unlock, and gnome-keyring shows its own password dialog on the session's
// display. Each test brings its own session (home, bus, gnome-keyring and,
// where asked, an Xvfb display), so locking never reaches another test.
#include <chrono>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "storage/secret_service.h"
#include "storage/system_vault.h"
#include "testing/helpers.h"
#include "testing/keyring.h"
#include "testing/process.h"
#include "testing/test_session.h"
#include "testing/vault_fixture.h"

namespace vireko {
namespace {

using nlohmann::json;
using testing::BackgroundProcess;
using testing::IsolatedSession;

const std::string origin = "chrome-extension://abcdefghijklmnopabcdefghijklmnop/";

class LockedKeyring : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_PRIVATE_SESSION();
    // The session's keyring is always a gnome-keyring of its own, whatever
    // the provider of the surrounding run: once is enough.
    if (testing::keyringProvider() != "gnome-keyring") {
      GTEST_SKIP() << "runs its own gnome-keyring";
    }
  }

  // Starts a session, imports a vault into its keyring and locks it.
  void startLocked(bool display) {
    session.emplace(testing::SessionOptions{.display = display});
    const json imported = request(testing::importRequest(id, testing::otpRecordFor(id)));
    ASSERT_EQ(imported, (json{{"ok", true}, {"result", json::object()}}));
    session->lockKeyring();
  }

  // One request to a fresh host process of the session, waited for.
  json request(const json& message) {
    return replyOf(
        session->run({host.executable().string(), origin}, testing::frameMessage(message)));
  }

  // One request to a host process left running in the background.
  BackgroundProcess startRequest(const json& message) {
    return BackgroundProcess({host.executable().string(), origin}, session->environment(),
                             testing::frameMessage(message));
  }

  static json replyOf(const testing::ProcessResult& result) {
    const auto bodies = testing::unframe(result.out);
    if (bodies.size() != 1) return json{{"unexpected", result.out + result.err}};
    return json::parse(bodies[0]);
  }

  // The keyring's password dialog, once it shows.
  std::optional<std::string> waitForDialog() {
    std::string window;
    const bool shown = testing::eventually(
        [&] {
          window = testing::firstLine(
              session->run({"xdotool", "search", "--onlyvisible", "--class", "gcr-prompter"}).out);
          return !window.empty();
        },
        std::chrono::seconds(30));
    if (!shown) return std::nullopt;
    return window;
  }

  bool dialogGone() {
    return testing::eventually([&] {
      return session->run({"xdotool", "search", "--onlyvisible", "--class", "gcr-prompter"})
          .out.empty();
    });
  }

  void press(const std::string& keys) { session->run({"xdotool", "key", "--delay", "50", keys}); }

  std::string id = testing::newUuid();
  testing::HostCopy host{std::vector<std::string>{origin}};
  std::optional<IsolatedSession> session;
};

// Cancelling the dialog fails the request; typing the keyring's password
// into it lets the request through.
TEST_F(LockedKeyring, TheKeyringsOwnDialogUnlocksIt) {
  startLocked(true);
  const json metadata = {{"type", "metadata"}, {"id", id}};

  BackgroundProcess cancelled = startRequest(metadata);
  ASSERT_TRUE(waitForDialog()) << "no unlock dialog";
  press("Escape");
  EXPECT_EQ(replyOf(cancelled.wait(std::chrono::seconds(30))),
            (json{{"ok", false}, {"error", "STORAGE_ERROR"}}));
  EXPECT_TRUE(dialogGone());

  BackgroundProcess answered = startRequest(metadata);
  ASSERT_TRUE(waitForDialog()) << "no unlock dialog";
  session->run(
      {"xdotool", "type", "--delay", "15", "--", std::string(testing::isolatedKeyringPassword)});
  press("Return");
  const json reply = replyOf(answered.wait(std::chrono::seconds(30)));
  EXPECT_EQ(reply["ok"], true) << reply;
  EXPECT_EQ(reply["result"]["connection"]["id"], id) << reply;
  // Unlocked now: the next request needs no dialog.
  EXPECT_EQ(request(metadata)["ok"], true);
}

// With no display the keyring cannot show its dialog and dismisses the
// prompt at once: the request fails at once too, without waiting out the
// prompt's deadline.
TEST_F(LockedKeyring, WithoutADisplayTheRequestFailsAtOnce) {
  startLocked(false);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(request({{"type", "metadata"}, {"id", id}}),
            (json{{"ok", false}, {"error", "STORAGE_ERROR"}}));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

// A dialog nobody answers is dismissed at the prompt's deadline (shortened
// here), and the operation fails.
TEST_F(LockedKeyring, AnUnansweredDialogIsDismissedAtTheDeadline) {
  if (testing::isIsolatedChild()) {
    SecretServiceClient client("app.vireko.secure_storage.Vault",
                               SecretServiceClient::defaultDeadline, std::chrono::seconds(3));
    const SecretAttributes attributes = SystemVault(origin).query(id);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(testing::hostFailureOf([&] { client.lookup(attributes); }), HostFailure::storage);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    return;
  }
  startLocked(true);
  testing::Environment environment = session->environment();
  environment["VIREKO_PRIVATE_SESSION"] = session->home().string();
  BackgroundProcess watcher(
      {"xdotool", "search", "--sync", "--onlyvisible", "--class", "gcr-prompter"}, environment);
  const auto child = testing::rerunCurrentTest({}, environment);
  EXPECT_TRUE(testing::passedAlone(child)) << child.out << child.err;
  // The dialog did show, and is gone again.
  EXPECT_FALSE(testing::firstLine(watcher.wait(std::chrono::seconds(5)).out).empty());
  EXPECT_TRUE(dialogGone());
}

}  // namespace
}  // namespace vireko
