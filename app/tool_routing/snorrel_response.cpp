/*
 * Converts the router engine's JSON reply into a SnorrelResponse, strict about some keys and
 * lenient about others. A wrong kind in success, error, type or reasoning makes fromJson throw,
 * while a malformed confidence, validation or function_calls is treated as if it were absent.
 */
#include "tool_routing/snorrel_response.h"

#include <stdexcept>
#include <string>

namespace corvelle::app {

namespace {

// A key that, when present and not null, must hold a value of one kind.
const nlohmann::ordered_json* typed(const nlohmann::ordered_json& json, const char* key,
                                    bool (*ofKind)(const nlohmann::ordered_json&)) {
  const auto it = json.find(key);
  // Null counts as missing, so a reply with "success": null keeps the default true and "error":
  // null leaves error empty.
  if (it == json.end() || it->is_null()) return nullptr;
  if (!ofKind(*it)) throw std::invalid_argument(std::string("the router reply's \"") + key + "\" has the wrong kind");
  return &*it;
}

bool isBool(const nlohmann::ordered_json& v) { return v.is_boolean(); }
bool isText(const nlohmann::ordered_json& v) { return v.is_string(); }

}  // namespace

SnorrelResponse SnorrelResponse::fromJson(const nlohmann::ordered_json& json) {
  if (!json.is_object()) throw std::invalid_argument("the router reply is not a JSON object");
  SnorrelResponse out;
  if (const auto* success = typed(json, "success", isBool)) out.success = success->get<bool>();
  if (const auto* error = typed(json, "error", isText)) out.error = QString::fromStdString(error->get<std::string>());
  // Read and not used, but a reply that gives them the wrong kind is not one to trust.
  typed(json, "type", isText);
  typed(json, "reasoning", isText);
  // An integer is a number here too, so 1 becomes 1.0, but the string "0.9" leaves confidence
  // empty.
  if (const auto it = json.find("confidence"); it != json.end() && it->is_number()) out.confidence = it->get<double>();
  if (const auto it = json.find("validation"); it != json.end() && it->is_object()) {
    if (const auto list = it->find("ungrounded"); list != it->end() && list->is_array())
      for (const auto& item : *list)
        if (item.is_string()) out.ungrounded.append(QString::fromStdString(item.get<std::string>()));
  }
  if (const auto it = json.find("function_calls"); it != json.end() && it->is_array()) {
    for (const auto& element : *it) {
      // A malformed element is dropped alone and the others keep their order. If none is left,
      // isEmptyCall() is true, as for a missing list.
      if (!element.is_object()) continue;
      const auto name = element.find("name");
      if (name == element.end() || !name->is_string()) continue;
      SnorrelCall call;
      call.name = QString::fromStdString(name->get<std::string>());
      // Without an arguments object the call keeps SnorrelCall's default empty object.
      if (const auto args = element.find("arguments"); args != element.end() && args->is_object())
        call.arguments = *args;
      out.calls.append(std::move(call));
    }
  }
  return out;
}

}  // namespace corvelle::app
