#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "host/native_host.h"

int main(int argc, char** argv) {
  // Frames get a private duplicate of standard output, and descriptor 1 is
  // pointed at standard error, so that no library message printed to
  // stdout can ever land inside the frame stream.
  const int standardOutput = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  if (standardOutput < 0 || dup2(STDERR_FILENO, STDOUT_FILENO) < 0) return 1;

  // A browser that went away must end the loop through a failed write, not
  // kill the process in the middle of a keyring call.
  signal(SIGPIPE, SIG_IGN);

  std::vector<std::string> arguments(argv, argv + argc);
  return vireko::NativeHost::main(arguments, standardOutput);
}
