// Measures of user-entered text for the account rules.
//
// Account texts come from a vault the extension wrote, so they are not
// trusted to be valid UTF-8. Every function here treats a malformed sequence
// (a stray byte, an overlong form, a surrogate, a scalar above U+10FFFF) as
// "no answer" rather than guessing, and the callers refuse such text.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace vireko::unicode {

// The number of user-perceived characters (extended grapheme clusters) in
// `text`, or nothing when it is not valid UTF-8.
std::optional<std::size_t> characterCount(std::string_view text) noexcept;

// True when the scalar is white space or a line break: general category Z,
// U+0009 to U+000D, or U+0085.
bool isSpace(char32_t scalar) noexcept;

// True when `text` holds a scalar that is not white space or a line break
// (general category Z, U+0009 to U+000D, U+0085); nothing when it is not
// valid UTF-8.
std::optional<bool> hasNonSpace(std::string_view text) noexcept;

// True when `text` holds a control or format scalar (general category Cc or
// Cf); nothing when it is not valid UTF-8.
std::optional<bool> hasControl(std::string_view text) noexcept;

}  // namespace vireko::unicode
