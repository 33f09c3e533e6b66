#pragma once

#include "chat_store/chat_searcher.h"

#include <QAbstractListModel>
#include <QCoroTask>
#include <QWidget>

#include <functional>

class QLabel;
class QLineEdit;
class QListView;
class QStackedWidget;

namespace corvelle::app {

class ChatSearchModel : public QAbstractListModel {
  Q_OBJECT
 public:
  enum Role { ResultRole = Qt::UserRole + 1 };
  using QAbstractListModel::QAbstractListModel;
  void setResults(const QList<ChatSearchResult>& results, const QString& query);
  const QList<ChatSearchResult>& results() const { return _results; }
  QString query() const { return _query; }
  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;

 private:
  QList<ChatSearchResult> _results;
  QString _query;
};

// Searches titles and messages of all chats that are not archived as the person types.
// A search runs off the UI thread; when a newer query overtook it, its hits are dropped.
// Choosing a hit calls the callback with the hit's chat uuid and emits closeRequested.
class ChatSearchSheet : public QWidget {
  Q_OBJECT
 public:
  explicit ChatSearchSheet(std::function<void(const QString&)> onChatSelected, QWidget* parent = nullptr);

  bool searching() const { return _searching; }
  // Searches whose hits came back, shown or dropped.
  int searchesEnded() const { return _searchesEnded; }
  ChatSearchModel* model() const { return _model; }
  QListView* list() const { return _list; }
  void chooseRow(int row);

  // The text split into plain and highlighted spans: every occurrence of the query, ignoring case.
  static QList<QPair<QString, bool>> highlightSpans(const QString& text, const QString& query);

 Q_SIGNALS:
  void closeRequested();

 private:
  QCoro::Task<> onQueryChanged();
  void showBody();

  std::function<void(const QString&)> _onChatSelected;
  QString _lastQuery;
  bool _searching = false;
  int _searchesEnded = 0;
  QLineEdit* _field;
  QStackedWidget* _body;
  QLabel* _emptyText;
  QLabel* _noResultsText;
  QListView* _list;
  ChatSearchModel* _model;
};

}  // namespace corvelle::app
