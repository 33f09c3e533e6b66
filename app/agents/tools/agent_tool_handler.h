#pragma once

// What every agent tool is: a handler over the call's argument map that returns one text
// (usually a compact JSON object). A handler fails by throwing AgentToolError; its text is
// what the model reads as the observation's error.

#include <QString>
#include <functional>
#include <stdexcept>

#include <QCoroTask>

#include "tools/tool_registry.h"

namespace corvelle::app {

using AgentToolHandler = std::function<QCoro::Task<QString>(const ToolArgs& args)>;

class AgentToolError : public std::runtime_error {
 public:
  explicit AgentToolError(const QString& message) : std::runtime_error(message.toStdString()), message_(message) {}
  const QString& message() const { return message_; }

 private:
  QString message_;
};

}  // namespace corvelle::app
