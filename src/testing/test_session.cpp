#include "testing/test_session.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace vireko::testing {
namespace fs = std::filesystem;

namespace {

std::vector<std::string> mergedEnvironment(const Environment& overrides) {
  std::vector<std::string> environment;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    if (!overrides.contains(entry.substr(0, entry.find('=')))) environment.push_back(entry);
  }
  for (const auto& [name, value] : overrides) {
    if (value) environment.push_back(name + "=" + *value);
  }
  return environment;
}

}  // namespace

std::string readWholeText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string firstLine(const std::string& text) {
  const auto end = text.find('\n');
  std::string line = text.substr(0, end);
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
  return end == std::string::npos ? std::string() : line;
}

BackgroundProcess::BackgroundProcess(std::vector<std::string> arguments,
                                     const Environment& environment, std::string input) {
  writeFile(files_.path() / "in", input);
  const std::string in = (files_.path() / "in").string();
  const std::string out = (files_.path() / "out").string();
  const std::string err = (files_.path() / "err").string();
  const auto env = mergedEnvironment(environment);
  std::vector<char*> argv, envp;
  for (auto& a : arguments) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork");
  if (pid_ == 0) {
    const int inFd = open(in.c_str(), O_RDONLY);
    const int outFd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int errFd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (inFd < 0 || outFd < 0 || errFd < 0) _exit(126);
    dup2(inFd, 0);
    dup2(outFd, 1);
    dup2(errFd, 2);
    execvpe(argv[0], argv.data(), envp.data());
    _exit(127);
  }
}

BackgroundProcess::~BackgroundProcess() {
  if (pid_ > 0 && !status_) {
    kill(pid_, SIGTERM);
    if (!eventually([&] { return !running(); }, std::chrono::seconds(3))) {
      kill(pid_, SIGKILL);
      int status = 0;
      waitpid(pid_, &status, 0);
    }
  }
}

bool BackgroundProcess::running() {
  if (status_) return false;
  int status = 0;
  const pid_t done = waitpid(pid_, &status, WNOHANG);
  if (done == pid_) status_ = status;
  return !status_;
}

ProcessResult BackgroundProcess::wait(std::chrono::milliseconds timeout) {
  ProcessResult result;
  if (!eventually([&] { return !running(); }, timeout)) {
    result.timedOut = true;
    kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
    status_ = status;
  }
  result.exitStatus = WIFEXITED(*status_) ? WEXITSTATUS(*status_) : 128 + WTERMSIG(*status_);
  result.out = readWholeText(files_.path() / "out");
  result.err = readWholeText(files_.path() / "err");
  return result;
}

std::string BackgroundProcess::outputSoFar() const { return readWholeText(files_.path() / "out"); }

IsolatedSession::IsolatedSession(SessionOptions options) {
  const fs::path home = home_.path();
  const fs::path runtime = home / "run";
  fs::create_directories(runtime);
  fs::permissions(runtime, fs::perms::owner_all);
  fs::create_directories(home / ".local/share");
  fs::create_directories(home / ".config");
  environment_ = {
      {"HOME", home.string()},
      {"XDG_RUNTIME_DIR", runtime.string()},
      {"XDG_DATA_HOME", (home / ".local/share").string()},
      {"XDG_CONFIG_HOME", (home / ".config").string()},
      {"XDG_CACHE_HOME", (home / ".cache").string()},
      {"GSETTINGS_BACKEND", "memory"},
      {"DISPLAY", std::nullopt},
      {"WAYLAND_DISPLAY", std::nullopt},
      {"AT_SPI_BUS_ADDRESS", std::nullopt},
      {"NO_AT_BRIDGE", std::nullopt},
      {"GNOME_KEYRING_CONTROL", std::nullopt},
      {"SECRET_BACKEND", std::nullopt},
      {"DBUS_SESSION_BUS_ADDRESS", std::nullopt},
  };

  if (options.display) {
    display_.emplace(std::vector<std::string>{"Xvfb", "-displayfd", "1", "-screen", "0",
                                              "1280x800x24", "-nolisten", "tcp", "-noreset"},
                     environment_);
    std::string number;
    if (!eventually([&] { return !(number = firstLine(display_->outputSoFar())).empty(); })) {
      throw std::runtime_error("Xvfb did not start");
    }
    environment_["DISPLAY"] = ":" + number;
  }

  // The bus inherits the display, so that what it starts on demand (the
  // accessibility bus) belongs to this session's screen.
  bus_.emplace(std::vector<std::string>{"dbus-daemon", "--session", "--nofork", "--nopidfile",
                                        "--print-address=1"},
               environment_);
  std::string address;
  if (!eventually([&] { return !(address = firstLine(bus_->outputSoFar())).empty(); })) {
    throw std::runtime_error("dbus-daemon did not start");
  }
  environment_["DBUS_SESSION_BUS_ADDRESS"] = address;

  keyring_.emplace(std::vector<std::string>{"gnome-keyring-daemon", "--foreground", "--unlock",
                                            "--components=secrets"},
                   environment_, std::string(isolatedKeyringPassword));
  // The daemon owns its bus name only some time after it started.
  const bool ready = eventually([&] {
    const auto owner = run({"dbus-send", "--session", "--print-reply",
                            "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
                            "org.freedesktop.DBus.NameHasOwner", "string:org.freedesktop.secrets"});
    return owner.out.find("boolean true") != std::string::npos;
  });
  if (!ready) throw std::runtime_error("gnome-keyring-daemon did not start");
}

