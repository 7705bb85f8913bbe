/*
 * Runs child programs over pipes for the tests and clears up what a test leaves behind. run is the
 * centre: it forks, feeds standard input and drains both outputs in one poll loop until they close
 * or the deadline passes, then reaps the child. rerunCurrentTest and HostCopy::session build their
 * options and go through it. Separately, the leftovers functions send lines over a socket to a
 * guard process that outlives the test; TemporaryDirectory reports to it when it is made and
 * removed.
 */
#include "testing/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "base/io.h"
#include "base/origins.h"
#include "testing/build_paths.h"

extern char** environ;

namespace vireko::testing {
namespace fs = std::filesystem;

fs::path hostExecutable() { return VIREKO_HOST_EXECUTABLE; }

namespace {

// Both ends are close-on-exec, so a started program keeps just the copies dup2 puts on 0, 1 and 2.
// There is no destructor: whoever makes a Pipe closes its ends.
struct Pipe {
  int read = -1, write = -1;
  Pipe() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    read = fds[0];
    write = fds[1];
  }
};

// The -1 makes a second close harmless, and poll skips negative descriptors, so a closed end drops
// out of the loop in run.
void closeFd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

}  // namespace

// Changed names are left out of the copy first, then those with a value are appended. With A=0,
// B=2 and C=3 inherited, {A: "1", B: nullopt} gives C=3, A=1.
std::vector<std::string> environmentWith(
    const std::map<std::string, std::optional<std::string>>& changes) {
  std::vector<std::string> environment;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    const std::string name = entry.substr(0, entry.find('='));
    if (!changes.contains(name)) environment.push_back(entry);
  }
  for (const auto& [name, value] : changes) {
    if (value) environment.push_back(name + "=" + *value);
  }
  return environment;
}

ProcessResult run(const ProcessOptions& options) {
  // Without this, writing to a child that has already ended would kill the test process; now write
  // fails with EPIPE and the loop closes the pipe.
  signal(SIGPIPE, SIG_IGN);
  Pipe in, out, err;

  // Everything that allocates is built before the fork, since another thread may hold the heap's
  // lock at that moment. argv and envp point into these strings, which have to outlive execve.
  const std::vector<std::string> environment = environmentWith(options.environment);
  std::vector<char*> argv, envp;
  for (const auto& a : options.arguments) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const auto& e : environment) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  // execve does not search PATH, so this has to be a path to the file. at(0) throws when there is
  // neither a program nor an argument.
  const std::string program =
      options.program.empty() ? options.arguments.at(0) : options.program.string();
  const std::string directory = options.workingDirectory.string();

  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    dup2(in.read, 0);
    dup2(out.write, 1);
    dup2(err.write, 2);
    if (!directory.empty() && chdir(directory.c_str()) != 0) _exit(126);
    execve(program.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  // The parent has to drop the child's ends: while it held the write ends itself, the outputs
  // would never reach end of file and the loop would run to the deadline.
  closeFd(in.read);
  closeFd(out.write);
  closeFd(err.write);

  ProcessResult result;
  std::size_t written = 0;
  if (options.input.empty()) closeFd(in.write);
  const auto deadline = std::chrono::steady_clock::now() + options.timeout;
  // A blocking write of a large input could stall here while the child stalls on a full output
  // pipe that nobody drains.
  fcntl(in.write, F_SETFL, O_NONBLOCK);
  // Ends when both outputs are closed, not when the child exits, so a descendant still holding
  // them keeps the loop going until the timeout.
  while (out.read >= 0 || err.read >= 0) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      result.timedOut = true;
      kill(pid, SIGKILL);
      break;
    }
    pollfd fds[3] = {{out.read, POLLIN, 0}, {err.read, POLLIN, 0}, {in.write, POLLOUT, 0}};
    const int waitMs = options.trickle ? 2 : 100;
    poll(fds, 3, waitMs);
    for (int i = 0; i < 2; ++i) {
      // A hang-up is also answered with a read, because data may still be buffered; the end is
      // closed once read returns 0 or a real error.
      if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) {
        char buffer[65536];
        const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
        if (n > 0) {
          (i == 0 ? result.out : result.err).append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0 || errno != EINTR) {
          closeFd(i == 0 ? out.read : err.read);
        }
      }
    }
    if (in.write >= 0 && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
      // With 5 bytes of input and a trickle of 2, the writes are at most 2, 2 and 1 bytes. A short
      // write or EAGAIN leaves the rest for the next turn.
      std::size_t chunk = options.input.size() - written;
      if (options.trickle) chunk = std::min(chunk, options.trickle);
      const ssize_t n = write(in.write, options.input.data() + written, chunk);
      if (n > 0) written += static_cast<std::size_t>(n);
      if (n < 0 && errno != EAGAIN && errno != EINTR) closeFd(in.write);
      if (written == options.input.size()) closeFd(in.write);
      if (options.trickle) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  closeFd(in.write);
  closeFd(out.read);
  closeFd(err.read);
  int status = 0;
  waitpid(pid, &status, 0);
  // A child killed at the deadline by SIGKILL, signal 9, reports 137.
  result.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

ProcessResult rerunCurrentTest(
    const std::vector<std::string>& wrapper,
    const std::map<std::string, std::optional<std::string>>& environment) {
  const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
  char self[4096];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) throw std::runtime_error("readlink /proc/self/exe");
  ProcessOptions options;
  options.arguments = wrapper;
  options.arguments.push_back(std::string(self, static_cast<std::size_t>(n)));
  options.arguments.push_back(std::string("--gtest_filter=") + test->test_suite_name() + "." +
                              test->name());
  options.environment = environment;
  // Set after the caller's changes are copied, so they cannot override it.
  options.environment["VIREKO_ISOLATED_CHILD"] = "1";
  options.timeout = std::chrono::seconds(120);
  return run(options);
}

