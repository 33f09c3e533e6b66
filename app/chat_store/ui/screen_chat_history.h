#pragma once

#include "chat_store/chat_history.h"

#include <QAbstractListModel>
#include <QWidget>

class QLineEdit;
class QListView;

namespace corvelle::app {

// The rows of the history list; filled from the store's summaries, never from the entries.
class ChatHistoryModel : public QAbstractListModel {
  Q_OBJECT
 public:
  enum Role { UuidRole = Qt::UserRole + 1, PinnedRole };
  using QAbstractListModel::QAbstractListModel;
  void reload(const QString& filter);
  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;

 private:
  QList<ChatHistoryRow> _rows;
};

// Every chat that is not archived, most recently saved first, with a title filter and a pin
// switch per row. Choosing a row emits chatChosen with its uuid; the owner then closes the
// screen and opens the chat.
class ScreenChatHistory : public QWidget {
  Q_OBJECT
 public:
  explicit ScreenChatHistory(QWidget* parent = nullptr);

  void reload();
  QListView* list() const { return _list; }
  ChatHistoryModel* model() const { return _model; }
  // The pin switch's area in a row of the list, in the list's viewport coordinates.
  QRect pinButtonRect(const QModelIndex& index) const;

 Q_SIGNALS:
  void chatChosen(const QString& uuid);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  QLineEdit* _filter;
  QListView* _list;
  ChatHistoryModel* _model;
};

}  // namespace corvelle::app
