// JSON text from outside the process: requests, stored items, decrypted
// vault records.
//
// nlohmann's parser keeps its stack on the heap, but copying, comparing and
// serialising a value recurse once per level of nesting. A 64 KiB request
// can nest 32767 levels: a release build survives that with little stack to
// spare, a build with sanitizers or without optimisation does not. Nothing
// this program reads nests more than a few levels, so deeper text is refused
// as unparseable, as JSON parsers are allowed to; then no later step can
// recurse far.
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

namespace vireko {

// The deepest nesting of arrays and objects accepted: a value at the top
// level is at depth 1, the members of a top-level object at depth 2.
inline constexpr int maximumJsonDepth = 128;

// The value of `text`. Throws nlohmann::json::parse_error, and nothing else
// of the library, when `text` is not one JSON value (a number beyond the
// range of a double counts as not JSON) or nests arrays and objects more
// than maximumJsonDepth deep. A raw NUL byte anywhere in `text` makes it
// not JSON. The error's text quotes nothing of the input.
nlohmann::json parseJson(std::string_view text);

}  // namespace vireko
