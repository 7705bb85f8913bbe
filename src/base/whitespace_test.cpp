#include "base/whitespace.h"

#include <gtest/gtest.h>

namespace vireko {
namespace {

TEST(Whitespace, TrimsSpacesAndLineBreaksAtBothEnds) {
  const std::pair<std::string, std::string> cases[] = {
      {"abc", "abc"},
      {"  abc  ", "abc"},
      {"\tabc\n", "abc"},
      {"abc\r\n", "abc"},
      {"\u00a0abc\u2003\u2028", "abc"},  // no-break, em space, line separator
      {"a b\nc", "a b\nc"},              // inside stays
      {" \n\t ", ""},
      {"", ""},
      {"\xff abc ", "\xff abc"},  // invalid UTF-8 is kept
  };
  for (const auto& [input, expected] : cases) {
    EXPECT_EQ(trimmedWhitespace(input), expected) << "input \"" << input << "\"";
  }
}

}  // namespace
}  // namespace vireko
