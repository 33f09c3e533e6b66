#pragma once

#include "servers/model_profiles.h"

#include <QWidget>

#include <functional>
#include <optional>

class QAction;
class QLabel;
class QPushButton;
class QScrollArea;

namespace corvelle::app {

// Lists the model profiles; applies, creates, edits, deletes and resets them.
class ScreenModelProfiles : public QWidget {
  Q_OBJECT
 public:
  explicit ScreenModelProfiles(QWidget* parent = nullptr);

  void _loadProfiles();
  void _applyProfile(int index);
  void _deleteProfile(int index);
  void _resetProfiles();
  // The dialog; `index` names the profile to edit, none creates one.
  void _showCreateProfileDialog(std::optional<int> index);

  // Dialog hooks; tests replace them.
  std::function<bool(QWidget*)> confirmReset;

  const QList<ModelProfile>& profiles() const { return _profiles; }
  const std::optional<QString>& activeName() const { return _activeName; }
  const QString& lastMessage() const { return _lastMessage; }

 protected:
  void changeEvent(QEvent* event) override;

 private:
  void retranslate();
  void rebuild();
  void showMessage(const QString& text, int durationMs = 2000);
  QWidget* profileCard(int index);

  QList<ModelProfile> _profiles;
  std::optional<QString> _activeName;
  QString _lastMessage;
  QScrollArea* _scroll = nullptr;
  QLabel* _title = nullptr;
  QPushButton* _add = nullptr;
  QAction* _resetAction = nullptr;
};

}  // namespace corvelle::app
