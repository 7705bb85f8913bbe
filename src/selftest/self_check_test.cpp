// The self-test: passing for real, failing for every planted fault, and
// leaving nothing behind either way.
#include "selftest/self_check.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <set>

#include <gtest/gtest.h>

#include "base/failure.h"
#include "host/handler.h"
#include "install/install_paths.h"
#include "storage/system_vault.h"
#include "storage/vault_store.h"
#include "testing/keyring.h"
#include "testing/process.h"
#include "testing/test_session.h"

namespace vireko {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

bool anySelfTestService() {
  for (const auto& service : testing::keyringServices()) {
    if (service.starts_with(selfTestServicePrefix)) return true;
  }
  return false;
}

bool anyItemOf(const std::set<std::string>& services) {
  for (const auto& service : testing::keyringServices()) {
    if (services.contains(service)) return true;
  }
  return false;
}

// Points the temporary directory at a fresh one for the duration, so what a
// run leaves there can be seen.
class ScopedTemporaryDirectory {
 public:
  ScopedTemporaryDirectory() {
    const char* previous = std::getenv("TMPDIR");
    if (previous) previous_ = previous;
    setenv("TMPDIR", directory_.path().c_str(), 1);
  }
  ~ScopedTemporaryDirectory() {
    if (previous_.empty()) {
      unsetenv("TMPDIR");
    } else {
      setenv("TMPDIR", previous_.c_str(), 1);
    }
  }
  bool empty() const { return fs::is_empty(directory_.path()); }
  const fs::path& path() const { return directory_.path(); }

