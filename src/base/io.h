// Whole writes and bounded whole reads on file descriptors and files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vireko {

// Writes every byte of `bytes` to `fd`, retrying after interrupted and
// partial writes. Returns false when a write fails; how much was written
// then is unknown. Never throws.
bool writeAll(int fd, std::string_view bytes) noexcept;

// The whole content of a regular file, or nothing when it cannot be read,
// is anything but a regular file (a FIFO, a device, a directory), or is
// larger than `limit` bytes (reading stops there). Never blocks on opening.
std::optional<std::string> readWholeFile(const std::filesystem::path& path, std::uintmax_t limit);

}  // namespace vireko
