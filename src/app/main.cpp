#include <signal.h>

#include <string>
#include <vector>

#include "app/launch.h"
#include "host/channel.h"

int main(int argc, char** argv) {
  // Before anything else can print: frames get their own descriptor.
  const int standardOutput = vireko::reserveFrameOutput();
  if (standardOutput < 0) return 1;

  // A browser that went away must end the loop through a failed write, not
  // kill the process in the middle of a keyring call.
  signal(SIGPIPE, SIG_IGN);

  std::vector<std::string> arguments(argv, argv + argc);
  return vireko::NativeHost::main(arguments, standardOutput);
}
