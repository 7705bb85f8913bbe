// The framed channel, driven through the real executable over real pipes.
#include "host/channel.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <thread>

#include <gtest/gtest.h>

#include "base/failure.h"
#include "host/channel.h"
#include "host/frame.h"
#include "testing/process.h"

namespace vireko {
namespace {

using testing::frame;
using testing::HostCopy;

const std::string origin = "chrome-extension://abcdefghijklmnopabcdefghijklmnop/";

const nlohmann::json statusReply = {{"ok", true},
                                    {"result",
                                     {{"version", 1},
                                      {"app_version", "0.3.8"},
                                      {"platform", "Linux"},
                                      {"storage", "Secret Service"},
                                      {"signedRelease", false}}}};
const nlohmann::json invalidReply = {{"ok", false}, {"error", "INVALID_REQUEST"}};

const std::string status = frame(R"({"type":"status"})");

std::string paddedStatus(std::size_t size) {
  std::string body = R"({"type":"status"})";
  body.resize(size, ' ');
  return body;
}

struct FramingCase {
  const char* name;
  std::string input;
  std::vector<nlohmann::json> replies;
  std::size_t trickle = 0;
};

TEST(Channel, FramesAreReadAndAnsweredExactly) {
  const FramingCase cases[] = {
      {"seven-byte body, first byte least significant",
       testing::frameHeaderText(7) + R"({"a":1})",
       {invalidReply}},
      {"65536 bytes is the largest body",
       testing::frameHeaderText(65536) + paddedStatus(65536),
       {statusReply}},
      {"65537 ends the loop unread",
       testing::frameHeaderText(65537) + paddedStatus(65537) + status,
       {}},
      {"length 0 ends the loop", testing::frameHeaderText(0) + status, {}},
      {"input ends inside the header",
       status + testing::frameHeaderText(7).substr(0, 2),
       {statusReply}},
      {"input ends inside a body",
       status + testing::frameHeaderText(40) + R"({"type":)",
       {statusReply}},
      {"two requests in one write", status + frame("{}"), {statusReply, invalidReply}},
      {"bytes trickled one at a time", status + status, {statusReply, statusReply}, 1},
      {"an array ends the loop without a reply", frame("[]") + status, {}},
      {"invalid JSON ends the loop without a reply", frame("{\"type\":") + status, {}},
      {"a scalar ends the loop without a reply", frame("17") + status, {}},
      // The parser library would stop at the NUL and serve the request.
      {"a NUL after the object ends the loop without a reply",
       frame(std::string("{\"type\":\"status\"}\0JUNK", 22)) + status,
       {}},
      // The parser reports these as a range error rather than a syntax error;
      // the first is the body of an input the channel fuzzer found.
      {"a number beyond a double's range ends the loop", frame("222E22422442.3922") + status, {}},
      {"such a number inside a request ends the loop",
       frame(R"({"type":"status","n":1E400})") + status,
       {}},
      {"an error reply does not end the loop", frame("{}") + status, {invalidReply, statusReply}},
      {"empty input", "", {}},
  };
  HostCopy host(std::vector<std::string>{origin});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ProcessOptions options;
    options.arguments = {host.executable().string(), origin};
    options.input = c.input;
    options.trickle = c.trickle;
    const auto result = testing::run(options);
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_EQ(result.err, "");
    const auto bodies = testing::unframe(result.out);
    ASSERT_EQ(bodies.size(), c.replies.size());
    for (std::size_t i = 0; i < bodies.size(); ++i) {
      EXPECT_EQ(nlohmann::json::parse(bodies[i]), c.replies[i]);
      // Replies are compact: no white space outside strings.
      EXPECT_EQ(bodies[i], nlohmann::json::parse(bodies[i]).dump());
    }
  }
}

TEST(Channel, ReadExactStopsAtTheRequestedCount) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  ASSERT_EQ(write(fds[1], "abcdef", 6), 6);
  close(fds[1]);
  EXPECT_EQ(readExact(fds[0], 0)->size(), 0u);
  EXPECT_EQ(*readExact(fds[0], 4), (std::vector<std::uint8_t>{'a', 'b', 'c', 'd'}));
  EXPECT_THROW(readExact(fds[0], 4), HostError);  // only "ef" is left
  EXPECT_FALSE(readExact(fds[0], 4).has_value());
  close(fds[0]);
}

// The frame codec against bytes written out by hand: the length comes
// first, least significant byte first.
TEST(Frame, HeaderIsLittleEndian) {
  EXPECT_EQ(frame("{}"), std::string("\x02\x00\x00\x00{}", 6));
  const std::uint8_t header[] = {0x01, 0x02, 0x03, 0x84};
  EXPECT_EQ(frameLength(header), 0x84030201u);
  EXPECT_EQ(frameLength(frameHeader(65536).data()), 65536u);
}

