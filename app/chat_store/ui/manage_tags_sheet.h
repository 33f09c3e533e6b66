#pragma once

#include <QStringList>
#include <QWidget>

#include <functional>

class QLineEdit;
class QVBoxLayout;

namespace corvelle::app {

// Adds and removes the tags of one chat: the chat's tags, a custom tag field, the built-in
// categories and the most used other tags. Its list of the chat's tags is taken when it
// opens and follows only its own changes. `onTagsChanged` runs after every change.
class ManageTagsSheet : public QWidget {
  Q_OBJECT
 public:
  ManageTagsSheet(QString chatUuid, std::function<void()> onTagsChanged, QWidget* parent = nullptr);

  const QStringList& currentTags() const { return _currentTags; }
  void addCustomTag();

 Q_SIGNALS:
  void closeRequested();

 private:
  void addTag(const QString& tag);
  void removeTag(const QString& tag);
  void rebuild();

  QString _chatUuid;
  std::function<void()> _onTagsChanged;
  QStringList _currentTags;
  QLineEdit* _field;
  QWidget* _current = nullptr;
  QWidget* _sections = nullptr;
  QVBoxLayout* _layout;
};

}  // namespace corvelle::app
