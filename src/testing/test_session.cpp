/*
 * Builds a private desktop session for a test: a home directory, a D-Bus session bus, a keyring
 * provider and, when needed, an X display. IsolatedSession starts these as BackgroundProcess
 * objects through the provider's script and gathers their addresses in environment_, which is
 * passed to the programs run later. Each part needs what the one before it put there, so the start
 * order matters, and the destructor stops them in an order of its own. BackgroundProcess keeps a
 * child's streams in files, which can be read while it runs. Most questions to the provider are
 * short script runs through provide(), answered by exit status or output.
 */
#include "testing/test_session.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <tuple>

extern char** environ;

namespace vireko::testing {
namespace fs = std::filesystem;

namespace {

// Starts from this process's environment. An override with a value replaces the inherited entry,
// and one without a value removes it: {"DISPLAY", nullopt} leaves no DISPLAY at all.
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

// A file that does not exist reads as an empty string, so the output of a child that has not yet
// created its file can be polled.
std::string readWholeText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// A line counts only once its newline is there: "99\r\n" gives "99", but "9" gives an empty
// string. A caller polling a growing file thus does not take half a number for the whole.
std::string firstLine(const std::string& text) {
  const auto end = text.find('\n');
  std::string line = text.substr(0, end);
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
  return end == std::string::npos ? std::string() : line;
}

// Input, output and errors go through files instead of pipes, so the child cannot block on a full
// pipe while nobody reads, and its output is still there after it has ended.
BackgroundProcess::BackgroundProcess(std::vector<std::string> arguments,
                                     const Environment& environment, std::string input) {
  writeFile(files_.path() / "in", input);
  const std::string in = (files_.path() / "in").string();
  const std::string out = (files_.path() / "out").string();
  const std::string err = (files_.path() / "err").string();
  // The strings and pointer arrays are made before the fork, which leaves the child little more
  // than system calls to do. They have to stay alive until the exec.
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
    // 126 means that the files could not be opened, 127 below that the program could not be
    // executed.
    if (inFd < 0 || outFd < 0 || errFd < 0) _exit(126);
    dup2(inFd, 0);
    dup2(outFd, 1);
    dup2(errFd, 2);
    // The name is searched for in the PATH of this process, not in the one inside envp.
    execvpe(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  // Paired with processEnded() in reaped(), so each way of reaping the child must go through that
  // method.
  leftovers::processStarted(pid_);
}

BackgroundProcess::~BackgroundProcess() {
  if (pid_ > 0) stop(std::chrono::seconds(3));
}

// Returns true when the process had already ended or ended within `grace` after SIGTERM, and false
// when it took SIGKILL. The check at the top also keeps a signal from going to a pid that has been
// reaped and may be in use again.
bool BackgroundProcess::stop(std::chrono::milliseconds grace) {
  if (!running()) return true;
  kill(pid_, SIGTERM);
  if (eventually([&] { return !running(); }, grace)) return true;
  kill(pid_, SIGKILL);
  int status = 0;
  waitpid(pid_, &status, 0);
  reaped(status);
  return false;
}

// Asking also reaps: the first call after the child's end collects its status, and later calls
// answer from status_ without another waitpid.
bool BackgroundProcess::running() {
  if (status_) return false;
  int status = 0;
  const pid_t done = waitpid(pid_, &status, WNOHANG);
  if (done == pid_) reaped(status);
  return !status_;
}

void BackgroundProcess::reaped(int status) {
  status_ = status;
  leftovers::processEnded(pid_);
}

// Running out of time is not an exception: the process is killed, timedOut is set and the output
// so far is still returned. A process ended that way has exit status 128 + 9 = 137.
ProcessResult BackgroundProcess::wait(std::chrono::milliseconds timeout) {
  ProcessResult result;
  if (!eventually([&] { return !running(); }, timeout)) {
    result.timedOut = true;
    kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
    reaped(status);
  }
  // Both paths above have filled status_, so it can be dereferenced. The files are read only now
  // that the process has ended.
  result.exitStatus = WIFEXITED(*status_) ? WEXITSTATUS(*status_) : 128 + WTERMSIG(*status_);
  result.out = readWholeText(files_.path() / "out");
  result.err = readWholeText(files_.path() / "err");
  return result;
}

std::string BackgroundProcess::outputSoFar() const { return readWholeText(files_.path() / "out"); }

std::string BackgroundProcess::errorSoFar() const { return readWholeText(files_.path() / "err"); }

namespace {

// KeePassXC saves its database and removes its lock files when asked to
// end, which can take it a second or two under load.
constexpr auto keyringGrace = std::chrono::seconds(10);

// A provider's start: KeePassXC opens its database with the password's key
// derivation first.
constexpr auto keyringStart = std::chrono::seconds(60);

// What an X server killed before it could clean up leaves in /tmp: its
// socket, and its lock file when it wrote one. Only files of this display
// go, and only when no X server listens there any more.
void removeDisplayLeftovers(int number, pid_t server) {
  const std::string display = std::to_string(number);
  const fs::path socket = fs::path("/tmp/.X11-unix") / (std::string("X") + display);
  const fs::path lock = fs::path("/tmp") / (std::string(".X") + display + "-lock");
  std::error_code ignored;
  if (fs::exists(lock, ignored)) {
    std::string owner = readWholeText(lock);
    // The lock file holds the server's pid padded with blanks and a newline, so "      4321\n" has
    // to become "4321" before it is compared.
    std::erase_if(owner, [](char c) { return c == ' ' || c == '\n'; });
    // Another pid means that a different server has since taken this display number, and its files
    // must stay.
    if (owner != std::to_string(server)) return;
    fs::remove(lock, ignored);
  }
  // /proc/net/unix lists each bound socket's path at the end of its line.
  std::string bound(" ");
  bound += socket.string();
  std::istringstream listening(readWholeText("/proc/net/unix"));
  for (std::string line; std::getline(listening, line);) {
    if (line.ends_with(bound)) return;
  }
  if (fs::is_socket(socket, ignored)) fs::remove(socket, ignored);
}

// Waits for the line with which a helper announces that it is ready, such as a display number or a
// bus address. The wait ends early if the process ends, so a failed start is reported at once with
// its error output.
std::string firstLineOf(BackgroundProcess& process, const std::string& what) {
  std::string line;
  const bool started = eventually([&] {
    line = firstLine(process.outputSoFar());
    return !line.empty() || !process.running();
  });
  if (!started || line.empty()) {
    throw std::runtime_error(what + " did not start: " + process.errorSoFar());
  }
  return line;
}

}  // namespace

IsolatedSession::IsolatedSession(SessionOptions options)
    : provider_(std::move(options.provider)),
      providerScript_(privateSessionScript().parent_path() / "provider" / provider_) {
  // The provider is the name of an executable script in the provider folder; a slash would lead to
  // some other folder.
  if (provider_.empty() || provider_.find('/') != std::string::npos ||
      access(providerScript_.c_str(), X_OK) != 0) {
    throw std::runtime_error("no keyring provider " + providerScript_.string());
  }
  const fs::path home = home_.path();
  const fs::path runtime = home / "run";
  fs::create_directories(runtime);
  // The XDG base directory specification asks for a runtime directory that only its owner can
  // access.
  fs::permissions(runtime, fs::perms::owner_all);
  fs::create_directories(home / ".local/share");
  fs::create_directories(home / ".config");
  // The entries without a value remove what would otherwise be inherited from the desktop the
  // tests are started on, so its bus, display and keyring are not used by accident. Some of them
  // are filled in further down as the parts start.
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
      {"VIREKO_KEYRING_PROVIDER", provider_},
      {"VIREKO_KEYRING_PASSWORD", std::string(isolatedKeyringPassword)},
      {"VIREKO_KEYRING_DISPLAY", std::nullopt},
      {"VIREKO_DIALOG_LOG", std::nullopt},
  };

  // provide() runs with environment_, so this cannot come before the assignment above.
  const auto prepared = provide("prepare");
  if (prepared.exitStatus != 0) {
    throw std::runtime_error(provider_ + " prepare: " + prepared.out + prepared.err);
  }

  // The script answers yes or no questions by its exit status, 0 being yes.
  const bool providerDisplay = provide("needs-display").exitStatus == 0;
  if (options.display || providerDisplay) {
    display_.emplace(std::vector<std::string>{providerScript_.string(), "display"}, environment_);
    const std::string number = firstLineOf(*display_, "Xvfb");
    // Kept as a number for the destructor, which clears up after this display.
    displayNumber_ = std::stoi(number);
    // One X server serves both purposes, but DISPLAY is set only when the caller asked for a
    // display. If just the provider needs one, programs of the session still see none, and
    // keyringDisplay_ holds the address, such as ":99".
    if (options.display) environment_["DISPLAY"] = ":" + number;
    if (providerDisplay) {
      keyringDisplay_ = ":" + number;
      environment_["VIREKO_KEYRING_DISPLAY"] = keyringDisplay_;
    }
  }

  // The bus inherits the display, so that what it starts on demand (the
  // accessibility bus) belongs to this session's screen.
  Environment busEnvironment = environment_;
  if (!options.activation) busEnvironment["VIREKO_BUS_WITHOUT_ACTIVATION"] = "1";
  bus_.emplace(std::vector<std::string>{providerScript_.string(), "bus"}, busEnvironment);
  // Has to be known before the keyring starts, because the provider finds the bus through this
  // variable.
  environment_["DBUS_SESSION_BUS_ADDRESS"] = firstLineOf(*bus_, "dbus-daemon");

  startKeyring();

  if (keyringDisplay_ && options.answerDialogs && provide("has-access-dialogs").exitStatus == 0) {
    const fs::path log = home / ".keyring-provider" / "dialogs.log";
    fs::create_directories(log.parent_path());
    // The log exists, empty, before the answerer starts, and its path is in environment_ before
    // providerEnvironment() copies it, so the answerer receives it.
    writeFile(log, "");
    environment_["VIREKO_DIALOG_LOG"] = log.string();
    answerer_.emplace(std::vector<std::string>{providerScript_.string(), "answer-dialogs"},
                      providerEnvironment());
  }
}

IsolatedSession::~IsolatedSession() {
  // The answerer first, so it does not act on windows that close; the
  // display last, as the provider and what the bus started are its clients.
  if (answerer_) answerer_->stop(std::chrono::seconds(2));
  if (keyring_) keyring_->stop(keyringGrace);
  if (bus_) bus_->stop(std::chrono::seconds(3));
  if (display_) {
    display_->stop(std::chrono::seconds(3));
    // Comes after the stop, since the socket is left alone while a server still listens on it.
    removeDisplayLeftovers(*displayNumber_, display_->pid());
  }
}

// Differs from environment_ only in DISPLAY, which points at the keyring's display even when the
// session's own programs are given none.
Environment IsolatedSession::providerEnvironment() const {
  Environment environment = environment_;
  if (keyringDisplay_) environment["DISPLAY"] = keyringDisplay_;
  return environment;
}

ProcessResult IsolatedSession::provide(const std::string& command) const {
  ProcessOptions options;
  options.arguments = {providerScript_.string(), command};
  options.environment = providerEnvironment();
  return vireko::testing::run(options);
}

std::string IsolatedSession::providerProgram() const { return firstLine(provide("program").out); }

// Anything but success from "ready" counts as locked, the same test that startKeyring() waits on.
bool IsolatedSession::keyringLocked() const { return provide("ready").exitStatus != 0; }

// "2.7.10" gives 2, as stoi stops at the first dot. The digit test comes first, so that other
// output is reported with the provider's error text and not as a failed conversion.
int IsolatedSession::providerMajorVersion() const {
  const ProcessResult version = provide("version");
  const std::string line = firstLine(version.out);
  if (version.exitStatus != 0 || line.empty() || !std::isdigit(static_cast<unsigned char>(line[0]))) {
    throw std::runtime_error("the provider states no version: " + version.err);
  }
  return std::stoi(line);
}

// The question goes to the bus itself and not to the service, so asking does not start a provider
// that the bus could activate.
bool IsolatedSession::secretServiceOwned() const {
  const auto owner = run({"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus",
                          "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner",
                          "string:org.freedesktop.secrets"});
  return owner.out.find("boolean true") != std::string::npos;
}

// Returns only when the script reports the keyring ready. The loop also watches the process, so a
// provider that ends early fails the start without waiting out the full keyringStart. Throws when
// one is already running, since emplace would otherwise stop and replace it.
void IsolatedSession::startKeyring() {
  if (keyring_ && keyring_->running()) throw std::runtime_error(provider_ + " is running already");
  keyring_.emplace(std::vector<std::string>{providerScript_.string(), "run"},
                   providerEnvironment());
  const auto deadline = std::chrono::steady_clock::now() + keyringStart;
  while (provide("ready").exitStatus != 0) {
    if (!keyring_->running() || std::chrono::steady_clock::now() >= deadline) {
      keyring_->stop(std::chrono::seconds(1));
      throw std::runtime_error(provider_ +
                               " did not offer an unlocked default collection on the bus: " +
                               keyring_->outputSoFar() + keyring_->errorSoFar());
    }
    ::usleep(50000);
  }
}

void IsolatedSession::stopKeyring() {
  if (keyring_) keyring_->stop(keyringGrace);
  // Waits for the name to be free as well as for the process to end, so that a following
  // startKeyring() does not meet the previous owner on the bus.
  if (!eventually([&] { return !secretServiceOwned(); })) {
    throw std::runtime_error(provider_ + " did not leave the bus");
  }
}

void IsolatedSession::restartKeyring() {
  stopKeyring();
  startKeyring();
}

// Counts the newlines in the answerer's log; without an answerer there is no log and the count is
// 0.
std::size_t IsolatedSession::answeredDialogs() const {
  const auto log = environment_.find("VIREKO_DIALOG_LOG");
  if (log == environment_.end() || !log->second) return 0;
  const std::string text = readWholeText(*log->second);
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

// Like run(), but on the display where the provider shows its windows, which programs of the
// session may not have. The tool is taken from /usr/bin, and an empty argument list makes at(0)
// throw.
ProcessResult IsolatedSession::runOnKeyringDisplay(std::vector<std::string> arguments) const {
  ProcessOptions options;
  options.arguments = std::move(arguments);
  options.program = "/usr/bin/" + options.arguments.at(0);
  options.environment = environment_;
  if (keyringDisplay_) options.environment["DISPLAY"] = *keyringDisplay_;
  return vireko::testing::run(options);
}

// Returns the id of the first matching window, or an empty string when there is none. Providers
// are told apart by different window properties: the title, the instance name or the class. The ^
// and $ make the whole title or name match.
std::string IsolatedSession::unlockDialog() const {
  std::vector<std::string> search = {"xdotool", "search", "--onlyvisible"};
  if (provider_ == "keepassxc") {
    search.insert(search.end(), {"--name", "^Unlock Database - KeePassXC$"});
  } else if (provider_ == "kwallet") {
    search.insert(search.end(), {"--classname", "^" + providerProgram() + "$"});
  } else {
    search.insert(search.end(), {"--class", "gcr-prompter"});
  }
  return firstLine(runOnKeyringDisplay(search).out);
}

// Gives a reason to skip a test that types into the dialog, or nothing when there is no known
// obstacle. KeePassXC 2.7.10 on two processors gives the reason; version 2.7.9, or three
// processors, gives nothing.
std::optional<std::string> IsolatedSession::dialogUnlockCannotFinish() const {
  if (provider_ != "keepassxc") return std::nullopt;
  // As Qt 5 counts them for its thread pool: the processors online.
  const long processors = sysconf(_SC_NPROCESSORS_ONLN);
  if (processors >= 3) return std::nullopt;
  const std::string version = firstLine(run({"keepassxc-cli", "--version"}).out);
  unsigned major = 0, minor = 0, patch = 0;
  // A version that does not have three numbers counts as no known obstacle.
  if (std::sscanf(version.c_str(), "%u.%u.%u", &major, &minor, &patch) != 3) return std::nullopt;
  // Compares number by number, so 2.7.9 comes before 2.7.10, which a comparison of the text would
  // turn round.
  if (std::tie(major, minor, patch) < std::make_tuple(2u, 7u, 10u)) return std::nullopt;
  return "KeePassXC " + version + " cannot finish an unlock typed into its dialog on a machine with " +
         std::to_string(processors) +
         " processors (its hardware-key listeners hold every thread of its pool)";
}

// The arguments are those after the program name. `input` is where "store" reads the secret from,
// which keeps it off the command line.
ProcessResult IsolatedSession::secretTool(std::vector<std::string> arguments,
                                          std::string input) const {
  ProcessOptions options;
  options.arguments = {"secret-tool"};
  options.arguments.insert(options.arguments.end(), arguments.begin(), arguments.end());
  options.environment = environment_;
  options.input = std::move(input);
  return runSecretTool(std::move(options));
}

ProcessResult IsolatedSession::run(std::vector<std::string> arguments, std::string input) const {
  ProcessOptions options;
  options.arguments = std::move(arguments);
  options.environment = environment_;
  options.input = std::move(input);
  if (options.arguments.at(0).find('/') == std::string::npos) {
    // testing::run executes a path; look the tool up where Debian puts it.
    for (const char* directory : {"/usr/bin/", "/bin/", "/usr/sbin/"}) {
      // The first folder that has the tool wins; a name with a slash skips this search.
      if (fs::exists(directory + options.arguments[0])) {
        options.program = directory + options.arguments[0];
        break;
      }
    }
  }
  return vireko::testing::run(options);
}

void IsolatedSession::storeItem(const std::string& service, const std::string& account) const {
  // The words after the label are attribute names and values in pairs. countItems() searches by
  // app and service but not by account, so two accounts stored under one service count as 2.
  const auto stored = secretTool({"store", "--label=Vireko Secure Storage vault", "app",
                                   "app.vireko.secure_storage", "service", service, "account",
                                   account},
                                  R"({"vault":{},"key":"k","locked":false})");
  if (stored.exitStatus != 0) throw std::runtime_error("secret-tool store: " + stored.err);
}

std::size_t IsolatedSession::countItems(const std::string& service) const {
  const auto found =
      secretTool({"search", "--all", "app", "app.vireko.secure_storage", "service", service});
  std::size_t count = 0;
  // secret-tool divides what it prints about an item between its two streams, so both are
  // searched.
  std::istringstream lines(found.out + found.err);
  for (std::string line; std::getline(lines, line);) {
    // Each item found is headed by its object path in brackets, so counting these lines counts the
    // items.
    if (line.starts_with("[/")) ++count;
  }
  return count;
}

// Leaves the provider running, so keyringLocked() can be asked afterwards; throws with the
// script's output when it reports a failure.
void IsolatedSession::lockKeyring() const {
  const auto locked = provide("lock");
  if (locked.exitStatus != 0) {
    throw std::runtime_error(provider_ + " lock: " + locked.out + locked.err);
  }
}

void IsolatedSession::unlockKeyringInItsWindow() const {
  const auto unlocked = provide("unlock-in-window");
  if (unlocked.exitStatus != 0) {
    throw std::runtime_error(provider_ + " unlock-in-window: " + unlocked.out + unlocked.err);
  }
}

}  // namespace vireko::testing