IsolatedSession::~IsolatedSession() {
  keyring_.reset();
  bus_.reset();
  display_.reset();
}

ProcessResult IsolatedSession::run(std::vector<std::string> arguments, std::string input) const {
  ProcessOptions options;
  options.arguments = std::move(arguments);
  options.environment = environment_;
  options.input = std::move(input);
  if (options.arguments.at(0).find('/') == std::string::npos) {
    // testing::run executes a path; look the tool up where Debian puts it.
    for (const char* directory : {"/usr/bin/", "/bin/", "/usr/sbin/"}) {
      if (fs::exists(directory + options.arguments[0])) {
        options.program = directory + options.arguments[0];
        break;
      }
    }
  }
  return vireko::testing::run(options);
}

void IsolatedSession::storeItem(const std::string& service, const std::string& account) const {
  const auto stored = run({"secret-tool", "store", "--label=Vireko Secure Storage vault", "app",
                           "app.vireko.secure_storage", "service", service, "account", account},
                          R"({"vault":{},"key":"k","locked":false})");
  if (stored.exitStatus != 0) throw std::runtime_error("secret-tool store: " + stored.err);
}

std::size_t IsolatedSession::countItems(const std::string& service) const {
  const auto found = run(
      {"secret-tool", "search", "--all", "app", "app.vireko.secure_storage", "service", service});
  std::size_t count = 0;
  std::istringstream lines(found.out + found.err);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("[/")) ++count;
  }
  return count;
}

void IsolatedSession::stopKeyring() {
  keyring_.reset();
  const bool gone = eventually([&] {
    const auto owner = run({"dbus-send", "--session", "--print-reply",
                            "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
                            "org.freedesktop.DBus.NameHasOwner", "string:org.freedesktop.secrets"});
    return owner.out.find("boolean false") != std::string::npos;
  });
  if (!gone) throw std::runtime_error("gnome-keyring-daemon did not leave the bus");
}

void IsolatedSession::lockKeyring() const {
  const auto alias = run({"gdbus", "call", "--session", "--dest", "org.freedesktop.secrets",
                          "--object-path", "/org/freedesktop/secrets", "--method",
                          "org.freedesktop.Secret.Service.ReadAlias", "default"});
  const auto begin = alias.out.find('\'');
  const auto end = alias.out.find('\'', begin + 1);
  if (begin == std::string::npos || end == std::string::npos) {
    throw std::runtime_error("no default collection: " + alias.out + alias.err);
  }
  const std::string collection = alias.out.substr(begin + 1, end - begin - 1);
  const auto locked = run({"gdbus", "call", "--session", "--dest", "org.freedesktop.secrets",
                           "--object-path", "/org/freedesktop/secrets", "--method",
                           "org.freedesktop.Secret.Service.Lock", "['" + collection + "']"});
  if (locked.exitStatus != 0) throw std::runtime_error("lock: " + locked.err);
}

}  // namespace vireko::testing