 private:
  testing::TemporaryDirectory directory_;
  std::string previous_;
};

TEST(SelfTest, PassesAndLeavesNothingBehind) {
  // Alone in a keyring of its own, so "no test service left" means this run.
  if (!testing::isIsolatedChild()) {
    const auto child = testing::rerunCurrentTest({testing::privateSessionScript().string()});
    EXPECT_TRUE(testing::passedAlone(child)) << child.out << child.err;
    return;
  }
  REQUIRE_PRIVATE_SESSION();
  testing::TemporaryDirectory temporary;
  testing::ProcessOptions options;
  options.arguments = {testing::hostExecutable().string(), "--self-test"};
  options.environment = {{"TMPDIR", temporary.path().string()}};
  const auto result = testing::run(options);
  EXPECT_EQ(result.exitStatus, 0);
  EXPECT_EQ(result.out,
            "PASS: Keychain import, metadata isolation, URL checks, lock, password recovery, "
            "deletion\n");
  EXPECT_EQ(result.err, "");
  EXPECT_TRUE(fs::is_empty(temporary.path()));
  EXPECT_FALSE(anySelfTestService());
}

// A fault planted at one step: the run fails, and still cleans up.
struct Fault {
  const char* name;
  std::function<json(const json&, VaultStore&)> handle;
  std::function<void(const fs::path&)> afterFirstInstall;
};

TEST(SelfTest, EveryPlantedFaultFailsTheRun) {
  REQUIRE_PRIVATE_SESSION();
  const std::function<json(const json&, VaultStore&)> realHandle =
      [](const json& r, VaultStore& v) { return handle(r, v); };
  auto type = [](const json& r) { return r.value("type", ""); };
  const Fault faults[] = {
      {"metadata leaks the secret",
       [&](const json& r, VaultStore& v) {
         json result = realHandle(r, v);
         if (type(r) == "metadata") result["credential"]["secret"] = "GEZDGNBVGY3TQOJQ";
         return result;
       },
       nullptr},
      {"metadata succeeds on a locked vault",
       [&](const json& r, VaultStore& v) {
         try {
           return realHandle(r, v);
         } catch (const HostError&) {
           if (type(r) == "metadata") return json{{"credential", json::object()}};
           throw;
         }
       },
       nullptr},
      {"a locked vault is refused with another code",
       [&](const json& r, VaultStore& v) {
         try {
           return realHandle(r, v);
         } catch (const HostError& error) {
           if (error.failure() == HostFailure::locked) throw HostError(HostFailure::storage);
           throw;
         }
       },
       nullptr},
      {"a wrong password is accepted",
       [&](const json& r, VaultStore& v) {
         if (type(r) == "unlock" && r.value("password", "") != "Sample vault phrase 7xq9") {
           return json::object();
         }
         return realHandle(r, v);
       },
       nullptr},
      {"unlock skips the migration",
       [&](const json& r, VaultStore& v) {
         if (type(r) == "unlock") {
           json item = v.load(r["id"].get<std::string>());
           item["locked"] = false;
           v.save(r["id"].get<std::string>(), item);
           return json::object();
         }
         return realHandle(r, v);
       },
       nullptr},
      {"import fails",
       [&](const json& r, VaultStore& v) -> json {
         if (type(r) == "import") throw HostError(HostFailure::storage);
         return realHandle(r, v);
       },
       nullptr},
      {"the installed copy differs from its source", nullptr,
       [](const fs::path& installed) { std::ofstream(installed, std::ios::app) << '\0'; }},
      {"the installed copy is readable by others", nullptr,
       [](const fs::path& installed) {
         fs::permissions(installed, fs::perms::others_read, fs::perm_options::add);
       }},
  };
  for (const auto& fault : faults) {
    SCOPED_TRACE(fault.name);
    ScopedTemporaryDirectory temporary;
    // Other tests may run self-tests at the same time: look only for the
    // services this run used.
    std::set<std::string> services;
    SelfTestHooks hooks;
    const auto handler = fault.handle ? fault.handle : realHandle;
    hooks.handle = [&](const json& r, VaultStore& v) {
      services.insert(dynamic_cast<SystemVault&>(v).service());
      return handler(r, v);
    };
    hooks.afterFirstInstall = fault.afterFirstInstall;
    EXPECT_ANY_THROW(runSelfTest(hooks));
    EXPECT_TRUE(temporary.empty());
    EXPECT_FALSE(anyItemOf(services));
  }
}

// The real executable reports a failing run with the fixed line: here the
// keyring is locked, so the vault steps cannot pass.
TEST(SelfTest, FailureIsOneFixedLineAndStatusOne) {
  if (!testing::isIsolatedChild()) {
    const auto child = testing::rerunCurrentTest({testing::privateSessionScript().string()});
    EXPECT_TRUE(testing::passedAlone(child)) << child.out << child.err;
    return;
  }
  REQUIRE_PRIVATE_SESSION();
  testing::lockKeyring();
  testing::TemporaryDirectory temporary;
  testing::ProcessOptions options;
  options.arguments = {testing::hostExecutable().string(), "--self-test"};
  options.environment = {{"TMPDIR", temporary.path().string()}};
  const auto result = testing::run(options);
  testing::unlockKeyring();
  EXPECT_EQ(result.exitStatus, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "Native storage self-test failed\n");
  EXPECT_TRUE(fs::is_empty(temporary.path()));
  EXPECT_FALSE(anySelfTestService());
}

// An installation in the (private) home and the live service's items are
// exactly as they were after a run.
TEST(SelfTest, NeverTouchesTheRealInstallationOrLiveItems) {
  REQUIRE_PRIVATE_SESSION();
  testing::ProcessOptions install;
  install.arguments = {testing::hostExecutable().string(), "--install",
                       "cccccccccccccccccccccccccccccccc"};
  ASSERT_EQ(testing::run(install).exitStatus, 0);
  const InstallPaths paths = installPaths(std::nullopt);
  const auto snapshot = [&] {
    std::map<std::string, std::string> files;
    for (const fs::path& root : {paths.installDirectory, paths.configDirectory}) {
      for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (!entry.is_regular_file()) continue;
        std::ifstream in(entry.path(), std::ios::binary);
        files[entry.path().string()] = std::string(std::istreambuf_iterator<char>(in), {});
      }
    }
    return files;
  };
  const std::string id = testing::newUuid();
  SystemVault live("chrome-extension://cccccccccccccccccccccccccccccccc/");
  live.save(id, {{"kept", true}});
  const auto before = snapshot();

  testing::ProcessOptions selfTest;
  selfTest.arguments = {testing::hostExecutable().string(), "--self-test"};
  ASSERT_EQ(testing::run(selfTest).exitStatus, 0);

  EXPECT_EQ(snapshot(), before);
  EXPECT_EQ(live.load(id), (json{{"kept", true}}));
  live.remove(id);
  testing::ProcessOptions uninstall;
  uninstall.arguments = {testing::hostExecutable().string(), "--uninstall"};
  EXPECT_EQ(testing::run(uninstall).exitStatus, 0);
}

bool anyRunHome(const fs::path& directory) {
  for (const auto& entry : fs::directory_iterator(directory)) {
    if (entry.path().filename().string().starts_with("vireko-install-test-")) return true;
  }
  return false;
}

// Interrupted from the keyboard, by a shutdown or by a closed terminal, a
// run still removes its temporary home and its keyring items, then fails.
TEST(SelfTest, AnInterruptedRunCleansUpAndFails) {
  REQUIRE_PRIVATE_SESSION();
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(std::string("signal ") + strsignal(signal));
    testing::TemporaryDirectory temporary;
    testing::BackgroundProcess run({testing::hostExecutable().string(), "--self-test"},
                                   {{"TMPDIR", temporary.path().string()}});
    // The home is made once the run is ready to clean up after itself.
    ASSERT_TRUE(testing::eventually([&] { return anyRunHome(temporary.path()); },
                                    std::chrono::seconds(20)));
    ASSERT_EQ(::kill(run.pid(), signal), 0);
    const auto result = run.wait();
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_EQ(result.err, "Native storage self-test failed\n");
    EXPECT_TRUE(fs::is_empty(temporary.path()));
    EXPECT_FALSE(anySelfTestService());
  }
}