// The exit status alone is not enough: a run in which the test was skipped also exits with 0, but
// reports 0 tests passed.
bool passedAlone(const ProcessResult& child) {
  return child.exitStatus == 0 && child.out.find("[  PASSED  ] 1 test.") != std::string::npos;
}

bool isIsolatedChild() { return std::getenv("VIREKO_ISOLATED_CHILD") != nullptr; }

std::filesystem::path privateSessionScript() {
  return fs::path(VIREKO_SOURCE_DIR) / "scripts" / "private-session";
}

std::string frameHeaderText(std::uint32_t length) {
  const auto header = frameHeader(length);
  return {header.begin(), header.end()};
}

std::string frameMessage(const nlohmann::json& message) {
  return frame(std::string_view(message.dump()));
}

// Stops at the first incomplete frame: a header announcing 5 bytes with 3 behind it adds
// "<partial>". A zero-length frame adds an empty string.
std::vector<std::string> unframe(std::string_view stream) {
  std::vector<std::string> bodies;
  while (!stream.empty()) {
    if (stream.size() < frameHeaderSize) {
      bodies.push_back("<partial>");
      break;
    }
    const std::size_t n = frameLength(reinterpret_cast<const std::uint8_t*>(stream.data()));
    if (stream.size() < frameHeaderSize + n) {
      bodies.push_back("<partial>");
      break;
    }
    bodies.emplace_back(stream.substr(frameHeaderSize, n));
    stream.remove_prefix(frameHeaderSize + n);
  }
  return bodies;
}

namespace leftovers {
namespace {

// The guard: bash reading "+d <path>", "-d <path>", "+p <pid>" and "-p <pid>"
// lines until the test process's end of the socket closes.
constexpr const char* guardScript = R"(
declare -A directories processes
while IFS= read -r line; do
  case $line in
    '+d '*) directories[${line:3}]=1 ;;
    '-d '*) unset "directories[${line:3}]" ;;
    '+p '*) processes[${line:3}]=1 ;;
    '-p '*) unset "processes[${line:3}]" ;;
  esac
