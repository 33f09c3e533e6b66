#pragma once

// The failure of an agent tool: its text is exactly what the model reads as the observation's
// error, so a handler picks the whole wording ("Invalid argument(s): …", "Bad state: …").
// It lives here, below every area that has agent tools, so the knowledge and memory tools can
// throw it without reaching up into the agent runtime.

#include <QString>

#include <stdexcept>

namespace corvelle::app {

class AgentToolError : public std::runtime_error {
 public:
  explicit AgentToolError(const QString& message) : std::runtime_error(message.toStdString()), message_(message) {}
  const QString& message() const { return message_; }

 private:
  QString message_;
};

}  // namespace corvelle::app
