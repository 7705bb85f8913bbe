#include "base/unicode_text.h"

#include <cstdint>

#include <utf8proc.h>

namespace vireko::unicode {
namespace {

// Calls `visit` with each scalar of `text` in order; false when the text is
// not valid UTF-8 (the scalars before the fault have been visited).
template <typename Visit>
bool eachScalar(std::string_view text, Visit visit) noexcept {
  const auto* at = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  auto left = static_cast<utf8proc_ssize_t>(text.size());
  while (left > 0) {
    utf8proc_int32_t scalar = 0;
    utf8proc_ssize_t length = utf8proc_iterate(at, left, &scalar);
    if (length <= 0) return false;
    visit(scalar);
    at += length;
    left -= length;
  }
  return true;
}

bool isControl(utf8proc_int32_t scalar) noexcept {
  auto category = utf8proc_category(scalar);
  return category == UTF8PROC_CATEGORY_CC || category == UTF8PROC_CATEGORY_CF;
}

// Whether some scalar of `text` satisfies `test`, or nothing for malformed text.
template <typename Test>
std::optional<bool> anyScalar(std::string_view text, Test test) noexcept {
  bool found = false;
  bool valid = eachScalar(text, [&](utf8proc_int32_t scalar) { found = found || test(scalar); });
  if (!valid) return std::nullopt;
  return found;
}

}  // namespace

bool isSpace(char32_t scalar) noexcept {
  if ((scalar >= 0x09 && scalar <= 0x0D) || scalar == 0x85) return true;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(scalar))) {
    case UTF8PROC_CATEGORY_ZS:
    case UTF8PROC_CATEGORY_ZL:
    case UTF8PROC_CATEGORY_ZP:
      return true;
    default:
      return false;
  }
}

std::optional<std::size_t> characterCount(std::string_view text) noexcept {
  std::size_t count = 0;
  // The stateful break test is needed for the rules that join regional
  // indicator pairs (flags) and emoji sequences; it must see every pair.
  utf8proc_int32_t state = 0;
  utf8proc_int32_t previous = -1;
  bool valid = eachScalar(text, [&](utf8proc_int32_t scalar) {
    if (previous < 0 || utf8proc_grapheme_break_stateful(previous, scalar, &state)) ++count;
    previous = scalar;
  });
  if (!valid) return std::nullopt;
  return count;
}

std::optional<bool> hasNonSpace(std::string_view text) noexcept {
  return anyScalar(text, [](utf8proc_int32_t scalar) { return !isSpace(scalar); });
}

std::optional<bool> hasControl(std::string_view text) noexcept {
  return anyScalar(text, isControl);
}

}  // namespace vireko::unicode
