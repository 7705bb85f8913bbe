// The whole request path of one browser connection: frames in, the message
// loop, JSON parsing, handle() against an in-memory store, frames out.
//
// One input is one connection's whole standard input, so a seed can import
// a vault and then lock, unlock, read and fill it. Whatever arrives, every
// reply must be a complete frame holding a well-formed envelope.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/failure.h"
#include "base/io.h"
#include "fuzz_check.h"
#include "host/channel.h"
#include "host/frame.h"
#include "host/handler.h"
#include "testing/memory_vault.h"

namespace {

using nlohmann::json;

// A fixed moment early in its 30-second step, so a fill is never refused
// for an expiring code and every run of an input behaves the same.
constexpr double fixedNow = 1111111111.0;

int memoryFile(const char* name) {
  const int fd = memfd_create(name, MFD_CLOEXEC);
  if (fd < 0) std::abort();
  return fd;
}

std::string readAll(int fd) {
  std::string text;
  char buffer[65536];
  lseek(fd, 0, SEEK_SET);
  for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) {
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return text;
}

bool isWireCode(const json& value) {
  if (!value.is_string()) return false;
  return vireko::hostFailure(value.get_ref<const std::string&>()).has_value();
}

void checkReplies(std::string_view stream) {
  while (!stream.empty()) {
    FUZZ_CHECK(stream.size() >= vireko::frameHeaderSize);
    const std::size_t length =
        vireko::frameLength(reinterpret_cast<const std::uint8_t*>(stream.data()));
    FUZZ_CHECK(stream.size() >= vireko::frameHeaderSize + length);
    const std::string_view body = stream.substr(vireko::frameHeaderSize, length);
    const json reply = json::parse(body, nullptr, false);
    FUZZ_CHECK(!reply.is_discarded() && reply.is_object() && reply.size() == 2);
    const auto ok = reply.find("ok");
    FUZZ_CHECK(ok != reply.end() && ok->is_boolean());
    if (ok->get<bool>()) {
      FUZZ_CHECK(reply.contains("result") && reply["result"].is_object());
    } else {
      FUZZ_CHECK(reply.contains("error") && isWireCode(reply["error"]));
    }
    stream.remove_prefix(vireko::frameHeaderSize + length);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const int in = memoryFile("requests");
  const int out = memoryFile("replies");
  FUZZ_CHECK(vireko::writeAll(in, std::string_view(reinterpret_cast<const char*>(data), size)));
  lseek(in, 0, SEEK_SET);

  vireko::testing::MemoryVault vault;
  vireko::runMessageLoop(in, out, vault, [](const json& request, vireko::VaultStore& store) {
    return vireko::handle(request, store, [] { return fixedNow; });
  });
  checkReplies(readAll(out));

  close(in);
  close(out);
  return 0;
}
