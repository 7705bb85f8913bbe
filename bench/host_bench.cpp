// Benchmarks of the host as the browser meets it: one process per
// connection, framed requests over pipes. Every figure is printed next to a
// reference measured in the same run, as a ratio.
//
//   host_bench cold-status <host> <minimal-host> [runs] [signed-release-host]
//   host_bench cold-fill <host> [runs]          (inside scripts/private-session;
//                                                also peak resident memory)
//   host_bench warm-metadata <host> [requests]  (inside scripts/private-session)
//   host_bench unlock <host> [runs]             (inside scripts/private-session)
//   host_bench long-connection <host> [requests] (inside scripts/private-session)
//   host_bench round-trips <host>               (inside scripts/private-session)
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "base/native_build.h"
#include "base/origins.h"
#include "crypto/base64url.h"
#include "crypto/key_derivation.h"
#include "report.h"
#include "storage/secret_service.h"
#include "storage/system_vault.h"
#include "testing/running_process.h"
#include "testing/vault_fixture.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Peak resident memory of a finished child, in MB.
double peakMegabytes(const rusage& usage) { return static_cast<double>(usage.ru_maxrss) / 1024; }

// Starts `program origin`, sends the requests, reads one reply to each.
// Returns the time from spawn to the last reply, in microseconds.
// `peakMemory`, when given, receives the host's peak resident memory in MB.
double exchange(const std::string& program, const std::string& origin,
                const std::vector<std::string>& requests, std::string* lastReply = nullptr,
                double* peakMemory = nullptr) {
  const auto start = Clock::now();
  vireko::testing::RunningProcess host({program, origin});
  std::string reply;
  for (const auto& request : requests) reply = host.request(request);
  const auto end = Clock::now();
  const double peak = host.finish();
  if (lastReply) *lastReply = reply;
  if (peakMemory) *peakMemory = peak;
  return std::chrono::duration<double, std::micro>(end - start).count();
}

// `measure`, naming the session's Secret Service when it is not the
// default one.
bool keepassxcWithoutAccessDialog() {
  const char* confirm = std::getenv("VIREKO_KEEPASSXC_CONFIRM_ACCESS");
  return confirm != nullptr && std::string_view(confirm) == "false";
}

std::string onProvider(const std::string& measure) {
  const char* provider = std::getenv("VIREKO_KEYRING_PROVIDER");
  if (provider == nullptr || std::string_view(provider) == "gnome-keyring") return measure;
  if (std::string_view(provider) == "keepassxc" && keepassxcWithoutAccessDialog()) {
    return measure + ", keepassxc, no dialog";
  }
  return measure + ", " + provider;
}

