#pragma once

#include "chat_session/chat_message.h"

#include <QAbstractListModel>
#include <QList>

namespace corvelle::app {

// The open chat's messages as a list model, oldest at row 0 so the newest sits at the
// bottom. `sync` compares the session's list with the rows it holds and signals only what
// changed: a streamed reply changes one row, a new message inserts one.
class MessageListModel : public QAbstractListModel {
  Q_OBJECT
 public:
  enum Role {
    MessageIdRole = Qt::UserRole + 1,
    FromUserRole,
    DateHeaderRole,
    GroupedRole,
    KindRole,
  };

  explicit MessageListModel(QObject* parent = nullptr);

  // The author id of the person (the local author).
  void setLocalAuthorId(QString id) { _localAuthor = std::move(id); }
  const QString& localAuthorId() const { return _localAuthor; }

  // Brings the rows in line with `newestFirst` (the session's order).
  void sync(const QList<ChatMessage>& newestFirst);

  const ChatMessage& messageAt(int row) const { return _rows.at(row); }
  int rowOfId(const QString& id) const;
  bool fromUser(int row) const;
  bool dateHeaderAbove(int row) const;
  bool groupedWithPrevious(int row) const;

  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;

 private:
  QList<ChatMessage> _rows;  // oldest first
  // Each row's time in ms since the epoch: read for every row drawn, where converting the
  // local time each time cost more than the rest of the row's context.
  QList<qint64> _times;
  QString _localAuthor;
};

}  // namespace corvelle::app
