#pragma once

#include "servers/ollama_profiles.h"

#include <QCoroTask>
#include <QWidget>

#include <functional>
#include <optional>

class QButtonGroup;
class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QStackedWidget;
class QVBoxLayout;

namespace corvelle::app {

// Lists the saved server profiles; activates, edits, adds and deletes them. Deleting the
// active profile moves the session to the profile that becomes active.
class OllamaServerProfilesScreen : public QWidget {
  Q_OBJECT
 public:
  explicit OllamaServerProfilesScreen(QWidget* parent = nullptr);

  void _loadProfiles();
  void _setActiveProfile(const OllamaProfile& profile);
  QCoro::Task<> _editProfile(OllamaProfile profile);
  QCoro::Task<> _addProfile();
  void _deleteProfile(OllamaProfile profile);

  // Asks before a deletion; tests replace it.
  std::function<bool(QWidget* parent, const OllamaProfile& profile)> confirmDelete;
  const QString& lastMessage() const { return _lastMessage; }
  const QList<OllamaProfile>& profiles() const { return _profiles; }
  const std::optional<QString>& activeId() const { return _activeId; }

 protected:
  void changeEvent(QEvent* event) override;

 private:
  void retranslate();
  void rebuild();
  void showMessage(const QString& text, int durationMs = 4000);
  QWidget* profileCard(const OllamaProfile& profile);

  QList<OllamaProfile> _profiles;
  bool _loading = true;
  std::optional<QString> _activeId;
  QString _lastMessage;
  QStackedWidget* _stack = nullptr;
  QWidget* _list = nullptr;
  QVBoxLayout* _listLayout = nullptr;
  QPushButton* _floatingAdd = nullptr;
  QLabel* _title = nullptr;
  QPushButton* _add = nullptr;
  QLabel* _loadingLabel = nullptr;
  QLabel* _emptyTitle = nullptr;
  QLabel* _emptyHint = nullptr;
  QPushButton* _emptyAdd = nullptr;
};

// Creates or edits one profile and saves it only after a connection test.
class ProfileEditorScreen : public QWidget {
  Q_OBJECT
 public:
  static const QList<std::optional<int>>& maxTokenChoices();

  explicit ProfileEditorScreen(std::optional<OllamaProfile> profile = std::nullopt, QWidget* parent = nullptr);

  // Saves after the test; emits saved() and closes with true on success.
  QCoro::Task<> _validateAndSave();

  QLineEdit* nameField() const { return _name; }
  QLineEdit* hostField() const { return _host; }
  QLineEdit* credentialField() const { return _credential; }
  void setBackend(OnlineBackendType type);
  void setMaxTokens(std::optional<int> value);
  void setVision(bool on);
  std::optional<QString> errorMessage() const { return _error; }
  bool saving() const { return _saving; }

 Q_SIGNALS:
  void saved();

 private:
  void refresh();
  QWidget* _buildMaxTokensRow();
  void setError(std::optional<QString> error);
  QCoro::Task<bool> ollamaReachable(QString host, HeaderMap headers);

  std::optional<OllamaProfile> _profile;
  OnlineBackendType _backend = OnlineBackendType::ollama;
  bool _vision = false;
  std::optional<int> _maxTokens;
  bool _saving = false;
  std::optional<QString> _error;

  QLabel* _errorBanner = nullptr;
  QPushButton* _ollamaButton = nullptr;
  QPushButton* _compatButton = nullptr;
  QLineEdit* _name = nullptr;
  QLineEdit* _host = nullptr;
  QLabel* _hostHelp = nullptr;
  QLineEdit* _credential = nullptr;
  QCheckBox* _visionSwitch = nullptr;
  QWidget* _visionBox = nullptr;
  QList<QPushButton*> _tokenChips;
  QLabel* _tokensHelp = nullptr;
  QPushButton* _cloudKeyLink = nullptr;
  QPushButton* _saveTop = nullptr;
  QPushButton* _saveBottom = nullptr;
};

}  // namespace corvelle::app