// Whether the session's provider shows an access dialog to every new
// client process (KeePassXC at its defaults): then a cold fill is mostly
// that dialog, on both sides, and no client can reach a ratio goal.
bool accessDialogPerProcess() {
  const char* provider = std::getenv("VIREKO_KEYRING_PROVIDER");
  return provider != nullptr && std::string_view(provider) == "keepassxc" &&
         !keepassxcWithoutAccessDialog();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// Copies a host beside an allowed-origins file, as the installer leaves it.
std::string stage(const fs::path& directory, const std::string& executable, const std::string& name,
                  const std::string& origin) {
  fs::create_directories(directory);
  const fs::path target = directory / name;
  fs::copy_file(executable, target, fs::copy_options::overwrite_existing);
  std::ofstream(directory / std::string(vireko::allowedOriginsFileName))
      << vireko::allowedOriginsText({origin});
  return target.string();
}

// The development build against the minimal host; with `release` (a
// signed release build), that one too, all interleaved so that they see the
// same machine load. The release's goal is 1.5 times the development
// build's ratio.
int coldStatus(const std::string& host, const std::string& minimal, int runs,
               const std::string& release) {
  const std::string origin = "chrome-extension://abcdefghijklmnopabcdefghijklmnop/";
  const fs::path directory =
      fs::temp_directory_path() / ("vireko-bench-" + std::to_string(getpid()));
  const std::string ours = stage(directory / "host", host, "VirekoSecureStorage", origin);
  const std::string reference = stage(directory / "minimal", minimal, "minimal_host", origin);
  const std::string signedBuild =
      release.empty() ? "" : stage(directory / "release", release, "VirekoSecureStorage", origin);
  const std::vector<std::string> status = {R"({"type":"status"})"};

  for (const auto& [program, signature] : {std::pair(ours, "\"signedRelease\":false"),
                                           std::pair(signedBuild, "\"signedRelease\":true")}) {
    if (program.empty()) continue;
    std::string reply;
    exchange(program, origin, status, &reply);
    if (reply.find("\"ok\":true") == std::string::npos ||
        reply.find(signature) == std::string::npos) {
      std::fprintf(stderr, "unexpected status reply from %s: %s\n", program.c_str(), reply.c_str());
      return 1;
    }
  }
  std::vector<double> oursTimes, referenceTimes, releaseTimes;
  for (int i = 0; i < runs; ++i) {
    oursTimes.push_back(exchange(ours, origin, status));
    referenceTimes.push_back(exchange(reference, origin, status));
    if (!signedBuild.empty()) releaseTimes.push_back(exchange(signedBuild, origin, status));
  }
  fs::remove_all(directory);
  const double developmentRatio = median(oursTimes) / median(referenceTimes);
  vireko::bench::row("cold status (spawn to reply)", median(oursTimes) / 1e3, "minimal host",
                     median(referenceTimes) / 1e3, "ms", 3.0);
  if (!signedBuild.empty()) {
    vireko::bench::row("cold status, signed release build", median(releaseTimes) / 1e3,
                       "minimal host", median(referenceTimes) / 1e3, "ms", 1.5 * developmentRatio);
  }
  return 0;
}

// Runs a command to its end with stdout discarded; returns microseconds,
// or a negative figure when it fails.
double timeCommandOnce(const std::vector<std::string>& command, double* peakMemory) {
  std::vector<char*> argv;
  for (const auto& a : command) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  const auto start = Clock::now();
  pid_t pid = 0;
  if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) std::exit(1);
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  posix_spawn_file_actions_destroy(&actions);
  if (peakMemory) *peakMemory = peakMegabytes(usage);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

// timeCommandOnce, run again up to three more times while it fails: in
// about one session in 256, libsecret (secret-tool's library) writes a
// public key a byte short, which KWallet refuses.
double timeCommand(const std::vector<std::string>& command, double* peakMemory = nullptr) {
  for (int attempt = 0; attempt < 4; ++attempt) {
    const double time = timeCommandOnce(command, peakMemory);
    if (time >= 0) return time;
  }
  std::fprintf(stderr, "%s failed\n", command.front().c_str());
  std::exit(1);
}

const std::string benchOrigin = "chrome-extension://abcdefghijklmnopabcdefghijklmnop/";

// A staged host with one imported vault on the live service of the private
// keyring. Removes both when done.
struct StagedVault {
  fs::path directory = fs::temp_directory_path() / ("vireko-bench-" + std::to_string(getpid()));
  std::string host;
  std::string id = "6f1c2a3b-4d5e-4f60-8a9b-0c1d2e3f4a5b";

  explicit StagedVault(const std::string& executable) {
    host = stage(directory, executable, "VirekoSecureStorage", benchOrigin);
    std::string reply;
    exchange(host, benchOrigin,
             {vireko::testing::importRequest(id, vireko::testing::otpRecordFor(id)).dump()},
             &reply);
    if (reply != R"({"ok":true,"result":{}})") {
      std::fprintf(stderr, "import failed: %s\n", reply.c_str());
      std::exit(1);
    }
  }
  ~StagedVault() {
    exchange(host, benchOrigin, {R"({"type":"delete","id":")" + id + R"("})"});
    fs::remove_all(directory);
  }
};

// Waits until the current 30-second step has more than `needed` seconds
// left, so a fill is never refused as expiring mid-measurement.
void awaitFreshStep(double needed) {
  for (;;) {
    const auto second = std::time(nullptr) % 30;
    if (30 - second > needed) return;
    usleep(200000);
  }
}

int coldFill(const std::string& executable, int runs) {
  StagedVault vault(executable);
  const std::string fill = R"({"type":"fill","id":")" + vault.id + R"(","url":"https://)" +
                           std::string(vireko::NativeBuild::portalHost) +
                           R"(/admin/authentifizierung"})";
  const std::vector<std::string> lookup = {"secret-tool", "lookup",
                                           "app",         "app.vireko.secure_storage",
                                           "service",     "app.vireko.secure-storage.v1",
                                           "account",     benchOrigin + "|" + vault.id};
  std::vector<double> oursTimes, referenceTimes, oursMemory, referenceMemory;
  for (int i = 0; i < runs; ++i) {
    awaitFreshStep(8);
    std::string reply;
    double memory = 0;
    oursTimes.push_back(exchange(vault.host, benchOrigin, {fill}, &reply, &memory));
    oursMemory.push_back(memory);
    if (reply.find("\"code\"") == std::string::npos) {
      std::fprintf(stderr, "fill failed: %s\n", reply.c_str());
      return 1;
    }
    referenceTimes.push_back(timeCommand(lookup, &memory));
    referenceMemory.push_back(memory);
  }
  vireko::bench::row(onProvider("cold fill (spawn to reply)").c_str(), median(oursTimes) / 1e3,
                     "secret-tool lookup, same item", median(referenceTimes) / 1e3, "ms",
                     accessDialogPerProcess() ? 0 : 0.9);
  // Messaging mode loads only what a request needs: the same keyring
  // libraries as the keyring's own client, plus the C++ runtime linked into
  // the executable (about 1.5 MB resident) and the crypto libraries. GTK
  // loaded by mistake would triple the figure.
  vireko::bench::row(onProvider("peak RSS, messaging (one fill)").c_str(), median(oursMemory),
                     "secret-tool lookup, same item", median(referenceMemory), "MB", 1.5);
  return 0;
}

