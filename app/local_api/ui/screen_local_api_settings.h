#pragma once

#include "local_api/local_api_server.h"

#include <QCoroTask>
#include <QWidget>

#include <memory>
#include <optional>

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QScrollArea;
class QStackedWidget;
class QVBoxLayout;

namespace corvelle::app {

class SettingsPageFrame;

// The page that switches the local HTTP API on and off, sets its port and LAN access,
// makes or removes its key, and shows how to connect. It follows the server's state live
// and restarts a running server after each change that affects it. The key is only ever
// shown masked; copy actions put the full key on the clipboard.
class ScreenLocalApiSettings : public QWidget {
  Q_OBJECT
 public:
  // The code samples, in the order the page shows them.
  static constexpr int kCodeSectionCount = 5;

  explicit ScreenLocalApiSettings(QWidget* parent = nullptr);
  ~ScreenLocalApiSettings() override;

  bool isLoading() const { return _loading; }

  // The text of a code sample for a base URL and key; `masked` shows the key as "sk-...1234".
  static QString codeSectionTitle(int index);
  static QString codeSectionText(int index, const QString& url, const QString& key, bool masked);

  QCoro::Task<> _load();
  QCoro::Task<> _setEnabled(bool on);
  QCoro::Task<> _setLanAccess(bool on);
  QCoro::Task<> _applyPort();
  QCoro::Task<> _generateKey();
  QCoro::Task<> _removeKey();
  // `copied` is the whole notice shown once the text is on the clipboard.
  // Copies `text` and says `copied` over the button that did it.
  void _copyToClipboard(const QString& text, const QString& copied, QWidget* button);

 private:
  void buildPage(QWidget* body);
  void rebuild();
  void rebuildStatus();
  void rebuildConnection();
  QCoro::Task<> restartIfEnabled();
  QString connectionUrl() const;
  void showMessage(const QString& text);

  bool _enabled = false;
  int _port = LocalApiServer::kDefaultPort;
  // What "local_api_port" held when it was no number (the page says so).
  std::optional<QString> _storedPortInvalid;
  bool _lanAccess = false;
  QString _apiKey;
  bool _loading = true;

  std::unique_ptr<SettingsPageFrame> _frame;
  QLineEdit* _portField = nullptr;
  QCheckBox* _enableSwitch = nullptr;
  QCheckBox* _lanSwitch = nullptr;
  QWidget* _statusCard = nullptr;
  QLabel* _statusDot = nullptr;
  QLabel* _statusLabel = nullptr;
  QLabel* _statusUrl = nullptr;
  QPushButton* _statusCopy = nullptr;
  QLabel* _statusError = nullptr;
  QWidget* _lanWarning = nullptr;
  QLabel* _keyHint = nullptr;
  QWidget* _keyRow = nullptr;
  QWidget* _noKeyRow = nullptr;
  QLabel* _maskedKey = nullptr;
  QLabel* _connectUrl = nullptr;
  QList<QLabel*> _codeTexts;
};

}  // namespace corvelle::app
