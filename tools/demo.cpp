// Plays an extension's session against a built host over the real framed
// protocol and prints each request and reply readably.
//
//   demo <host-executable>
//
// Run it inside scripts/private-session: it installs nothing, but the host
// it talks to uses the session's keyring.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

extern char** environ;

namespace {

namespace fs = std::filesystem;

const std::string origin = "chrome-extension://abcdefghijklmnopabcdefghijklmnop/";

// One host process, as the browser holds it for a connection.
class Connection {
 public:
  explicit Connection(const std::string& host) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    char* argv[] = {const_cast<char*>(host.c_str()), const_cast<char*>(origin.c_str()), nullptr};
    if (posix_spawn(&pid_, host.c_str(), &actions, nullptr, argv, environ) != 0) {
      throw std::runtime_error("cannot start " + host);
    }
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    to_ = in[1];
    from_ = out[0];
  }
  ~Connection() {
    close(to_);
    close(from_);
    int status = 0;
    waitpid(pid_, &status, 0);
  }

  nlohmann::json request(const nlohmann::json& message) {
    const std::string body = message.dump();
    const auto n = static_cast<std::uint32_t>(body.size());
    std::string framed{static_cast<char>(n & 0xff), static_cast<char>(n >> 8 & 0xff),
                       static_cast<char>(n >> 16 & 0xff), static_cast<char>(n >> 24 & 0xff)};
    framed += body;
    if (write(to_, framed.data(), framed.size()) != static_cast<ssize_t>(framed.size())) {
      throw std::runtime_error("the host closed the connection");
    }
    unsigned char header[4];
    readExact(reinterpret_cast<char*>(header), 4);
    std::string reply(header[0] | header[1] << 8 | header[2] << 16 | std::size_t{header[3]} << 24,
                      '\0');
    readExact(reply.data(), reply.size());
    return nlohmann::json::parse(reply);
  }

 private:
  void readExact(char* buffer, std::size_t count) {
    for (std::size_t held = 0; held < count;) {
      const ssize_t n = read(from_, buffer + held, count - held);
      if (n <= 0) throw std::runtime_error("the host ended without a reply");
      held += static_cast<std::size_t>(n);
    }
  }

  pid_t pid_ = 0;
  int to_ = -1, from_ = -1;
};

void show(const char* step, const nlohmann::json& request, const nlohmann::json& reply) {
  std::printf("== %s\n-> %s\n<- %s\n\n", step, request.dump().c_str(), reply.dump(2).c_str());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: demo <host-executable>\n");
    return 2;
  }
  try {
    // The host only serves origins listed beside it, as the installer
    // leaves it; stage a copy that way.
    const fs::path directory = fs::temp_directory_path() / ("vireko-demo-" + std::to_string(getpid()));
    fs::create_directories(directory);
    const fs::path host = directory / "VirekoSecureStorage";
    fs::copy_file(argv[1], host);
    std::ofstream(directory / "allowed-origins.json") << nlohmann::json::array({origin}).dump();
    std::printf("Host %s, allowed origin %s\n\n", host.c_str(), origin.c_str());

    int failures = 0;
    {
      Connection connection(host.string());
      const nlohmann::json status = {{"type", "status"}};
      const auto reply = connection.request(status);
      show("status", status, reply);
      failures += reply.value("ok", false) ? 0 : 1;
    }
    fs::remove_all(directory);
    return failures == 0 ? 0 : 1;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "demo failed: %s\n", error.what());
    return 1;
  }
}
