#pragma once

#include <QCoroTask>
#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

namespace corvelle::app {

// The agent tools the person switched off in Settings > Tools ("disabled_agent_tools", kept
// sorted). Every tool counts as on until load() has run. UI thread only.
class AgentToolPrefs {
 public:
  static QCoro::Task<> load();
  // load() unless it already ran: a gate awaits this before a switch counts, so a call made
  // before start-up finished loading never passes a tool that is switched off.
  static QCoro::Task<> ensureLoaded();
  static bool isEnabled(const QString& toolName);
  static QCoro::Task<> setEnabled(QString toolName, bool enabled);
  static QCoro::Task<> setAllEnabled(QStringList toolNames, bool enabled);
  // The enabled names, in input order.
  static QStringList filter(const QStringList& toolNames);
  static void resetForTesting();
};

// The tools the person told never to ask about again: "tool_always_allow_" + name = true.
class ToolApprovalPrefs {
 public:
  static constexpr const char* kPrefix = "tool_always_allow_";
  static QCoro::Task<bool> isAlwaysAllowed(QString toolName);
  // true writes the key; false removes it.
  static QCoro::Task<> setAlwaysAllow(QString toolName, bool allow);
  // The names whose key is true, sorted ascending.
  static QCoro::Task<QStringList> alwaysAllowed();
};

// One group of tools on the settings page.
struct ToolFamily {
  QString id;
  QString title;
  QString subtitle;
  QString emoji;
  QStringList tools;
};

namespace tool_catalog {
// The twelve families, in their fixed order.
QList<ToolFamily> families();
// Every tool name of the families, family order then list order.
QStringList catalogedTools();
// A one-line description for the person, from the message catalogue; else the registry tool's; else empty.
QString toolDescription(const QString& toolName);
std::optional<ToolFamily> familyOf(const QString& toolName);
}  // namespace tool_catalog

}  // namespace corvelle::app
