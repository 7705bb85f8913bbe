// A locked keyring as the user meets it: the host asks the keyring to
// unlock, and the keyring program shows its own password dialog (GNOME
// Keyring's prompter, KeePassXC's "Unlock Database") on its display. Each
// test brings its own session of the run's provider (home, bus, keyring and
// display), so locking never reaches another test.
#include <chrono>
#include <optional>
#include <string>
#include <thread>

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
  void SetUp() override { REQUIRE_PRIVATE_SESSION(); }

  bool gnomeKeyring() const { return testing::keyringProvider() == "gnome-keyring"; }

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

  std::string dialogShown() { return session->unlockDialog(); }

  std::optional<std::string> waitForDialog() {
    std::string window;
    if (!testing::eventually([&] { return !(window = dialogShown()).empty(); },
                             std::chrono::seconds(30))) {
      return std::nullopt;
    }
    return window;
  }

  bool dialogGone() {
    return testing::eventually([&] { return dialogShown().empty(); });
  }

  void press(const std::string& window, const std::string& keys) {
    session->runOnKeyringDisplay({"xdotool", "windowfocus", "--sync", window, "key", "--delay", "50", keys});
  }

  void type(const std::string& window, std::string_view text) {
    session->runOnKeyringDisplay(
        {"xdotool", "windowfocus", "--sync", window, "type", "--delay", "15", std::string(text)});
  }

  std::string id = testing::newUuid();
  testing::HostCopy host{std::vector<std::string>{origin}};
  std::optional<IsolatedSession> session;
};

// Cancelling the dialog fails the request. Typing the keyring's password
// into it, after a person's pause, lets the request through: the host waits
// on the user with the prompt's deadline, not the short limit of a call.
// Meanwhile another connection's status request is not held up.
TEST_F(LockedKeyring, TheKeyringsOwnDialogUnlocksIt) {
  startLocked(true);
  const json metadata = {{"type", "metadata"}, {"id", id}};

  BackgroundProcess cancelled = startRequest(metadata);
  std::optional<std::string> dialog = waitForDialog();
  ASSERT_TRUE(dialog) << "no unlock dialog";
  press(*dialog, "Escape");
  EXPECT_EQ(replyOf(cancelled.wait(std::chrono::seconds(30))),
            (json{{"ok", false}, {"error", "STORAGE_ERROR"}}));
  EXPECT_TRUE(dialogGone());

  if (const auto cannot = session->dialogUnlockCannotFinish()) {
    // What the user does there instead: unlock in the keyring program's own
    // window, then ask again.
    session->unlockKeyringInItsWindow();
    EXPECT_EQ(request(metadata)["ok"], true);
    GTEST_SKIP() << *cannot << "; unlocked in its own window instead";
  }
  BackgroundProcess answered = startRequest(metadata);
  dialog = waitForDialog();
  ASSERT_TRUE(dialog) << "no unlock dialog";
  const auto statusStart = std::chrono::steady_clock::now();
  EXPECT_EQ(request({{"type", "status"}})["ok"], true);
  EXPECT_LT(std::chrono::steady_clock::now() - statusStart, std::chrono::seconds(5));
  std::this_thread::sleep_for(std::chrono::seconds(8));
  ASSERT_TRUE(answered.running()) << "the request did not wait for the user";
  type(*dialog, session->keyringPassword());
  press(*dialog, "Return");
  const json reply = replyOf(answered.wait(std::chrono::seconds(30)));
  EXPECT_EQ(reply["ok"], true) << reply;
  EXPECT_EQ(reply["result"]["connection"]["id"], id) << reply;
  // Unlocked now: the next request needs no dialog.
  EXPECT_EQ(request(metadata)["ok"], true);
}

// With no display GNOME Keyring cannot show its dialog and dismisses the
// prompt at once: the request fails at once too, without waiting out the
// prompt's deadline. (KeePassXC always has its window, so its dialog.)
TEST_F(LockedKeyring, WithoutADisplayTheRequestFailsAtOnce) {
  if (!gnomeKeyring()) GTEST_SKIP() << "the keyring program always has a display";
  startLocked(false);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(request({{"type", "metadata"}, {"id", id}}),
            (json{{"ok", false}, {"error", "STORAGE_ERROR"}}));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

// A dialog nobody answers ends the request at the prompt's deadline
// (shortened here) with a storage failure. GNOME Keyring up to 50 takes its
// dialog down when the host dismisses the prompt. GNOME Keyring 51,
// KeePassXC and KWallet leave theirs up, and a password typed there later
// unlocks the keyring for the next request; GNOME Keyring 51 unlocks it a
// moment after the dialog closes, and a request that comes before then
// asks again, with a dialog of its own.
TEST_F(LockedKeyring, AnUnansweredDialogEndsTheRequestAtTheDeadline) {
  if (testing::isIsolatedChild()) {
    SecretServiceClient client("app.vireko.secure_storage.Vault",
                               SecretServiceClient::defaultDeadline, std::chrono::seconds(3));
    const SecretAttributes attributes = SystemVault(origin).query(id);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(testing::hostFailureOf([&] { client.lookup(attributes); }), HostFailure::storage);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8));
    return;
  }
  startLocked(true);
  testing::Environment environment = session->environment();
  environment["VIREKO_PRIVATE_SESSION"] = session->home().string();
  const auto child = testing::rerunCurrentTest({}, environment);
  EXPECT_TRUE(testing::passedAlone(child)) << child.out << child.err;
  if (gnomeKeyring() && session->providerMajorVersion() < 51) {
    EXPECT_TRUE(dialogGone());
    return;
  }
  const std::optional<std::string> dialog = waitForDialog();
  ASSERT_TRUE(dialog) << "no unlock dialog";
  if (const auto cannot = session->dialogUnlockCannotFinish()) {
    press(*dialog, "Escape");
    EXPECT_TRUE(dialogGone());
    session->unlockKeyringInItsWindow();
    EXPECT_EQ(request({{"type", "metadata"}, {"id", id}})["ok"], true);
    GTEST_SKIP() << *cannot << "; closed and unlocked in its own window instead";
  }
  type(*dialog, session->keyringPassword());
  press(*dialog, "Return");
  EXPECT_TRUE(dialogGone());
  EXPECT_TRUE(testing::eventually([&] { return !session->keyringLocked(); }));
  EXPECT_EQ(request({{"type", "metadata"}, {"id", id}})["ok"], true);
}

}  // namespace
}  // namespace vireko
