#pragma once

#include <QCoroTask>
#include <QDialog>
#include <QString>
#include <QVariantMap>

class QWidget;

namespace corvelle::app {

// Asks whether the model may use a tool: Deny, Always allow (stored per tool) or Allow.
// Modal; closing it without an answer refuses.
class ToolConfirmationDialog : public QDialog {
  Q_OBJECT
 public:
  ToolConfirmationDialog(const QString& toolName, const QVariantMap& arguments, QWidget* parent = nullptr);

  // "web_search" → "Web Search".
  static QString displayName(const QString& toolName);
  // "• key: value" lines in the map's order; empty for an empty map.
  static QString parametersText(const QVariantMap& arguments);
  // The preference that lets a tool run without asking.
  static QString alwaysAllowKey(const QString& toolName);

  // Opens the dialog over `parent` and answers true to run the tool.
  static QCoro::Task<bool> ask(QWidget* parent, QString toolName, QVariantMap arguments);
};

}  // namespace corvelle::app
