#pragma once

#include "wiki/wiki_screen_models.h"

#include <QCoroTask>
#include <QWidget>

#include <functional>

class QLabel;
class QToolButton;
class QVBoxLayout;

namespace corvelle::app {

class WikiSearchBar;

// The wikis the assistant wrote: search across all their pages, order, date filter, open
// one, delete one. Starts loading when it is made.
class ScreenWiki : public QWidget {
  Q_OBJECT
 public:
  explicit ScreenWiki(QWidget* parent = nullptr);
  ~ScreenWiki() override;

  WikiListModel* model() const { return _model; }
  WikiSearchBar* searchBar() const { return _search; }
  QToolButton* refreshButton() const { return _refresh; }
  QWidget* content() const { return _content; }
  QString lastMessage() const { return _lastMessage; }

  QCoro::Task<> openWiki(WikiEntry entry);
  QCoro::Task<> openHit(WikiPageInWiki hit);

 protected:
  void changeEvent(QEvent* event) override;

 private:
  void rebuild();
  void say(const QString& text);

  WikiListModel* _model;
  QLabel* _title;
  QToolButton* _refresh;
  WikiSearchBar* _search;
  QWidget* _content;
  QVBoxLayout* _column;
  QString _lastMessage;
};

// One wiki: its pages as a list (with search, order and filter) or as a link graph, the
// targets linked but not written yet, export, and the deletes of a page or the whole wiki.
class ScreenWikiPages : public QWidget {
  Q_OBJECT
 public:
  ScreenWikiPages(WikiStore store, QString wiki, QWidget* parent = nullptr);
  ~ScreenWikiPages() override;

  WikiPagesModel* model() const { return _model; }
  WikiSearchBar* searchBar() const { return _search; }
  QToolButton* exportButton() const { return _export; }
  QToolButton* graphButton() const { return _graph; }
  QToolButton* moreButton() const { return _more; }
  QWidget* content() const { return _content; }
  QString lastMessage() const { return _lastMessage; }

  // Closes the screen once its wiki was deleted (default: back on its navigator).
  std::function<void()> closeScreen;

  QCoro::Task<> openTitle(QString title);
  QCoro::Task<> deleteWiki();

 protected:
  void changeEvent(QEvent* event) override;

 private:
  void rebuild();
  void say(const QString& text);

  WikiPagesModel* _model;
  QToolButton* _export;
  QToolButton* _graph;
  QToolButton* _more;
  WikiSearchBar* _search;
  QWidget* _content;
  QVBoxLayout* _column;
  QString _lastMessage;
};

// Pushes a page screen whose [[links]] push further page screens; resolves when it closes.
QCoro::Task<> pushWikiPage(QWidget* context, WikiStore store, QString wiki, WikiPage page);

// The wiki list as a screen dialog (or a pushed page on narrow windows).
QCoro::Task<> openWikiScreen(QWidget* context);

}  // namespace corvelle::app
