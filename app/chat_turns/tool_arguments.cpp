/*
 * Converts a tool call's JSON arguments to Qt maps and puts the confirmation question to the
 * turn's view.
 */
#include "chat_turns/tool_arguments.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <nlohmann/json.hpp>

namespace corvelle::app {

namespace {

// The parameters are taken by value, so the coroutine keeps its own copies while the question is
// open.
QCoro::Task<bool> askPerson(std::function<QCoro::Task<bool>(QString, QVariantMap)> confirm, QString toolName,
                            ToolArgs arguments) {
  if (!confirm) co_return false;
  auto asking = confirm(toolName, toolArgumentsMap(arguments));
  co_return co_await std::move(asking);
}

}  // namespace

QVariantMap toolArgumentsMap(const nlohmann::ordered_json& arguments) {
  if (!arguments.is_object()) return {};
  // Goes through JSON text; the resulting map is sorted by key, so the arguments' original order
  // is lost.
  return QJsonDocument::fromJson(QByteArray::fromStdString(arguments.dump())).object().toVariantMap();
}

QVariantMap toolArgumentsFlatMap(const nlohmann::ordered_json& arguments) {
  QVariantMap map;
  for (const auto& [key, value] : arguments.items()) {
    // Strings are tested first so they are stored without JSON quotes, and integers before other
    // numbers because they pass both tests. {"n":3,"o":{"a":1}} gives n as 3 and o as the text
    // {"a":1}.
    if (value.is_string())
      map.insert(QString::fromStdString(key), QString::fromStdString(value.get<std::string>()));
    else if (value.is_boolean())
      map.insert(QString::fromStdString(key), value.get<bool>());
    else if (value.is_number_integer())
      map.insert(QString::fromStdString(key), value.get<qint64>());
    else if (value.is_number())
      map.insert(QString::fromStdString(key), value.get<double>());
    else
      map.insert(QString::fromStdString(key), QString::fromStdString(value.dump()));
  }
  return map;
}

ToolConfirmation viewToolConfirmation(const TurnView& view) {
  // Copies the callback, not the view, so the returned function does not depend on the reference.
  auto confirmTool = view.confirmTool;
  return [confirmTool](QString name, ToolArgs arguments) {
    return askPerson(confirmTool, std::move(name), std::move(arguments));
  };
}

}  // namespace corvelle::app
