// A host for the concurrency tests that stops after it has loaded an item,
// until the test lets it go. It is the real message loop, request handler
// and keyring store; only a wrapper around the store waits between its
// first load and whatever comes next, so a test can put another process's
// request exactly into that gap.
//
// Usage: vireko_paused_host <origin> <directory>
// After the first load it creates <directory>/loaded, then waits until
// <directory>/go exists (at most a minute) before it continues.
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "host/channel.h"
#include "host/handler.h"
#include "storage/system_vault.h"

namespace {

namespace fs = std::filesystem;

class PausingVault final : public vireko::VaultStore {
 public:
  PausingVault(std::string origin, fs::path directory)
      : vault_(std::move(origin)), directory_(std::move(directory)) {}

  void save(std::string_view id, const nlohmann::json& item) override { vault_.save(id, item); }
  void remove(std::string_view id) override { vault_.remove(id); }
  vireko::FileLock lockForUpdate(std::string_view id) override { return vault_.lockForUpdate(id); }

  nlohmann::json load(std::string_view id) override {
    nlohmann::json item = vault_.load(id);
    if (!paused_) {
      paused_ = true;
      std::ofstream(directory_ / "loaded").put('\n');
      const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(1);
      while (!fs::exists(directory_ / "go") && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
    return item;
  }

 private:
  vireko::SystemVault vault_;
  fs::path directory_;
  bool paused_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  PausingVault vault(argv[1], argv[2]);
  vireko::runMessageLoop(STDIN_FILENO, STDOUT_FILENO, vault,
                         [](const nlohmann::json& request, vireko::VaultStore& store) {
                           return vireko::handle(request, store);
                         });
  return 0;
}
