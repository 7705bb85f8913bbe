#include "check/installed_files.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <set>

#include <nlohmann/json.hpp>

#include "base/bounded_json.h"
#include "base/io.h"
#include "base/native_build.h"

extern char** environ;

namespace vireko::NativeHost {
namespace fs = std::filesystem;

namespace {

// Manifests are a few hundred bytes.
constexpr std::uintmax_t maximumManifestSize = 1 << 20;

// An open descriptor, closed at the end of its scope.
class Descriptor {
 public:
  explicit Descriptor(int fd) noexcept : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const noexcept { return fd_; }

 private:
  int fd_;
};

// Opened without waiting (a FIFO swapped in would block an ordinary open);
// -1 unless it is a regular file.
int openRegularFile(const fs::path& path, struct stat& info) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return -1;
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Reads until `buffer` is full or the file ends; the count read, or -1.
ssize_t readFully(int fd, char* buffer, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::read(fd, buffer + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return static_cast<ssize_t>(done);
}


// The installed program's time to answer --version. The whole report must
// come within 10 seconds whatever the program does, and the keyring's
// calls have deadlines of their own after it.
constexpr auto versionDeadline = std::chrono::seconds(4);
// How often a program that is still running is looked at between reads.
constexpr auto versionPollInterval = std::chrono::milliseconds(10);
// "VirekoSecureStorage " and a version on the first line, then where the
// notices are (a path): anything longer is not the answer.
constexpr std::size_t maximumVersionOutput = 4096 + 100;
constexpr std::size_t maximumVersionLine = 100;

void pause(std::chrono::milliseconds length) {
  timespec time{0, static_cast<long>(length.count()) * 1000000L};
  while (::nanosleep(&time, &time) != 0 && errno == EINTR) {
  }
}

// Whether `child` has ended, without reaping it.
bool hasEnded(pid_t child) {
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
         info.si_pid == child;
}

enum class Output { pending, ended, tooLong };

// Reads what the pipe holds now, without waiting.
Output drain(int fd, std::string& text) {
  char buffer[256];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && errno == EAGAIN) return Output::pending;
    if (got <= 0) return Output::ended;
    text.append(buffer, static_cast<std::size_t>(got));
    if (text.size() > maximumVersionOutput) return Output::tooLong;
  }
}


}  // namespace

bool sameContent(const fs::path& a, const fs::path& b) {
  struct stat firstInfo {};
  struct stat secondInfo {};
  const Descriptor first(openRegularFile(a, firstInfo));
  const Descriptor second(openRegularFile(b, secondInfo));
  if (first.get() < 0 || second.get() < 0 || firstInfo.st_size != secondInfo.st_size) return false;
  constexpr std::size_t blockSize = 1 << 16;
  std::vector<char> one(blockSize), other(blockSize);
  for (;;) {
    const ssize_t got = readFully(first.get(), one.data(), blockSize);
    if (got < 0 || readFully(second.get(), other.data(), blockSize) != got) return false;
    if (got == 0) return true;
    if (std::memcmp(one.data(), other.data(), static_cast<std::size_t>(got)) != 0) return false;
  }
}


std::optional<std::string> reportedVersion(const fs::path& program) {
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
  const Descriptor reader(out[0]);
  // Reads never wait: poll does, and only until the deadline.
  if (::fcntl(out[0], F_SETFL, O_NONBLOCK) != 0) {
    ::close(out[1]);
    return std::nullopt;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attributes, 0);
  const std::string path = program.string();
  char flag[] = "--version";
  char* argv[] = {const_cast<char*>(path.c_str()), flag, nullptr};
  pid_t child = -1;
  const int spawned = posix_spawn(&child, path.c_str(), &actions, &attributes, argv, environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (spawned != 0) return std::nullopt;

  std::string text;
  Output output = Output::pending;
  const auto deadline = std::chrono::steady_clock::now() + versionDeadline;
  for (;;) {
    // Looked at before reading: all the program wrote before it ended is
    // in the pipe by then. Whatever a child it left behind writes later
    // is no part of its answer.
    const bool ended = hasEnded(child);
    if (output == Output::pending) output = drain(reader.get(), text);
    if (ended || output == Output::tooLong) break;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    const auto slice = std::min(left, std::chrono::milliseconds(versionPollInterval));
    if (output == Output::pending) {
      pollfd entry{.fd = reader.get(), .events = POLLIN, .revents = 0};
      (void)::poll(&entry, 1, static_cast<int>(slice.count()));
    } else {
      pause(slice);
    }
  }
  // The whole group, before the program is reaped: until then its process
  // id, which names the group, cannot pass to another process.
  ::kill(-child, SIGKILL);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  constexpr std::string_view prefix = "VirekoSecureStorage ";
  const auto lineEnd = text.find('\n');
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || !text.starts_with(prefix) ||
      !text.ends_with('\n') || text.size() > maximumVersionOutput ||
      lineEnd > maximumVersionLine) {
    return std::nullopt;
  }
  return text.substr(prefix.size(), lineEnd - prefix.size());
}


Finding checkManifest(const std::string& name, const fs::path& manifestPath,
                      const fs::path& program,
                      const std::optional<std::vector<std::string>>& allowed,
                      std::string_view remedy) {
  std::error_code error;
  if (!fs::exists(manifestPath, error)) {
    return problem(name + ": no host manifest at " + quoted(manifestPath) + "." +
                   std::string(remedy));
  }
  const auto text = readWholeFile(manifestPath, maximumManifestSize);
  nlohmann::json manifest;
  try {
    if (text) manifest = parseJson(*text);
  } catch (const nlohmann::json::parse_error&) {
  }
  const auto member = [&](const char* key) -> const nlohmann::json* {
    auto it = manifest.is_object() ? manifest.find(key) : manifest.end();
    return manifest.is_object() && it != manifest.end() ? &*it : nullptr;
  };
  const auto* manifestName = member("name");
  const auto* path = member("path");
  const auto* type = member("type");
  const auto* origins = member("allowed_origins");
  if (manifestName == nullptr || *manifestName != NativeBuild::bundleIdentifier ||
      path == nullptr || !path->is_string() || type == nullptr || *type != "stdio" ||
      origins == nullptr || !origins->is_array()) {
    return problem(name + ": the host manifest " + quoted(manifestPath) + " is not valid." +
                   std::string(remedy));
  }
  const fs::path target(path->get<std::string>());
  if (target != program) {
    return problem(name + ": the host manifest points at " + quoted(target) +
                   ", not at the installed program " + quoted(program) + "." +
                   std::string(remedy));
  }
  std::set<std::string> listed;
  for (const auto& origin : *origins) {
    if (origin.is_string()) listed.insert(origin.get<std::string>());
  }
  if (allowed && listed != std::set<std::string>(allowed->begin(), allowed->end())) {
    return problem(name +
                   ": the host manifest lists other extensions than the "
                   "allowed-extensions file." +
                   std::string(remedy));
  }
  return ok(name + ": the host manifest points at the installed program and lists " +
            (allowed ? "the same " + plural(listed.size(), "extension.", "extensions.")
                     : plural(listed.size(), "extension.", "extensions.")));
}


}  // namespace vireko::NativeHost
