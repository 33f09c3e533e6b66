#pragma once

#include "mcp/mcp_manager.h"

#include <QCoroTask>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

class QDialog;
class QLabel;
class QToolButton;
class QVBoxLayout;

namespace corvelle::app {

class SettingsPageFrame;

// The settings page of MCP servers: the configured servers with their states and tools,
// the two preset lists, a custom server, the keys a server needs; connect, disconnect,
// remove. Before a local program runs for the first time (or after its command changed)
// the page shows the exact command and asks.
class MCPServersPage : public QWidget {
  Q_OBJECT
 public:
  // Picks the folder the filesystem server may use; none when the person cancels.
  using FolderPicker = std::function<std::optional<QString>(QWidget* parent)>;

  explicit MCPServersPage(MCPManager* manager = nullptr, QWidget* parent = nullptr);
  ~MCPServersPage() override;

  bool isLoading() const { return _loading; }
  void setFolderPicker(FolderPicker picker) { _folderPicker = std::move(picker); }
  // The last notice the page showed.
  QString lastNotice() const { return _lastNotice; }

  // "GITHUB_PERSONAL_ACCESS_TOKEN" → "Github Personal Access Token".
  static QString keyLabel(const QString& key);
  // The chip text of a status; "Unknown" for none.
  static QString statusText(std::optional<MCPServerStatus> status);
  // What the page shows as a server's description: a preset's own line and the stand-in of a
  // custom server without one in the current language; anything typed as it was typed.
  static QString shownDescription(const MCPServerConfig& config);
  // A category in the current language; "Other" for none.
  static QString categoryText(const std::optional<QString>& category);
  // The stand-in stored for a custom server added without a description.
  static const QString& customDescriptionFallback();
  // The menu entries ("connect", "details", ...) offered for a status.
  static QStringList menuValues(MCPServerStatus status);

  QCoro::Task<> addPreset(MCPServerConfig preset);
  QCoro::Task<> menuAction(QString value, QString serverId);
  QCoro::Task<> showApiKeyDialog(MCPServerConfig config);
  QCoro::Task<> showCustomServerDialog();
  QCoro::Task<> showRemoveDialog(QString serverId);
  // Name and value pairs sent with every request of a remote server; values masked.
  QCoro::Task<> showHeadersDialog(QString serverId);
  void showDetailsDialog(const QString& serverId);

 protected:
  void showEvent(QShowEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  QCoro::Task<> load();
  QCoro::Task<bool> approveCommand(const MCPServerConfig& config);
  QCoro::Task<> connectAndReport(QString serverId, QString name, bool afterKeys);
  // Adds or replaces a server; false, with the person told, when the list could not be saved
  // because the keyring cannot be reached (the server then stays on the page for this run).
  QCoro::Task<bool> storeServer(MCPServerConfig config);
  void rebuild();
  void retextTitle();
  QWidget* buildServerCard(const MCPServerConfig& config, QWidget* parent);
  QWidget* buildPresetCard(const MCPServerConfig& preset, bool needsKeys, QWidget* parent);
  void notify(const QString& text, int durationMs = 4000);

  MCPManager* _manager;
  std::unique_ptr<SettingsPageFrame> _frame;
  QVBoxLayout* _bodyLayout = nullptr;
  QWidget* _content = nullptr;
  bool _loading = true;
  bool _loadStarted = false;
  QMetaObject::Connection _subscription;
  FolderPicker _folderPicker;
  QLabel* _badge = nullptr;
  QToolButton* _addButton = nullptr;
  QString _lastNotice;
};

}  // namespace corvelle::app
