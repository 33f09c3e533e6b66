#pragma once

#include "tools/tool_executor.h"

#include <QCoroTask>
#include <QHash>
#include <QList>
#include <QString>

namespace corvelle::app {

// One tool exchange with a model on an Ollama server: ask with the tool descriptions, run the
// calls of the reply through the executor, ask again with the results. Stateless.
class OllamaToolsBridge {
 public:
  using Headers = QList<QPair<QString, QString>>;

  // Never fails; without an answer from the server, the model's name decides.
  static QCoro::Task<bool> modelSupportsTools(QString baseUrl, QString modelName, Headers headers);
  // Throws ToolError::general("Ollama request failed: …") on a status other than 200.
  static QCoro::Task<ToolArgs> chatCompletionWithTools(Headers headers, QString baseUrl, qint64 keepAlive,
                                                       ToolArgs messages, QString modelName, ToolArgs tools);
  // Fails only on a malformed call entry.
  static QCoro::Task<QList<ToolResult>> executeToolCalls(ToolArgs reply, ToolConfirmation confirm);
  static QCoro::Task<ToolArgs> getFinalResponse(Headers headers, QString baseUrl, ToolArgs firstReply, qint64 keepAlive,
                                                ToolArgs messages, QString modelName, QList<ToolResult> results);

  // Tests only: the request limits (10 s for the probe, 60 s for each chat request).
  static void setLimitsForTesting(std::chrono::milliseconds probe, std::chrono::milliseconds chat);
};

}  // namespace corvelle::app
