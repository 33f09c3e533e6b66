#pragma once

// JSON read with a bound on nesting, enforced while parsing: nothing downstream (copies,
// dumps, comparisons) recurses deeper than the bound.

#include <nlohmann/json.hpp>

#include <string_view>

namespace corvelle::app::local_api {

// Nesting accepted in a request body; real requests stay far below it.
inline constexpr int kMaxJsonDepth = 64;

enum class JsonReadStatus { Ok, Invalid, TooDeep };

// Parses `text` into `out`; TooDeep when an array or object opens deeper than `maxDepth`.
inline JsonReadStatus parseJsonWithin(std::string_view text, int maxDepth, nlohmann::json& out) {
  bool tooDeep = false;
  const nlohmann::json::parser_callback_t limit = [&tooDeep, maxDepth](int depth, nlohmann::json::parse_event_t event,
                                                                       nlohmann::json&) {
    if ((event == nlohmann::json::parse_event_t::object_start || event == nlohmann::json::parse_event_t::array_start) &&
        depth >= maxDepth) {
      tooDeep = true;
      return false;
    }
    return true;
  };
  out = nlohmann::json::parse(text.begin(), text.end(), limit, false);
  if (tooDeep) {
    out = nullptr;
    return JsonReadStatus::TooDeep;
  }
  return out.is_discarded() ? JsonReadStatus::Invalid : JsonReadStatus::Ok;
}

}  // namespace corvelle::app::local_api
