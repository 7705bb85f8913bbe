// Benchmarks of the host as the browser meets it: one process per
// connection, framed requests over pipes. Every figure is printed next to a
// reference measured in the same run, as a ratio.
//
//   host_bench cold-status <host> <minimal-host> [runs]
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::string frame(const std::string& body) {
  const auto n = static_cast<std::uint32_t>(body.size());
  std::string framed{static_cast<char>(n & 0xff), static_cast<char>(n >> 8 & 0xff),
                     static_cast<char>(n >> 16 & 0xff), static_cast<char>(n >> 24 & 0xff)};
  return framed + body;
}

bool readExact(int fd, char* buffer, std::size_t count) {
  std::size_t held = 0;
  while (held < count) {
    const ssize_t n = read(fd, buffer + held, count - held);
    if (n <= 0) return false;
    held += static_cast<std::size_t>(n);
  }
  return true;
}

// Starts `program origin`, sends the requests, reads one reply to each.
// Returns the time from spawn to the last reply, in microseconds.
double exchange(const std::string& program, const std::string& origin,
                const std::vector<std::string>& requests, std::string* lastReply = nullptr) {
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) std::exit(1);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>(origin.c_str()), nullptr};
  const auto start = Clock::now();
  pid_t pid = 0;
  if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ) != 0) std::exit(1);
  posix_spawn_file_actions_destroy(&actions);
  close(in[0]);
  close(out[1]);
  std::string reply;
  for (const auto& request : requests) {
    const std::string framed = frame(request);
    if (write(in[1], framed.data(), framed.size()) != static_cast<ssize_t>(framed.size())) break;
    char header[4];
    if (!readExact(out[0], header, 4)) break;
    const auto* b = reinterpret_cast<unsigned char*>(header);
    reply.assign(b[0] | b[1] << 8 | b[2] << 16 | std::size_t{b[3]} << 24, '\0');
    if (!readExact(out[0], reply.data(), reply.size())) break;
  }
  const auto end = Clock::now();
  close(in[1]);
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (lastReply) *lastReply = reply;
  return std::chrono::duration<double, std::micro>(end - start).count();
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
  std::ofstream(directory / "allowed-origins.json") << "[\"" << origin << "\"]";
  return target.string();
}

int coldStatus(const std::string& host, const std::string& minimal, int runs) {
  const std::string origin = "chrome-extension://abcdefghijklmnopabcdefghijklmnop/";
  const fs::path directory = fs::temp_directory_path() / ("vireko-bench-" + std::to_string(getpid()));
  const std::string ours = stage(directory / "host", host, "VirekoSecureStorage", origin);
  const std::string reference = stage(directory / "minimal", minimal, "minimal_host", origin);
  const std::vector<std::string> status = {R"({"type":"status"})"};

  std::string reply;
  exchange(ours, origin, status, &reply);
  if (reply.find("\"ok\":true") == std::string::npos) {
    std::fprintf(stderr, "the host did not answer the status request: %s\n", reply.c_str());
    return 1;
  }
  std::vector<double> oursTimes, referenceTimes;
  for (int i = 0; i < runs; ++i) {
    // Interleaved, so both see the same machine load.
    oursTimes.push_back(exchange(ours, origin, status));
    referenceTimes.push_back(exchange(reference, origin, status));
  }
  fs::remove_all(directory);
  const double a = median(oursTimes), b = median(referenceTimes);
  std::printf("%-44s %10.0f us   reference %-22s %10.0f us   ratio %5.2f (goal <= 3.00)\n",
              "cold status (spawn to reply)", a, "minimal C host", b, a / b);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string command = argc > 1 ? argv[1] : "";
  if (command == "cold-status" && argc >= 4) {
    return coldStatus(argv[2], argv[3], argc > 4 ? std::atoi(argv[4]) : 300);
  }
  std::fprintf(stderr, "usage: host_bench cold-status <host> <minimal-host> [runs]\n");
  return 2;
}