// What killed runs left (a temporary home, the items of its service) is
// gone after the next run; what a run still going holds is not touched.
TEST(SelfTest, ARunRemovesWhatKilledRunsLeft) {
  REQUIRE_PRIVATE_SESSION();
  ScopedTemporaryDirectory temporary;

  // A run killed outright, when it had already stored items.
  testing::BackgroundProcess killed({testing::hostExecutable().string(), "--self-test"},
                                    {{"TMPDIR", temporary.path().string()}});
  ASSERT_TRUE(testing::eventually([&] { return anyRunHome(temporary.path()); }));
  ::kill(killed.pid(), SIGKILL);
  killed.wait();
  const std::string run = testing::newUuid();
  const std::string service = std::string(selfTestServicePrefix) + run;
  fs::create_directories(temporary.path() / ("vireko-install-test-" + run) / "inside");
  SystemVault(std::string("test"), service).save(testing::newUuid(), {{"left", true}});

  // A run still going: its home is locked.
  const std::string liveRun = testing::newUuid();
  const std::string liveService = std::string(selfTestServicePrefix) + liveRun;
  const fs::path liveHome = temporary.path() / ("vireko-install-test-" + liveRun);
  fs::create_directory(liveHome);
  const int held = ::open(liveHome.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  const std::string liveId = testing::newUuid();
  SystemVault liveStore("test", liveService);
  liveStore.save(liveId, {{"live", true}});

  runSelfTest();

  std::vector<std::string> testServices;
  for (const auto& name : testing::keyringServices()) {
    if (name.starts_with(selfTestServicePrefix)) testServices.push_back(name);
  }
  EXPECT_EQ(testServices, std::vector<std::string>{liveService});
  std::vector<fs::path> left;
  for (const auto& entry : fs::directory_iterator(temporary.path())) {
    if (entry.path().filename().string().starts_with("vireko-install-test-")) {
      left.push_back(entry.path());
    }
  }
  EXPECT_EQ(left, std::vector<fs::path>{liveHome});
  ::close(held);
  liveStore.remove(liveId);
}

std::size_t occurrences(const std::string& text, std::string_view part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// KeePassXC keeps what is deleted through the Secret Service in its Recycle
// Bin. Runs there, one after another and two at once, share one standing
// item and put nothing in the Recycle Bin; removing every saved account
// removes that item too.
TEST(SelfTest, OnKeePassXCRunsShareOneItemAndLeaveNothingInTheRecycleBin) {
  REQUIRE_PRIVATE_SESSION();
  testing::SessionOptions options;
  options.provider = "keepassxc";
  testing::IsolatedSession session(options);
  const std::string host = testing::hostExecutable().string();
  const std::string pass =
      "PASS: Keychain import, metadata isolation, URL checks, lock, password recovery, "
      "deletion\n";

  const auto alone = session.run({host, "--self-test"});
  EXPECT_EQ(alone.exitStatus, 0) << alone.err;
  EXPECT_EQ(alone.out, pass);
  const auto together = session.run(
      {"sh", "-c", R"("$0" --self-test & first=$!; "$0" --self-test; second=$?;
                      wait "$first"; echo "$?$second")",
       host});
  EXPECT_EQ(together.out, pass + pass + "00\n") << together.err;
  EXPECT_EQ(session.run({host, "--self-test"}).out, pass);
  EXPECT_EQ(session.countItems(std::string(standingTestService)), 1u);

  session.stopKeyring();
  const auto listed = session.run(
      {"keepassxc-cli", "ls", "--recursive", "--flatten",
       (session.home() / ".keyring-provider/keepassxc/session.kdbx").string()},
      std::string(session.keyringPassword()) + "\n");
  ASSERT_EQ(listed.exitStatus, 0) << listed.err;
  EXPECT_EQ(occurrences(listed.out, "Vireko Secure Storage vault"), 1u) << listed.out;
  EXPECT_EQ(occurrences(listed.out, "Recycle Bin/Vireko"), 0u) << listed.out;
  session.startKeyring();

  ASSERT_EQ(session.run({host, "--install", "cccccccccccccccccccccccccccccccc"}).exitStatus, 0);
  EXPECT_EQ(session.run({host, "--uninstall", "--purge"}).exitStatus, 0);
  EXPECT_EQ(session.countItems(std::string(standingTestService)), 0u);
}

}  // namespace
}  // namespace vireko
