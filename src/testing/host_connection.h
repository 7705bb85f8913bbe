// One host process over pipes, as the browser holds it for a connection:
// framed requests in, framed replies out. For the demo and the benchmarks;
// the GoogleTest suites use testing/process.h.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

namespace vireko::testing {

class HostConnection {
 public:
  // Starts `program` with `origin` as its argument 1, standard input and
  // output on pipes and standard error inherited. Throws std::runtime_error
  // when it cannot be started.
  HostConnection(const std::string& program, const std::string& origin);
  // Closes the connection and waits for the host to end.
  ~HostConnection();
  HostConnection(const HostConnection&) = delete;
  HostConnection& operator=(const HostConnection&) = delete;

  // Sends one request body and returns the reply's body. Throws
  // std::runtime_error when the host closed the connection or ended
  // without a whole reply.
  std::string request(std::string_view body);

  // Closes the connection, waits for the host to end, and returns its peak
  // resident memory in MB (0 when it has already ended).
  double finish();

 private:
  pid_t pid_ = 0;
  int to_ = -1;
  int from_ = -1;
};

}  // namespace vireko::testing
