#pragma once

#include "wiki/wiki_store.h"

#include <QWidget>

#include <functional>

class QLabel;
class QToolButton;
class QUrl;

namespace corvelle::app {

class MarkdownBody;

// One wiki page as formatted Markdown: its [[links]] lead to other pages of the same wiki and
// no other link acts; the share button opens the page's share sheet.
class ScreenWikiPage : public QWidget {
  Q_OBJECT
 public:
  ScreenWikiPage(WikiStore store, QString wiki, WikiPage page, QWidget* parent = nullptr);

  // "[[ target ]]" → "[target](wiki:<percent-encoded target>)". The target is the URL's path:
  // as a host ("wiki://…") a title with blanks or slashes would not even parse.
  static QString linkify(const QString& markdown);

  // Where a followed link's page goes (the host pushes a new page screen); `notice` sees the
  // message shown for a page not written yet.
  std::function<void(const WikiPage&)> openPage;
  std::function<void(const QString&)> notice;

  void followLink(const QUrl& url);
  QLabel* titleLabel() const { return _title; }
  QToolButton* shareButton() const { return _share; }
  MarkdownBody* body() const { return _body; }

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  WikiStore _store;
  QString _wiki;
  WikiPage _page;
  QLabel* _title;
  QToolButton* _share;
  MarkdownBody* _body;
  QWidget* _column;
};

}  // namespace corvelle::app
