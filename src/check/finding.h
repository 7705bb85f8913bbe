// One line of the --check report, and the wording every check shares.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace vireko::NativeHost {

struct Finding {
  bool ok = false;
  // Whether this problem keeps the extension from using the installed
  // host. A problem that does not (an older installed version, a
  // sandboxed browser beside a working one) is still reported.
  bool blocking = false;
  std::string text;  // one sentence, with what to do for a problem
};

inline Finding ok(std::string text) {
  return {.ok = true, .blocking = false, .text = std::move(text)};
}
inline Finding problem(std::string text, bool blocking = true) {
  return {.ok = false, .blocking = blocking, .text = std::move(text)};
}

// A path in double quotes.
inline std::string quoted(const std::filesystem::path& path) { return '"' + path.string() + '"'; }

// A file's permission bits as four octal digits: "0700".
inline std::string octalMode(unsigned mode) {
  std::string text(4, '0');
  for (std::size_t i = 4; i-- > 0; mode >>= 3) text[i] = static_cast<char>('0' + (mode & 07));
  return text;
}

// "1 extension", "2 extensions".
inline std::string plural(std::size_t count, std::string_view one, std::string_view many) {
  return std::to_string(count) + " " + std::string(count == 1 ? one : many);
}

}  // namespace vireko::NativeHost
