// Trimming of text a user typed or pasted.
#pragma once

#include <string>
#include <string_view>

namespace vireko {

// `text` without leading and trailing white space and line breaks: the
// Unicode separators (spaces such as U+00A0 that a copy from a web page
// brings along, line and paragraph separators), the ASCII controls tab to
// carriage return, and U+0085. Invalid UTF-8 is never trimmed away.
std::string trimmedWhitespace(std::string_view text);

}  // namespace vireko
