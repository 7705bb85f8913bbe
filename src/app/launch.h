// NativeHost::main: the one place that knows every launch mode.
//
// One executable serves four purposes; main() picks one per process from
// the command line and the folder it runs from:
//   - the installer window, started without arguments from its
//     application folder;
//   - installation, for "--install" anywhere in the arguments;
//   - the self-test, for "--self-test" anywhere in the arguments;
//   - removal, help, version and diagnostics ("--uninstall [--purge]",
//     "--help", "--version", "--check"), only as argument 1;
//   - otherwise the native-messaging host for the origin in argument 1,
//     any further arguments ignored.
#pragma once

#include <string>
#include <vector>

namespace vireko::NativeHost {

// The process entry. `arguments` is argv (argument 0 included);
// `standardOutput` is the descriptor that stdout had at start-up, kept
// aside for frames and result lines while descriptor 1 points at standard
// error (reserveFrameOutput, host/channel.h). Returns the exit status.
int main(const std::vector<std::string>& arguments, int standardOutput);

}  // namespace vireko::NativeHost