int warmMetadata(const std::string& executable, int requests) {
  StagedVault vault(executable);
  const std::string metadata = R"({"type":"metadata","id":")" + vault.id + R"("})";
  vireko::testing::RunningProcess host({vault.host, benchOrigin});
  // The floor: one load of the same item on a warm Secret Service connection.
  vireko::SystemVault store(benchOrigin);
  // The first of each connects to the keyring.
  if (host.request(metadata).find("\"ok\":true") == std::string::npos) return 1;
  store.load(vault.id);

  std::vector<double> roundTrips, loads;
  for (int i = 0; i < requests; ++i) {
    // Interleaved, so both see the same machine load.
    auto start = Clock::now();
    host.request(metadata);
    roundTrips.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    start = Clock::now();
    store.load(vault.id);
    loads.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  vireko::bench::row(onProvider("warm metadata (per request)").c_str(), median(roundTrips) / 1e3,
                     "one store load, warm connection", median(loads) / 1e3, "ms", 1.3);
  return 0;
}

int unlockCost(const std::string& executable, int runs) {
  StagedVault vault(executable);
  const std::string lock = R"({"type":"lock","id":")" + vault.id + R"("})";
  const std::string unlock = R"({"type":"unlock","id":")" + vault.id + R"(","password":")" +
                             vireko::testing::vaultPassword + R"("})";
  std::vector<double> oursTimes, deriveTimes;
  const auto salt = vireko::decode(vireko::testing::saltText());
  for (int i = 0; i < runs; ++i) {
    const double locking = exchange(vault.host, benchOrigin, {lock});
    std::string reply;
    oursTimes.push_back(exchange(vault.host, benchOrigin, {lock, unlock}, &reply) - locking);
    if (reply != R"({"ok":true,"result":{}})") {
      std::fprintf(stderr, "unlock failed: %s\n", reply.c_str());
      return 1;
    }
    const auto start = Clock::now();
    vireko::derived(vireko::testing::vaultPassword, salt);
    deriveTimes.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  vireko::bench::row("unlock end to end (one request)", median(oursTimes) / 1e3, "derived alone",
                     median(deriveTimes) / 1e3, "ms");
  return 0;
}

