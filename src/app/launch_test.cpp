// Launch modes and the origin gate, through the real executable.
#include "app/launch.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/origins.h"
#include "testing/process.h"

namespace vireko {
namespace {

namespace fs = std::filesystem;
using testing::HostCopy;

const std::string good = "chrome-extension://abcdefghijklmnopabcdefghijklmnop/";
const std::string other = "chrome-extension://pppppppppppppppppppppppppppppppp/";

struct GateCase {
  const char* name;
  std::string file;                    // content of allowed-origins.json; "<none>" for no file
  std::vector<std::string> arguments;  // after argument 0
  int exitStatus;
};

TEST(OriginGate, AdmitsOnlyListedExtensionOrigins) {
  const std::string upper = "chrome-extension://ABCDEFGHIJKLMNOPABCDEFGHIJKLMNOP/";
  const std::string short31 = "chrome-extension://abcdefghijklmnopabcdefghijklmno/";
  const std::string long33 = "chrome-extension://abcdefghijklmnopabcdefghijklmnopa/";
  const std::string afterP = "chrome-extension://abcdefghijklmnopabcdefghijklmnoq/";
  const std::string noSlash = "chrome-extension://abcdefghijklmnopabcdefghijklmnop";
  const std::string newline = good + "\n";
  auto list = [](std::vector<std::string> origins) { return allowedOriginsText(origins); };

  const GateCase cases[] = {
      {"listed origin", list({good}), {good}, 0},
      {"listed among others", list({other, good, good}), {good}, 0},
      {"arguments after the origin are ignored", list({good}), {good, "extra", "--x"}, 0},
      {"not listed", list({other}), {good}, 1},
      // The host reads the file as strictly as the installer does: one
      // entry that is not an origin makes the whole file untrusted.
      {"listed beside an entry that is not an origin", list({good, short31}), {good}, 1},
      {"listed among 33 origins", list(std::vector<std::string>(33, good)), {good}, 1},
      {"empty list", "[]", {good}, 1},
      {"upper-case letters, listed", list({upper}), {upper}, 1},
      {"31 letters, listed", list({short31}), {short31}, 1},
      {"33 letters, listed", list({long33}), {long33}, 1},
      {"a letter after p, listed", list({afterP}), {afterP}, 1},
      {"no closing slash, listed", list({noSlash}), {noSlash}, 1},
      {"trailing line break, listed", list({newline}), {newline}, 1},
      {"file holds an object", R"({"a":")" + good + R"("})", {good}, 1},
      {"file holds a bare string", "\"" + good + "\"", {good}, 1},
      {"array with a number", R"([")" + good + R"(", 1])", {good}, 1},
      {"not JSON", "[\"" + good, {good}, 1},
      // The parser library would stop at the NUL and admit the origin.
      {"NUL after the list", list({good}) + std::string("\0 anything", 10), {good}, 1},
      {"no file", "<none>", {good}, 1},
      {"no origin argument", list({good}), {}, 1},
      {"empty origin listed", list({""}), {""}, 1},
      {"--install in another case is an origin", list({good}), {"--Install"}, 1},
      {"--install with a value is an origin", list({good}), {"--install=x", good}, 1},
      // Our own options count only in the origin's place.
      {"--help after the origin is ignored", list({good}), {good, "--help"}, 0},
      {"--version after the origin is ignored", list({good}), {good, "--version"}, 0},
      {"--check after the origin is ignored", list({good}), {good, "--check"}, 0},
      {"--purge after the origin is ignored", list({good}), {good, "--purge"}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HostCopy host(c.file == "<none>" ? std::string("[]") : c.file);
    if (c.file == "<none>") fs::remove(host.directory() / allowedOriginsFileName);
    testing::ProcessOptions options;
    options.arguments = {host.executable().string()};
    options.arguments.insert(options.arguments.end(), c.arguments.begin(), c.arguments.end());
    const auto result = testing::run(options);
    EXPECT_EQ(result.exitStatus, c.exitStatus);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "");
  }
}

// The file is looked up beside the path the browser used, resolved against
// the working directory, without following symbolic links.
TEST(OriginGate, FileIsLookedUpBesideArgumentZero) {
  HostCopy host(std::vector<std::string>{good});
  testing::ProcessOptions relative;
  relative.program = host.executable();
  relative.arguments = {"./VirekoSecureStorage", good};
  relative.workingDirectory = host.directory();
  EXPECT_EQ(testing::run(relative).exitStatus, 0);

  testing::TemporaryDirectory elsewhere;
  const fs::path link = elsewhere.path() / "VirekoSecureStorage";
  fs::create_symlink(host.executable(), link);
  testing::ProcessOptions linked;
  linked.arguments = {link.string(), good};
  EXPECT_EQ(testing::run(linked).exitStatus, 1);
}

TEST(OriginGate, InstallWinsOverSelfTestWhereverItStands) {
  HostCopy host(std::vector<std::string>{good});
  testing::ProcessOptions options;
  options.arguments = {host.executable().string(), good, "--self-test", "--install"};
  options.environment = {{"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}};
  const auto result = testing::run(options);
  EXPECT_EQ(result.exitStatus, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "Could not install Vireko Secure Storage. No account was transferred.\n");
}

// The exit status and standard error of the host started with a terminal
// as its standard input, as a person typing it would start it.
std::pair<int, std::string> runOnTerminal(const std::vector<std::string>& arguments) {
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return {-1, ""};
  const std::string terminal = ptsname(master);
  int errors[2];
  if (pipe(errors) != 0) return {-1, ""};
  const pid_t child = fork();
  if (child == 0) {
    const int in = open(terminal.c_str(), O_RDWR | O_NOCTTY);
    const int out = open("/dev/null", O_WRONLY);
    if (in < 0 || out < 0) _exit(126);
    dup2(in, STDIN_FILENO);
    dup2(out, STDOUT_FILENO);
    dup2(errors[1], STDERR_FILENO);
    close(errors[0]);
    std::vector<char*> argv;
    for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(errors[1]);
  std::string text;
  char buffer[512];
  for (ssize_t n; (n = read(errors[0], buffer, sizeof buffer)) > 0;) text.append(buffer, n);
  close(errors[0]);
  int status = 0;
  waitpid(child, &status, 0);
  close(master);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, text};
}

// Typed at a terminal, a launch the gate refuses says where to look; the
// same launch from a program stays silent (the gate cases above).
TEST(OriginGate, APersonAtATerminalIsPointedAtHelp) {
  HostCopy host(std::vector<std::string>{good});
  const std::string program = host.executable().string();
  const std::string line =
      "Not started by the browser for an installed extension. See VirekoSecureStorage --help.\n";
  const std::vector<std::string> launches[] = {
      {program}, {program, "--foo"}, {program, "-h"}, {program, other}};
  for (const auto& arguments : launches) {
    SCOPED_TRACE(arguments.back());
    const auto [exitStatus, err] = runOnTerminal(arguments);
    EXPECT_EQ(exitStatus, 1);
    EXPECT_EQ(err, line);
  }
}

}  // namespace
}  // namespace vireko
