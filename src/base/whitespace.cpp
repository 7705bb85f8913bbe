/*
 * Records where each character of the text starts and whether it is white space, then walks inward
 * from both ends of that record and copies out what lies between.
 */
#include "base/whitespace.h"

#include <cstddef>
#include <vector>

#include <utf8proc.h>

#include "base/unicode_text.h"

namespace vireko {

std::string trimmedWhitespace(std::string_view text) {
  // Offsets of each character's start, and whether it is white space.
  std::vector<std::pair<std::size_t, bool>> characters;
  std::size_t offset = 0;
  while (offset < text.size()) {
    utf8proc_int32_t c = 0;
    const auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data()) + offset,
                                    static_cast<utf8proc_ssize_t>(text.size() - offset), &c);
    // A byte that does not decode counts as a one-byte character that is not white space, so the
    // loop moves on and trimming stops there.
    const std::size_t length = n > 0 ? static_cast<std::size_t>(n) : 1;
    characters.emplace_back(offset, n > 0 && unicode::isSpace(c));
    offset += length;
  }
  std::size_t first = 0;
  while (first < characters.size() && characters[first].second) ++first;
  std::size_t last = characters.size();
  while (last > first && characters[last - 1].second) --last;
  if (first == last) return {};
  const std::size_t begin = characters[first].first;
  // For " abc " `first` is 1 and `last` is 4, so bytes 1 to 3 are kept.
  const std::size_t end = last < characters.size() ? characters[last].first : text.size();
  return std::string(text.substr(begin, end - begin));
}

}  // namespace vireko
