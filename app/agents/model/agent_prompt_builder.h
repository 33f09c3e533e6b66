#pragma once

#include <QString>
#include <QStringList>

#include <optional>

namespace corvelle::app {

// The agent tool vocabulary (tool name to a one-line example call) and the system prompt of
// an agent run, with the small classifiers of a task's wording. Pure functions.
class AgentPromptBuilder {
 public:
  // The signature, or "Unknown tool: " + name.
  static QString toolDetailFor(const QString& name);
  static std::optional<QString> signatureOf(const QString& name);
  // The 73 known tool names.
  static QStringList knownToolNames();
  static QString formatReminder();

  // Whether the wording asks for something to be produced (or, for asksToAct, done).
  static bool asksForOutputText(const QString& title, const QString& statement, const QStringList& deliverables);
  static bool asksToActText(const QString& title, const QString& statement, const QStringList& deliverables);
};

// The live-data tools a request names (none when it is about the person's own material).
class LiveDataTools {
 public:
  static QStringList namedBy(const QString& request);
};

// The writing tools a request names.
class WriteTools {
 public:
  static QStringList namedBy(const QString& request);
};

}  // namespace corvelle::app
