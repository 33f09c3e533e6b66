#pragma once

#include <QList>
#include <QString>
#include <QStringList>

#include <nlohmann/json.hpp>

#include <optional>

namespace corvelle::app {

// One tool call the router model proposed.
struct SnorrelCall {
  QString name;
  nlohmann::ordered_json arguments = nlohmann::ordered_json::object();
};

// The router engine's reply to one query.
struct SnorrelResponse {
  bool success = true;
  std::optional<QString> error;
  QList<SnorrelCall> calls;
  std::optional<double> confidence;
  QStringList ungrounded;

  bool isEmptyCall() const { return calls.isEmpty(); }
  // Throws std::invalid_argument when the reply is not an object or a key has the wrong kind.
  static SnorrelResponse fromJson(const nlohmann::ordered_json& json);
};

}  // namespace corvelle::app
