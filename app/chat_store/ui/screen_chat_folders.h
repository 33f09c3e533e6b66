#pragma once

#include "chat_store/chat_folder_manager.h"

#include <QWidget>

#include <optional>

class QLabel;
class QLineEdit;
class QToolButton;
class QVBoxLayout;

namespace corvelle::app {

// The folder editor of one create or edit: name, icon and colour.
class FolderDialog;

// Creates, edits and deletes chat folders; a chat's folder is chosen in the sidebar.
class ScreenChatFolders : public QWidget {
  Q_OBJECT
 public:
  explicit ScreenChatFolders(QWidget* parent = nullptr);

  void reload();
  // Open the dialogs (also used by tests); `existing` edits that folder.
  FolderDialog* openFolderDialog(const std::optional<ChatFolder>& existing = std::nullopt);
  void confirmDelete(const ChatFolder& folder);
  QString notice() const;

 private:
  void showNotice(const QString& text, bool error = false);
  QWidget* folderCard(const ChatFolder& folder, int chats);

  QVBoxLayout* _list;
  QWidget* _body = nullptr;
  QLabel* _notice;
};

class FolderDialog : public QWidget {
  Q_OBJECT
 public:
  FolderDialog(const std::optional<ChatFolder>& existing, QWidget* parent);
  QString name() const;
  void setName(const QString& name);
  void selectIcon(int index);
  void selectColor(int index);
  // Create or Save: refuses an empty name (errorText() says why) and otherwise stores.
  bool submit();
  QString errorText() const;
  std::optional<ChatFolder> result() const { return _result; }

 Q_SIGNALS:
  void done(bool stored);

 private:
  void restyle();

  std::optional<ChatFolder> _existing;
  std::optional<ChatFolder> _result;
  int _icon = 0;
  int _color = 0;
  QLineEdit* _name;
  QLabel* _error;
  QList<QToolButton*> _icons;
  QList<QToolButton*> _colors;
};

}  // namespace corvelle::app