// Anything a library prints to standard output after start-up goes to
// standard error; the frame stream carries frames only.
TEST(Channel, StrayOutputNeverReachesTheFrameStream) {
  int frames[2], errors[2];
  ASSERT_EQ(pipe(frames), 0);
  ASSERT_EQ(pipe(errors), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    dup2(frames[1], STDOUT_FILENO);
    dup2(errors[1], STDERR_FILENO);
    close(frames[0]);
    close(frames[1]);
    close(errors[0]);
    close(errors[1]);
    const int out = reserveFrameOutput();
    if (out < 0) _exit(2);
    std::printf("library noise\n");
    std::fflush(stdout);
    (void)!write(STDOUT_FILENO, "raw noise\n", 10);
    const std::string reply = frame("{}");
    (void)!write(out, reply.data(), reply.size());
    _exit(0);
  }
  close(frames[1]);
  close(errors[1]);
  auto drain = [](int fd) {
    std::string text;
    char buffer[256];
    for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, n);
    close(fd);
    return text;
  };
  EXPECT_EQ(drain(frames[0]), frame("{}"));
  EXPECT_EQ(drain(errors[0]), "library noise\nraw noise\n");
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// The host started the way an odd parent may start it: standard input and
// output non-blocking, or standard error closed. Returns the exit status
// and everything the host wrote on standard output; `input` is written in
// two halves with a pause between them, and the output is read only after
// `readDelay`, so a non-blocking host meets both an empty and a full pipe.
struct OddStart {
  bool nonBlocking = false;
  bool stderrClosed = false;
  std::chrono::milliseconds readDelay{0};
};

std::pair<int, std::string> serveOddly(const HostCopy& host, const std::string& input,
                                       OddStart start) {
  int in[2], out[2];
  if (pipe(in) != 0 || pipe(out) != 0) return {-1, ""};
  // The smallest pipe the kernel allows, so a few replies fill it.
  (void)fcntl(out[1], F_SETPIPE_SZ, 4096);
  const std::string program = host.executable().string();
  const pid_t child = fork();
  if (child < 0) return {-1, ""};
  if (child == 0) {
    dup2(in[0], STDIN_FILENO);
    dup2(out[1], STDOUT_FILENO);
    for (int fd : {in[0], in[1], out[0], out[1]}) close(fd);
    if (start.nonBlocking) {
      fcntl(STDIN_FILENO, F_SETFL, fcntl(STDIN_FILENO, F_GETFL) | O_NONBLOCK);
      fcntl(STDOUT_FILENO, F_SETFL, fcntl(STDOUT_FILENO, F_GETFL) | O_NONBLOCK);
    }
    if (start.stderrClosed) close(STDERR_FILENO);
    execl(program.c_str(), program.c_str(), origin.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  std::thread writer([&] {
    const std::size_t half = input.size() / 2;
    (void)!write(in[1], input.data(), half);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    (void)!write(in[1], input.data() + half, input.size() - half);
    close(in[1]);
  });
  std::this_thread::sleep_for(start.readDelay);
  std::string output;
  char buffer[4096];
  for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;) output.append(buffer, n);
  close(out[0]);
  writer.join();
  int status = 0;
  waitpid(child, &status, 0);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), output};
}

TEST(Channel, ServesOddlyStartedStandardDescriptors) {
  // A host that leaves early must fail the test, not kill it.
  signal(SIGPIPE, SIG_IGN);
  HostCopy host(std::vector<std::string>{origin});
  std::string requests;
  const int count = 100;  // about 10 KB of replies, more than the pipe holds
  for (int i = 0; i < count; ++i) requests += status;
  const struct {
    const char* name;
    OddStart start;
  } cases[] = {
      // "No data yet" is not the end of the input, and a full pipe does not
      // cut a reply off.
      {"non-blocking standard input and output",
       {.nonBlocking = true, .readDelay = std::chrono::milliseconds(600)}},
      // Descriptor 1 cannot point at a closed standard error; it goes to
      // /dev/null instead, and the frames still flow.
      {"standard error closed", {.stderrClosed = true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto [exitStatus, output] = serveOddly(host, requests, c.start);
    EXPECT_EQ(exitStatus, 0);
    const auto bodies = testing::unframe(output);
    ASSERT_EQ(bodies.size(), static_cast<std::size_t>(count));
    for (const auto& body : bodies) EXPECT_EQ(nlohmann::json::parse(body), statusReply);
  }
}

}  // namespace
}  // namespace vireko
