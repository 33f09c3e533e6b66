#pragma once

#include "tools/tool_prefs.h"

#include <QCoroTask>
#include <QMap>
#include <QStringList>
#include <QWidget>

#include <memory>
#include <optional>

class QLabel;
class QVBoxLayout;

namespace corvelle::app {

class SettingsPageFrame;

// "Tools & Functions": the switch that lets chat turns use tools, each tool and tool family,
// the tools of connected MCP servers, the "always allow" approvals, execution statistics, the
// Mem0 key and the running of code blocks per language. Every change writes through to its
// store at once; the page keeps no data of its own.
class ToolSettingsPage : public QWidget {
  Q_OBJECT
 public:
  explicit ToolSettingsPage(QWidget* parent = nullptr);
  ~ToolSettingsPage() override;

  bool isLoading() const { return _loading; }
  bool globallyEnabled() const { return _globallyEnabled; }

  // A tool counts as on when its agent switch is on and, for a registry tool, its registry
  // switch too.
  bool isEffectivelyEnabled(const QString& toolName) const;
  // The catalogue's tools, then the registry tools outside it.
  QStringList allTools() const;
  // Registry tools outside the catalogue (MCP tools), sorted.
  QStringList discoveredTools() const;

  QCoro::Task<> load();
  // Off writes at once; on asks first through the enable dialog.
  QCoro::Task<> setGloballyEnabled(bool on);
  QCoro::Task<> setToolEnabled(QString toolName, bool on);
  QCoro::Task<> setFamilyEnabled(ToolFamily family, bool on);
  QCoro::Task<> removeAlwaysAllowed(QString toolName);
  QCoro::Task<> setCodeExecutionEnabled(bool on);
  QCoro::Task<> setLanguageAllowed(QString language, bool allowed);
  QCoro::Task<> refreshRuntimes();
  QCoro::Task<> resetPermissions();

  QCoro::Task<> showEnableToolsDialog();
  QCoro::Task<> showResetDialog();
  QCoro::Task<> showMem0ConfigDialog();
  void showToolDetailsDialog(const QString& toolName);
  void showStatisticsDialog();

 protected:
  void changeEvent(QEvent* event) override;

 private:
  void rebuild();
  void buildGlobalCard(QVBoxLayout* body);
  void buildSummaryCard(QVBoxLayout* body);
  void buildFamilyCard(QVBoxLayout* body, const ToolFamily& family);
  void buildDiscoveredCard(QVBoxLayout* body);
  QWidget* buildToolRow(QWidget* parent, const QString& toolName);
  void buildAlwaysAllowedCard(QVBoxLayout* body);
  void buildMaintenanceCard(QVBoxLayout* body);
  void buildMem0Card(QVBoxLayout* body);
  void buildCodeExecutionCard(QVBoxLayout* body);
  void buildAboutCard(QVBoxLayout* body);
  QString descriptionOf(const QString& toolName) const;
  void message(const QString& text, int durationMs = 2000);

  bool _loading = true;
  bool _globallyEnabled = false;
  bool _mem0Configured = false;
  bool _codeExecutionEnabled = true;
  QMap<QString, bool> _languagePermissions;
  QMap<QString, std::optional<QString>> _interpreters;
  QStringList _alwaysAllowed;

  std::unique_ptr<SettingsPageFrame> _frame;
  QWidget* _body = nullptr;
  QWidget* _content = nullptr;
};

}  // namespace corvelle::app
