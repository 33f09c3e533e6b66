#pragma once

// JSON read with a bound on nesting: the depth is measured in one pass over the text before
// it is parsed, so nothing downstream (copies, dumps, comparisons) recurses deeper than the
// bound and the parse itself stays linear in the size of the text.

#include "platform/json_depth.h"

#include <nlohmann/json.hpp>

#include <memory>
#include <string_view>

namespace corvelle::app::local_api {

// Nesting accepted in a request body; real requests stay far below it.
inline constexpr int kMaxJsonDepth = 64;

enum class JsonReadStatus { Ok, Invalid, TooDeep };

using platform::jsonNestsDeeperThan;

// Parses `text` into `out`; TooDeep when an array or object opens deeper than `maxDepth`.
inline JsonReadStatus parseJsonWithin(std::string_view text, int maxDepth, nlohmann::json& out) {
  if (jsonNestsDeeperThan(text, maxDepth)) {
    out = nullptr;
    return JsonReadStatus::TooDeep;
  }
  out = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
  return out.is_discarded() ? JsonReadStatus::Invalid : JsonReadStatus::Ok;
}

// A request body parsed before its handler runs (on the server's own worker).
struct ParsedJsonBody {
  JsonReadStatus status = JsonReadStatus::Invalid;
  nlohmann::json value;
};

// Hands a parsed body to the server's worker to be freed there: a large tree takes a while
// to free, which the UI thread does not spend. Called with the last reference.
void releaseOffUiThread(std::shared_ptr<ParsedJsonBody> body);

}  // namespace corvelle::app::local_api
