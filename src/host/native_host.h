// NativeHost: the process-level operations of the program.
//
// One executable serves four purposes; main() picks one per process from
// the command line and the folder it runs from:
//   - the installer window, started without arguments from its
//     application folder;
//   - installation, for "--install" anywhere in the arguments;
//   - the self-test, for "--self-test";
//   - otherwise the native-messaging host for the origin in argument 1.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vireko::NativeHost {

// The process entry. `arguments` is argv (argument 0 included);
// `standardOutput` is the descriptor that stdout had at start-up, kept
// aside for frames and result lines while descriptor 1 points at standard
// error. Returns the exit status.
int main(const std::vector<std::string>& arguments, int standardOutput);

// Keeps a private duplicate of standard output for frames and points
// descriptor 1 at standard error, so that nothing a library prints to
// stdout can land inside the frame stream. Returns the duplicate, or -1.
int reserveFrameOutput() noexcept;

// The process's command-line arguments as main() received them.
const std::vector<std::string>& processArguments();

// Installs the host for one extension. `id` absent: the third command-line
// argument, else the build's extension identifier; empty: asks with the
// development prompt. `home` absent: the user's home directory. Throws
// HostError(invalid) for a rejected identifier, origin list or missing
// bundle resource, and std::filesystem / JSON errors unchanged.
void install(std::optional<std::string> id = std::nullopt,
             std::optional<std::filesystem::path> home = std::nullopt);

// Removes the installation under `home` (default: the user's), after
// deleting every stored vault of the live service when `accounts` is true.
// Throws HostError(storage) when the keyring refuses (then nothing on disk
// was touched) and std::filesystem errors unchanged.
void remove(std::optional<std::filesystem::path> home = std::nullopt, bool accounts = true);

// The installer window's flow. Never throws: failures are shown and
// discarded.
void installerWindow() noexcept;

// A result alert with the one button "Done".
void notice(std::string_view title, std::string_view text);

// Runs the self-test; returns when every check passed, throws otherwise.
void selfTest();

}  // namespace vireko::NativeHost
