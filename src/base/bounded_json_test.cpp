/*
 * Checks parseJson from both sides: which texts it accepts, and what its errors reveal. Two small
 * builders produce nesting of an exact depth, so the table of cases can stand right at
 * maximumJsonDepth and one past it. Each case runs through one loop, then a valid text is compared
 * with the library's own parse.
 */
#include "base/bounded_json.h"

#include <string>

#include <gtest/gtest.h>

namespace vireko {
namespace {

using nlohmann::json;

std::string arrays(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

std::string objects(int depth) {
  std::string text;
  for (int i = 0; i < depth; ++i) text += "{\"a\":";
  // objects(2) gives {"a":{"a":0}}: the innermost 0 is a scalar and adds no level.
  return text + "0" + std::string(depth, '}');
}

// At the bound, the 128th opening bracket sees 127 already open and passes; the 129th sees 128 and
// is refused.
TEST(BoundedJson, NestingUpToTheBoundParsesAndBeyondItIsAParseError) {
  const struct {
    const char* name;
    std::string text;
    bool parses;
  } cases[] = {
      {"arrays at the bound", arrays(maximumJsonDepth), true},
      {"arrays one deeper", arrays(maximumJsonDepth + 1), false},
      {"objects at the bound", objects(maximumJsonDepth), true},
      {"objects one deeper", objects(maximumJsonDepth + 1), false},
      {"mixed, one deeper", "{\"a\":" + arrays(maximumJsonDepth) + "}", false},
      {"wide is not deep",
       "[" +
           [] {
             std::string s;
             // Each element closes before the next opens, so thousands of brackets reach only
             // depth 3.
             for (int i = 0; i < 5000; ++i) s += "[[]],";
             return s;
           }() +
           "[]]",
       true},
      {"brackets inside strings do not nest", "[\"" + std::string(1000, '[') + "\"]", true},
      // The largest request body, all of it nesting: refused, not a crash.
      {"65536 open brackets", std::string(65536, '['), false},
      {"32768 levels closed", arrays(32768), false},
      {"not JSON at all", "{\"a\":", false},
      // The library throws these as out_of_range of its own accord.
      {"a number beyond the range of a double", "{\"a\":1E400}", false},
      {"a request body the fuzzer found", "222E22422442.3922", false},
      // A raw NUL is never JSON, wherever it stands; the library's lexer
      // would take one outside a string for the end of the text.
      {"NUL after the value", std::string("{\"type\":\"status\"}\0JUNK", 22), false},
      {"NUL alone after the value", std::string("[]\0", 3), false},
      {"NUL between tokens", std::string("[1,\0 2]", 7), false},
      {"NUL inside a string", std::string("[\"a\0b\"]", 7), false},
      {"escaped NUL inside a string", R"(["a\u0000b"])", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.parses) {
      EXPECT_NO_THROW(parseJson(c.text));
    } else {
      // The library's out_of_range is a sibling of parse_error, so letting it through would fail
      // here.
      EXPECT_THROW(parseJson(c.text), json::parse_error);
    }
  }
  // Shows that the depth callback drops no value from an accepted text.
  EXPECT_EQ(parseJson(R"({"type":"status","n":[1,{"b":true}]})"),
            json::parse(R"({"type":"status","n":[1,{"b":true}]})"));
}

TEST(BoundedJson, ErrorsNeverQuoteTheInput) {
  for (const std::string& text :
       {std::string(R"({"secret": hunter2hunter2})"), std::string(R"({"secret": 2222E99999})"),
        R"({"secret":"hunter2",)" + arrays(200) + "}"}) {
    try {
      parseJson(text);
      // FAIL returns from the test, so later inputs are not tried.
      FAIL() << "parsed";
    } catch (const json::parse_error& error) {
      EXPECT_EQ(std::string(error.what()).find("hunter2"), std::string::npos) << error.what();
      EXPECT_EQ(std::string(error.what()).find("2222"), std::string::npos) << error.what();
    }
  }
}

}  // namespace
}  // namespace vireko