done
alive=()
for pid in "${!processes[@]}"; do kill -TERM "$pid" 2>/dev/null && alive+=("$pid"); done
for ((i = 0; i < 100 && ${#alive[@]} > 0; i++)); do
  sleep 0.1
  still=()
  for pid in "${alive[@]}"; do kill -0 "$pid" 2>/dev/null && still+=("$pid"); done
  alive=("${still[@]}")
done
for pid in "${alive[@]}"; do kill -KILL "$pid" 2>/dev/null; done
for directory in "${!directories[@]}"; do rm -rf -- "$directory"; done
)";

// The test process's end of the guard's socket, or -1 when no guard runs.
int startGuard() {
  // ends[1] becomes the guard's standard input and ends[0] stays with the test. The guard starts
  // clearing up when the last copy of ends[0] closes, so close-on-exec keeps programs the test
  // starts from holding one.
  int ends[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return -1;
  const char* const argv[] = {"/bin/bash", "-c", guardScript, "vireko-test-guard", nullptr};
  const pid_t child = fork();
  if (child == 0) {
    // Only async-signal-safe calls from here on: the test may run threads.
    // The guard is a grandchild, out of the test's process tree, so that
    // whoever kills that tree does not kill the guard with it; it keeps no
    // descriptor of the test's, its output going nowhere, so that nobody
    // reading the test's output waits for the guard.
    if (_Fork() != 0) _exit(0);
    setsid();
    const int null = open("/dev/null", O_RDWR);
    if (dup2(ends[1], 0) < 0 || null < 0 || dup2(null, 1) < 0 || dup2(null, 2) < 0) _exit(1);
    // This also closes the guard's own copy of ends[0]; with it open, the guard would never see
    // end of file.
    close_range(3, ~0U, 0);
    execv(argv[0], const_cast<char* const*>(argv));
    _exit(127);
  }
  close(ends[1]);
  if (child < 0) {
    close(ends[0]);
    return -1;
  }
  // Reaps the intermediate child, which exits as soon as it has forked the guard.
  int status = 0;
  waitpid(child, &status, 0);
  return ends[0];
}

// The guard starts with the first line sent, and later calls share its socket. If it could not
// start, lines are dropped silently.
void tell(const std::string& line) {
  static const int guard = startGuard();
  if (guard < 0) return;
  const std::string text = line + "\n";
  // Lines are short, so each goes in one piece; a guard that is gone is no
  // reason to fail a test.
  (void)!send(guard, text.data(), text.size(), MSG_NOSIGNAL);
}

}  // namespace

void directoryMade(const fs::path& path) { tell("+d " + path.string()); }
void directoryRemoved(const fs::path& path) { tell("-d " + path.string()); }
void processStarted(pid_t pid) { tell("+p " + std::to_string(pid)); }
void processEnded(pid_t pid) { tell("-p " + std::to_string(pid)); }

}  // namespace leftovers

TemporaryDirectory::TemporaryDirectory() {
  std::string pattern = (fs::temp_directory_path() / "vireko-test-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
  path_ = pattern;
  leftovers::directoryMade(path_);
}

// The guard is told after the removal, so a crash in between still leaves the directory on its
// list. The error_code overload keeps the destructor from throwing on a failed removal.
TemporaryDirectory::~TemporaryDirectory() {
  std::error_code error;
  fs::remove_all(path_, error);
  leftovers::directoryRemoved(path_);
}

void writeFile(const fs::path& path, std::string_view content) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(content.data(), static_cast<std::streamsize>(content.size()));
  if (!file) throw std::runtime_error("cannot write " + path.string());
}

HostCopy::HostCopy(const std::vector<std::string>& allowedOrigins)
    : HostCopy(vireko::allowedOriginsText(allowedOrigins)) {}

// The text is written as given, so a test can also supply a malformed list. The file sits beside
// the copied executable, and both go when directory_ is destroyed.
HostCopy::HostCopy(std::string_view allowedOriginsText) {
  executable_ = directory_.path() / "VirekoSecureStorage";
  fs::copy_file(hostExecutable(), executable_);
  fs::permissions(executable_, fs::perms::owner_all);
  writeFile(directory_.path() / std::string(allowedOriginsFileName), allowedOriginsText);
}

ProcessResult HostCopy::session(const std::string& origin, const std::string& input) const {
  ProcessOptions options;
  options.arguments = {executable_.string(), origin};
  options.input = input;
  return run(options);
}

}  // namespace vireko::testing
