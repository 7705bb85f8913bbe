#include "base/bounded_json.h"

namespace vireko {

nlohmann::json parseJson(std::string_view text) {
  using nlohmann::json;
  // The library's lexer takes a NUL byte outside a string for the end of
  // the input and ignores what follows, so "{...}\0junk" would parse. A raw
  // NUL is never part of JSON text.
  if (text.find('\0') != std::string_view::npos) {
    throw json::parse_error::create(101, 0, "NUL byte", nullptr);
  }
  // The callback sees how many arrays and objects are already open when
  // another one starts, so the refusal comes before the deep part is built.
  const json::parser_callback_t boundDepth = [](int open, json::parse_event_t event, json&) {
    if ((event == json::parse_event_t::object_start || event == json::parse_event_t::array_start) &&
        open >= maximumJsonDepth) {
      throw json::parse_error::create(101, 0, "nesting too deep", nullptr);
    }
    return true;
  };
  // Without exceptions the library reports every failure alike, a number
  // beyond the range of a double included (which it would otherwise throw
  // as out_of_range, quoting the number), so callers catch one error type.
  json value = json::parse(text, boundDepth, /*allow_exceptions=*/false);
  if (value.is_discarded()) throw json::parse_error::create(101, 0, "not JSON", nullptr);
  return value;
}

}  // namespace vireko
