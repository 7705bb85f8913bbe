// Whole writes and bounded whole reads on file descriptors and files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vireko {

// Writes every byte of `bytes` to `fd`, retrying after interrupted and
// partial writes, and waiting (poll) while a non-blocking `fd` is full.
// Returns false when a write fails; how much was written then is unknown.
// Never throws.
bool writeAll(int fd, std::string_view bytes) noexcept;

// Waits until `fd` is ready for `events` (POLLIN or POLLOUT), or has hung up
// or failed, so that the next read or write on it tells which. Used after a
// read or write on a non-blocking descriptor found nothing to do: "would
// block" is never the end. Returns false only when poll itself fails.
bool awaitDescriptor(int fd, short events) noexcept;

// The whole content of a regular file, or nothing when it cannot be read,
// is anything but a regular file (a FIFO, a device, a directory), or is
// larger than `limit` bytes (reading stops there). Never blocks on opening.
std::optional<std::string> readWholeFile(const std::filesystem::path& path, std::uintmax_t limit);

}  // namespace vireko
