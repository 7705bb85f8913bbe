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

// The whole content of a file, or nothing when it cannot be read or is
// larger than `limit` bytes (reading stops there).
std::optional<std::string> readWholeFile(const std::filesystem::path& path, std::uintmax_t limit);

}  // namespace vireko
