// KeePassXC, at its default settings, asks its user before a new client
// reads a secret. A browser connection is one host process: its user is
// asked once per connection that touches a vault, and never for a status.
#include <cstddef>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/keyring.h"
#include "testing/process.h"
#include "testing/running_process.h"
#include "testing/test_session.h"
#include "testing/vault_fixture.h"

namespace vireko {
namespace {

using nlohmann::json;
using testing::RunningProcess;

const std::string origin = "chrome-extension://abcdefghijklmnopabcdefghijklmnop/";

TEST(AccessDialogs, OnePerConnectionThatTouchesAVaultAndNoneForStatus) {
  REQUIRE_PRIVATE_SESSION();
  if (testing::keyringProvider() != "keepassxc") GTEST_SKIP() << "only KeePassXC asks";
  testing::IsolatedSession session;
  const testing::HostCopy copy{std::vector<std::string>{origin}};
  const std::vector<std::string> environment = testing::environmentWith(session.environment());
  auto connect = [&] {
    return RunningProcess({copy.executable().string(), origin}, RunningProcess::Access::pipes,
                          environment);
  };
  auto ok = [](RunningProcess& host, const json& message) {
    return json::parse(host.request(message.dump()))["ok"] == true;
  };
  const std::string id = testing::newUuid();
  const json metadata = {{"type", "metadata"}, {"id", id}};
  {
    RunningProcess importing = connect();
    ASSERT_TRUE(ok(importing, testing::importRequest(id, testing::otpRecordFor(id))));
  }
  const std::size_t before = session.answeredDialogs();

  RunningProcess statusOnly = connect();
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(ok(statusOnly, {{"type", "status"}}));
  EXPECT_EQ(session.answeredDialogs(), before);

  RunningProcess first = connect();
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(ok(first, metadata));
  EXPECT_EQ(session.answeredDialogs(), before + 1);

  RunningProcess second = connect();
  EXPECT_TRUE(ok(second, metadata));
  EXPECT_TRUE(ok(second, {{"type", "lock"}, {"id", id}}));
  EXPECT_EQ(session.answeredDialogs(), before + 2);
}

}  // namespace
}  // namespace vireko
