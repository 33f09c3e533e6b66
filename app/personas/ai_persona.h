#pragma once

#include <QString>
#include <QStringList>

#include <nlohmann/json.hpp>

#include <optional>
#include <utility>
#include <vector>

namespace corvelle::app {

// One assistant persona: a system prompt, sampling values and a few descriptive fields.
// Immutable once read.
struct AIPersona {
  QString id;
  QString name;
  QString description;
  QString emoji;  // one emoji, possibly several code points
  QString systemPrompt;
  // Sampling values by name ("temperature", "top_p", ...), in stored order.
  std::vector<std::pair<QString, double>> modelParams;
  QStringList suggestedModels;
  bool isCustom = false;
  std::optional<QString> modelId;
  std::optional<QString> category;
  std::optional<QStringList> memoryTagsAllowlist;  // none: no restriction

  std::optional<double> param(const QString& key) const;

  // Throws std::runtime_error when a required text is missing or not a text, or when any
  // field holds a value of the wrong kind.
  static AIPersona fromJson(const nlohmann::ordered_json& json);
  nlohmann::ordered_json toJson() const;
};

}  // namespace corvelle::app
