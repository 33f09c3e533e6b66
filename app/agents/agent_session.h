#pragma once

// The model-facing transcript of one run of an agent task: the system prompt, what the model
// wrote, the tools' observations and the driver's nudges. Lives only as long as its run.

#include "tools/tool_registry.h"

#include <QList>
#include <QString>

#include <nlohmann/json.hpp>

namespace corvelle::app {

enum class SessionRole { system, assistant, observation };

struct SessionMessage {
  SessionRole role = SessionRole::system;
  QString content;
  bool operator==(const SessionMessage&) const = default;
};

class AgentSession {
 public:
  // The drivers append assistant and system messages here directly.
  QList<SessionMessage> messages;

  void appendSystem(const QString& text) { messages.append({SessionRole::system, text}); }
  void appendAssistant(const QString& text) { messages.append({SessionRole::assistant, text}); }
  // "Observation for <tool>:\n" + the output (or "ERROR: " + the error), cut at 4000
  // characters, fenced as untrusted when the tool brings in outside or file text.
  void appendObservation(const ToolResult& result);
  // Keeps a leading system message and the last `keep` messages; what lies between becomes
  // one summary message of at most 8 lines.
  void compact(int keep);
  QString renderForModel() const;
  // [{"role": "system"|"assistant"|"user", "content": …}, …]
  nlohmann::ordered_json renderAsMessages() const;
  // What the model itself wrote, newest first, cut to 4000 characters.
  QString renderAssistantTrace() const;
  int messageCount() const { return int(messages.size()); }
};

// The first `length` UTF-16 units of `text`, one fewer when the cut would split a surrogate pair.
QString agentTextPrefix(const QString& text, qsizetype length);

}  // namespace corvelle::app
