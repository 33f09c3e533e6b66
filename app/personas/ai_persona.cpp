/*
 * Converts a persona between its JSON object and the in-memory struct. Reading goes field by field
 * through helpers that hand back a typed value or throw through fail(), so a caller gets a whole
 * persona or an exception, not a half-filled one. Writing emits null for an optional without a
 * value, which the reader treats like a missing key. The ordered JSON type keeps the sampling
 * values in the sequence in which they were stored.
 */
#include "personas/ai_persona.h"

#include <stdexcept>
#include <string>

namespace corvelle::app {

namespace {

using ojson = nlohmann::ordered_json;

// Builds messages such as "AIPersona.emoji: a text is required". Being noreturn, it lets callers
// use the iterator right after their check.
[[noreturn]] void fail(const char* key, const char* why) {
  throw std::runtime_error(std::string("AIPersona.") + key + ": " + why);
}

QString requiredText(const ojson& json, const char* key) {
  const auto it = json.find(key);
  if (it == json.end() || !it->is_string()) fail(key, "a text is required");
  return QString::fromStdString(it->get<std::string>());
}

// Absent or null: none; a text: the text; anything else fails the read.
std::optional<QString> optionalText(const ojson& json, const char* key) {
  const auto it = json.find(key);
  if (it == json.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) fail(key, "not a text");
  return QString::fromStdString(it->get<std::string>());
}

// An empty list is not the same as none: [] gives an engaged optional holding no items, null gives
// nullopt. One item of another kind fails the whole list.
std::optional<QStringList> optionalTextList(const ojson& json, const char* key) {
  const auto it = json.find(key);
  if (it == json.end() || it->is_null()) return std::nullopt;
  if (!it->is_array()) fail(key, "not a list");
  QStringList out;
  for (const auto& item : *it) {
    if (!item.is_string()) fail(key, "holds a value that is not a text");
    out << QString::fromStdString(item.get<std::string>());
  }
  return out;
}

ojson textList(const QStringList& list) {
  ojson out = ojson::array();
  for (const auto& item : list) out.push_back(item.toStdString());
  return out;
}

}  // namespace

// A linear scan that returns the first match, as the values sit in a vector to keep their order.
std::optional<double> AIPersona::param(const QString& key) const {
  for (const auto& [name, value] : modelParams)
    if (name == key) return value;
  return std::nullopt;
}

AIPersona AIPersona::fromJson(const ojson& json) {
  if (!json.is_object()) throw std::runtime_error("AIPersona: not an object");
  AIPersona persona;
  persona.id = requiredText(json, "id");
  persona.name = requiredText(json, "name");
  persona.description = requiredText(json, "description");
  persona.emoji = requiredText(json, "emoji");
  persona.systemPrompt = requiredText(json, "systemPrompt");
  if (const auto it = json.find("modelParams"); it != json.end() && !it->is_null()) {
    if (!it->is_object()) fail("modelParams", "not an object");
    for (const auto& [key, value] : it->items()) {
      // Whole numbers pass too: a temperature stored as 1 becomes 1.0.
      if (!value.is_number()) fail("modelParams", "holds a value that is not a number");
      persona.modelParams.emplace_back(QString::fromStdString(key), value.get<double>());
    }
  }
  // Here none and an empty list do fall together, unlike memoryTagsAllowlist below, where the
  // difference must survive.
  persona.suggestedModels = optionalTextList(json, "suggestedModels").value_or(QStringList{});
  if (const auto it = json.find("isCustom"); it != json.end() && !it->is_null()) {
    if (!it->is_boolean()) fail("isCustom", "not a boolean");
    persona.isCustom = it->get<bool>();
  }
  persona.modelId = optionalText(json, "modelId");
  persona.category = optionalText(json, "category");
  persona.memoryTagsAllowlist = optionalTextList(json, "memoryTagsAllowlist");
  return persona;
}

ojson AIPersona::toJson() const {
  ojson json = ojson::object();
  json["id"] = id.toStdString();
  json["name"] = name.toStdString();
  json["description"] = description.toStdString();
  json["emoji"] = emoji.toStdString();
  json["systemPrompt"] = systemPrompt.toStdString();
  ojson params = ojson::object();
  // Assigned by key, so a name held twice ends up as one entry with the later value.
  for (const auto& [key, value] : modelParams) params[key.toStdString()] = value;
  json["modelParams"] = params;
  json["suggestedModels"] = textList(suggestedModels);
  json["isCustom"] = isCustom;
  json["modelId"] = modelId ? ojson(modelId->toStdString()) : ojson(nullptr);
  json["category"] = category ? ojson(category->toStdString()) : ojson(nullptr);
  json["memoryTagsAllowlist"] = memoryTagsAllowlist ? textList(*memoryTagsAllowlist) : ojson(nullptr);
  return json;
}

}  // namespace corvelle::app