// One connection kept open for `requests` mixed requests (metadata, fills
// and status; every 500th stretch a lock, a locked metadata, a wrong and a
// right unlock): how much its peak resident memory grows after the first
// tenth, when everything it caches is in place.
int longConnection(const std::string& executable, int requests) {
  StagedVault vault(executable);
  const std::string id = R"(","id":")" + vault.id + R"("})";
  const std::vector<std::string> everyday = {
      R"({"type":"metadata)" + id, R"({"type":"status"})",
      R"({"url":")" + vireko::testing::portalSignInPage() + R"(","type":"fill)" + id};
  const std::vector<std::string> stretch = {
      R"({"type":"lock)" + id, R"({"type":"metadata)" + id,
      R"({"password":")" + std::string(vireko::testing::wrongPassword) + R"(","type":"unlock)" + id,
      R"({"password":")" + std::string(vireko::testing::vaultPassword) + R"(","type":"unlock)" + id};
  vireko::testing::RunningProcess host({vault.host, benchOrigin});
  double peakAfterWarmUp = 0;
  for (int i = 0; i < requests; ++i) {
    if (i == requests / 10) peakAfterWarmUp = host.statusKilobytes("VmHWM") / 1024.0;
    const auto inStretch = static_cast<std::size_t>(i % 500);
    host.request(inStretch < stretch.size() ? stretch[inStretch] : everyday[i % everyday.size()]);
  }
  const double growth = host.statusKilobytes("VmHWM") / 1024.0 - peakAfterWarmUp;
  host.finish();
  char measure[64];
  std::snprintf(measure, sizeof measure, "RSS growth, %d requests, 1 conn.", requests);
  vireko::bench::rowAtMost(measure, growth, "peak RSS after the first tenth", peakAfterWarmUp, "MB",
                           0.5);
  return 0;
}

// The unique bus name that owns the Secret Service now.
std::string providerName() {
  FILE* ask = popen(
      "dbus-send --session --print-reply=literal --dest=org.freedesktop.DBus "
      "/org/freedesktop/DBus org.freedesktop.DBus.GetNameOwner string:org.freedesktop.secrets",
      "r");
  if (ask == nullptr) std::exit(1);
  char buffer[256] = {};
  const std::size_t length = std::fread(buffer, 1, sizeof buffer - 1, ask);
  pclose(ask);
  std::string name(buffer, length);
  name.erase(0, name.find_first_not_of(" \t\n"));
  name.erase(name.find_last_not_of(" \t\n") + 1);
  return name;
}

// Sends `member` of org.freedesktop.DBus (one that takes no arguments) from
// a process of its own: a mark in dbus-monitor's log.
void markBus(const char* member) {
  const std::string command = std::string("dbus-send --session --type=method_call --print-reply "
                                          "--dest=org.freedesktop.DBus "
                                          "/org/freedesktop/DBus org.freedesktop.DBus.") +
                              member + " >/dev/null 2>&1";
  if (std::system(command.c_str()) != 0) std::exit(1);
}

// The lines of dbus-monitor's profile log, split into fields.
std::vector<std::vector<std::string>> monitored(const fs::path& log) {
  std::vector<std::vector<std::string>> lines;
  std::ifstream input(log);
  for (std::string line; std::getline(input, line);) {
    std::istringstream fields(line);
    std::vector<std::string> split;
    for (std::string field; fields >> field;) split.push_back(field);
    lines.push_back(std::move(split));
  }
  return lines;
}

// Where the last method call of `member` is in the log, or -1.
long lastMark(const std::vector<std::vector<std::string>>& lines, const std::string& member) {
  for (long i = static_cast<long>(lines.size()) - 1; i >= 0; --i) {
    const auto& fields = lines[static_cast<std::size_t>(i)];
    if (fields.size() >= 8 && fields[0] == "mc" && fields[7] == member) return i;
  }
  return -1;
}

