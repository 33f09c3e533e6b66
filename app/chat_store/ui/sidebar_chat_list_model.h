#pragma once

#include "chat_store/sidebar_chat_list.h"

#include <QAbstractListModel>
#include <QHash>
#include <QStringList>
#include <QStyledItemDelegate>

namespace corvelle::app {

// The sidebar's chat list as a model: group headers, chats and the show-all row. refresh()
// builds the list again from the store; when the rows are the same chats in the same order
// only the rows whose entries changed are reported, else the model is reset. A row reads its
// entry (for the preview and the open-thread dot) only when a view asks for it, once until
// the entry changes; folders and tags are read again after each refresh.
class SidebarChatListModel : public QAbstractListModel {
  Q_OBJECT
 public:
  enum Role {
    KindRole = Qt::UserRole + 1,  // SidebarListItem::Kind as int
    UuidRole,
    TitleRole,
    PreviewRole,
    PinnedRole,
    BranchRole,
    FolderIconRole,
    TagsRole,
    OpenThreadRole,
  };

  using QAbstractListModel::QAbstractListModel;

  void refresh(const SidebarChatFilter& filter, const QDateTime& now = QDateTime::currentDateTime());
  const QList<SidebarListItem>& items() const { return _items; }
  // How many entries were read for previews since the model was made; tests and benchmarks.
  int entryReads() const { return _entryReads; }

  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;

  // Whether a chat with a bound character has an open thread; the character store joins
  // here when it is part of the build.
  using CharacterLookup = std::function<bool(const QString& uuid)>;
  static void setCharacterLookup(CharacterLookup lookup);

 private:
  struct EntryData {
    quint64 revision = 0;
    QString preview;
    bool lastFromAssistant = false;
  };
  struct SideData {
    bool loaded = false;
    bool branch = false;
    QString folderIcon;
    QStringList tags;
  };
  const EntryData& entryData(const SidebarListItem& item) const;
  const SideData& sideData(const QString& uuid) const;

  SidebarChatList _builder;
  QList<SidebarListItem> _items;
  bool _built = false;
  quint64 _builtRevision = 0;
  SidebarChatFilter _builtFilter;
  QDate _builtDay;
  mutable QHash<qint64, EntryData> _entries;
  mutable QHash<QString, SideData> _side;
  mutable int _entryReads = 0;
};

// Draws the rows: headers, chats in the wide form (title over preview, tinted when open) or
// the narrow form (icon, title, pin, branch, folder, tag dots), and the show-all row. The
// options button shows on the hovered row while `optionsButton` is on.
class SidebarChatRowDelegate : public QStyledItemDelegate {
  Q_OBJECT
 public:
  using QStyledItemDelegate::QStyledItemDelegate;
  bool wide = true;
  bool optionsButton = true;
  QString currentUuid;
  QString hoveredUuid;

  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
  // The options button of a row, in the row's coordinates.
  static QRect optionsRect(const QRect& row);
  // The colour of a tag's dot: its category colour, else `fallback`.
  static QColor tagColor(const QString& tag, const QColor& fallback);
};

}  // namespace corvelle::app
