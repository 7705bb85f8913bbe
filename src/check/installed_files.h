// The files of an installation as --check looks at them: a program, its
// version, and a browser's host manifest. Nothing here writes a file.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "check/finding.h"

namespace vireko::NativeHost {

// Whether both are regular files with the same bytes. Compared a block at
// a time: whatever stands at either path, of whatever size, costs two
// buffers. Never waits on a FIFO.
bool sameContent(const std::filesystem::path& a, const std::filesystem::path& b);

// What the program at `program` prints for --version, or nothing when it
// does not answer as this program does within a few seconds. It runs with
// no input, its standard error discarded, in a process group of its own:
// whatever it does (sleep, keep its output open, leave a child behind that
// holds it), it and everything it started are ended before this returns.
std::optional<std::string> reportedVersion(const std::filesystem::path& program);

// The finding for the manifest at `manifestPath` of the browser `name`,
// which should name `program` and list the origins `allowed` lists (any,
// when nothing is allowed); a problem ends with `remedy`.
Finding checkManifest(const std::string& name, const std::filesystem::path& manifestPath,
                      const std::filesystem::path& program,
                      const std::optional<std::vector<std::string>>& allowed,
                      std::string_view remedy);

}  // namespace vireko::NativeHost