// The method calls that clients other than the provider make on the session
// bus while `action` runs, as dbus-monitor sees them between a mark before
// (GetId) and a mark after (ListActivatableNames): each is one round trip
// (GDBus subscribes to signals with calls that want no answer, and those
// count too, as they cost a message).
int busCalls(const std::function<void()>& action) {
  const std::string provider = providerName();
  const fs::path log = fs::temp_directory_path() / ("vireko-bench-bus-" + std::to_string(getpid()));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  const char* argv[] = {"dbus-monitor", "--session", "--profile", nullptr};
  pid_t monitor = 0;
  if (posix_spawnp(&monitor, argv[0], &actions, nullptr, const_cast<char**>(argv), environ) != 0) {
    std::exit(1);
  }
  posix_spawn_file_actions_destroy(&actions);
  // dbus-monitor says nothing when it has become a monitor: mark the bus
  // until the mark shows in its log.
  auto awaitMark = [&](const char* member) {
    for (int tries = 0; lastMark(monitored(log), member) < 0; ++tries) {
      if (tries == 100) std::exit(1);
      markBus(member);
      usleep(50000);
    }
  };
  awaitMark("GetId");
  action();
  awaitMark("ListActivatableNames");
  kill(monitor, SIGTERM);
  waitpid(monitor, nullptr, 0);
  const auto lines = monitored(log);
  fs::remove(log);
  int calls = 0;
  const long from = lastMark(lines, "GetId");
  const long to = lastMark(lines, "ListActivatableNames");
  // The mark after comes from a process of its own, which says Hello first.
  const std::string marker = lines[static_cast<std::size_t>(to)][3];
  for (long i = from + 1; i < to; ++i) {
    const auto& fields = lines[static_cast<std::size_t>(i)];
    if (fields.size() >= 4 && fields[0] == "mc" && fields[3] != provider && fields[3] != marker) {
      ++calls;
    }
  }
  return calls;
}

// Round trips: a cold fill against secret-tool's lookup of the same item,
// and a metadata request on a connected host against one store load on a
// warm connection.
int roundTrips(const std::string& executable) {
  StagedVault vault(executable);
  awaitFreshStep(8);
  const std::string fill = R"({"type":"fill","id":")" + vault.id + R"(","url":")" +
                           vireko::testing::portalSignInPage() + R"("})";
  const int fillCalls = busCalls([&] {
    std::string reply;
    exchange(vault.host, benchOrigin, {fill}, &reply);
    if (reply.find("\"code\"") == std::string::npos) {
      std::fprintf(stderr, "fill failed: %s\n", reply.c_str());
      std::exit(1);
    }
  });
  const int lookupCalls = busCalls([&] {
    timeCommand({"secret-tool", "lookup", "app", "app.vireko.secure_storage", "service",
                 "app.vireko.secure-storage.v1", "account", benchOrigin + "|" + vault.id});
  });
  vireko::bench::row(onProvider("round trips, cold fill").c_str(), fillCalls, "secret-tool lookup, same item",
                     lookupCalls, "");

  const std::string metadata = R"({"type":"metadata","id":")" + vault.id + R"("})";
  vireko::testing::RunningProcess host({vault.host, benchOrigin});
  vireko::SystemVault store(benchOrigin);
  host.request(metadata);
  store.load(vault.id);
  const int metadataCalls = busCalls([&] { host.request(metadata); });
  const int loadCalls = busCalls([&] { store.load(vault.id); });
  host.finish();
  vireko::bench::row(onProvider("round trips, warm metadata").c_str(), metadataCalls,
                     "one store load, warm connection", loadCalls, "");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string command = argc > 1 ? argv[1] : "";
  if (command == "cold-status" && argc >= 4) {
    return coldStatus(argv[2], argv[3], argc > 4 ? std::atoi(argv[4]) : 300,
                      argc > 5 ? argv[5] : "");
  }
  if (command == "cold-fill" && argc >= 3)
    return coldFill(argv[2], argc > 3 ? std::atoi(argv[3]) : 40);
  if (command == "warm-metadata" && argc >= 3) {
    return warmMetadata(argv[2], argc > 3 ? std::atoi(argv[3]) : 300);
  }
  if (command == "unlock" && argc >= 3)
    return unlockCost(argv[2], argc > 3 ? std::atoi(argv[3]) : 9);
  if (command == "round-trips" && argc >= 3) return roundTrips(argv[2]);
  if (command == "long-connection" && argc >= 3)
    return longConnection(argv[2], argc > 3 ? std::atoi(argv[3]) : 20000);
  std::fprintf(stderr, "usage: see the top of host_bench.cpp\n");
  return 2;
}
