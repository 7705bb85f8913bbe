// The keyring program quits, or quits and starts again, while the browser
// keeps its connection (one host process) open: the user closes KeePassXC
// and opens it again, or it updates. The host must not crash on the next
// request, must answer promptly while the keyring is gone, and must go on
// on the same process once it is back, with nothing saved lost. Each test
// brings its own session (home, bus, display where needed, and the run's
// provider), so restarting it reaches no other test.
#include <signal.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "testing/keyring.h"
#include "testing/process.h"
#include "testing/running_process.h"
#include "testing/test_session.h"
#include "testing/vault_fixture.h"

namespace vireko {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::IsolatedSession;
using testing::RunningProcess;

const std::string origin = "chrome-extension://abcdefghijklmnopabcdefghijklmnop/";

std::string code(const json& reply) {
  return reply.value("ok", false) ? "ok" : reply.value("error", "no error code");
}

class ProviderRestart : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_PRIVATE_SESSION();
    // A bus that starts no keyring on demand: stopped, it stays gone.
    session.emplace(testing::SessionOptions{.activation = false});
    host.emplace(std::vector<std::string>{copy.executable().string(), origin},
                 RunningProcess::Access::pipes, testing::environmentWith(session->environment()));
    ASSERT_EQ(code(send(testing::importRequest(id, testing::otpRecordFor(id)))), "ok");
    ASSERT_EQ(code(send(metadata)), "ok");
  }

  json send(const json& message, std::chrono::milliseconds timeout = 30s) {
    try {
      return json::parse(host->request(message.dump(), timeout));
    } catch (const std::runtime_error& e) {
      const auto status = host->wait(1s);
      throw std::runtime_error(std::string(e.what()) + " to " + message.value("type", "?") +
                               "; exit status " + (status ? std::to_string(*status) : "none"));
    }
  }

  // The process that owns the Secret Service's name in the session.
  pid_t providerProcess() const {
    const auto owner = session->run({"dbus-send", "--session", "--print-reply",
                                     "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
                                     "org.freedesktop.DBus.GetConnectionUnixProcessID",
                                     "string:org.freedesktop.secrets"});
    const auto at = owner.out.find("uint32 ");
    return at == std::string::npos ? -1 : std::stoi(owner.out.substr(at + 7));
  }

  // The reply when the host has answered in time, else nothing.
  bool answersWithin(const json& message, std::chrono::milliseconds limit, json& reply) {
    const auto start = std::chrono::steady_clock::now();
    reply = send(message, limit + 5s);
    return std::chrono::steady_clock::now() - start < limit;
  }

  std::string id = testing::newUuid();
  json metadata = {{"type", "metadata"}, {"id", id}};
  testing::HostCopy copy{std::vector<std::string>{origin}};
  std::optional<IsolatedSession> session;
  std::optional<RunningProcess> host;
};

// Closed between two requests: the request while it is gone fails at once;
// the first request after it is back succeeds on the same process, and the
// vault is still there.
TEST_F(ProviderRestart, BetweenTwoRequests) {
  session->stopKeyring();
  json reply;
  EXPECT_TRUE(answersWithin(metadata, 2s, reply)) << "no prompt answer while the keyring is gone";
  EXPECT_EQ(code(reply), "STORAGE_ERROR");

  session->startKeyring();
  reply = send(metadata);
  ASSERT_EQ(code(reply), "ok") << reply;
  EXPECT_EQ(reply["result"]["connection"]["id"], id);

  // Restarted with no request in between: the host sat idle through it.
  session->restartKeyring();
  reply = send(metadata);
  ASSERT_EQ(code(reply), "ok") << reply;
  EXPECT_EQ(code(send({{"type", "lock"}, {"id", id}})), "ok");
  EXPECT_TRUE(host->wait(0ms) == std::nullopt) << "the host ended";
}

// Restarted while a request waits on it: the keyring stops answering (a
// frozen program), the request is sent, then the program is killed and a
// new one started. The request ends with an answer, success or a storage error,
// and the next one succeeds on the same process.
TEST_F(ProviderRestart, DuringARequest) {
  // Killed, KeePassXC loses what it has not written to its database file
  // yet; a clean restart first puts the vault there.
  session->restartKeyring();
  const pid_t frozen = providerProcess();
  ASSERT_GT(frozen, 0);
  ASSERT_EQ(kill(frozen, SIGSTOP), 0);
  ASSERT_TRUE(host->write(testing::frameMessage(metadata)));
  std::this_thread::sleep_for(500ms);
  kill(frozen, SIGKILL);
  session->stopKeyring();
  session->startKeyring();

  const auto during = host->readFrame(30s);
  ASSERT_TRUE(during) << "no answer to the request the restart fell into";
  const std::string duringCode = code(json::parse(*during));
  EXPECT_TRUE(duringCode == "ok" || duringCode == "STORAGE_ERROR") << *during;
  const json after = send(metadata);
  ASSERT_EQ(code(after), "ok") << "after " << *during << ": " << after;
  EXPECT_EQ(after["result"]["connection"]["id"], id);
}

}  // namespace
}  // namespace vireko
