/*
 * Scans the info text line by line and passes the first name in the application group through a
 * check of its form. The file is read on the first call, and that result, even an empty one, is
 * kept for the life of the process. Every failure ends as an empty string, so callers have one
 * case to handle.
 */
#include "base/flatpak.h"

#include <algorithm>
#include <cstddef>
#include <fstream>

namespace vireko {

namespace {

bool soundAppId(std::string_view id) {
  if (id.empty() || id.size() > 255) return false;
  std::size_t parts = 0;
  // An absent dot is clamped to the text's size, which marks the last part. "a." fails, since the
  // part after its dot is empty.
  for (std::size_t start = 0;;) {
    const std::size_t end = std::min(id.find('.', start), id.size());
    const std::string_view part = id.substr(start, end - start);
    if (part.empty()) return false;
    for (const char c : part) {
      const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                           (c >= '0' && c <= '9') || c == '_' || c == '-';
      if (!allowed) return false;
    }
    ++parts;
    if (end == id.size()) break;
    start = end + 1;
  }
  return parts >= 2;
}

}  // namespace

std::string flatpakAppOfInfo(std::string_view info) {
  bool inApplication = false;
  while (!info.empty()) {
    const std::size_t end = std::min(info.find('\n'), info.size());
    const std::string_view line = info.substr(0, end);
    info.remove_prefix(std::min(end + 1, info.size()));
    if (line.starts_with('[')) {
      inApplication = line == "[Application]";
    } else if (inApplication && line.starts_with("name=")) {
      const std::string_view id = line.substr(5);
      return soundAppId(id) ? std::string(id) : std::string();
    }
  }
  return {};
}

const std::string& flatpakSandboxApp() noexcept {
  static const std::string app = [] {
    try {
      std::ifstream file("/.flatpak-info", std::ios::binary);
      if (!file) return std::string();
      std::string info;
      // A few hundred bytes; anything past 64 KiB is not Flatpak's.
      info.resize(65536);
      file.read(info.data(), static_cast<std::streamsize>(info.size()));
      // A file shorter than the buffer sets the stream's fail state, yet gcount still tells how
      // many bytes arrived.
      info.resize(static_cast<std::size_t>(file.gcount()));
      return flatpakAppOfInfo(info);
    } catch (...) {
      return std::string();
    }
  }();
  return app;
}

}  // namespace vireko
