#pragma once

#include "wiki/wiki_query.h"

#include <QColor>
#include <QFrame>
#include <QIcon>
#include <QWidget>

class QAction;
class QLabel;
class QLineEdit;
class QToolButton;

namespace corvelle::app {

// The search field of the wiki screens with the order and date-filter chips under it.
// Typing changes the search text only; a chosen menu entry goes to its signal.
class WikiSearchBar : public QWidget {
  Q_OBJECT
 public:
  WikiSearchBar(const QString& hint, QWidget* parent = nullptr);

  QLineEdit* field() const { return _field; }
  QToolButton* sortButton() const { return _sort; }
  QToolButton* filterButton() const { return _filter; }
  QAction* clearAction() const { return _clear; }
  // Shows the current order and filter on the chips.
  void setState(WikiSortOrder order, WikiDateFilter filter);

 Q_SIGNALS:
  void textChanged(const QString& text);
  void orderChosen(WikiSortOrder order);
  void filterChosen(WikiDateFilter filter);

 protected:
  void changeEvent(QEvent* event) override;

 private:
  QLineEdit* _field;
  QAction* _clear;
  QToolButton* _sort;
  QToolButton* _filter;
};

// One row of a wiki list: icon, title, subtitle and an optional chevron. A click or
// Enter activates it; a right-click, the menu key or a long press asks for its menu; the
// Delete key asks for its delete.
class WikiRow : public QFrame {
  Q_OBJECT
 public:
  WikiRow(const QIcon& icon, const QString& title, const QString& subtitle, bool chevron, QWidget* parent = nullptr);
  QLabel* titleLabel() const { return _title; }
  QLabel* subtitleLabel() const { return _subtitle; }

 Q_SIGNALS:
  void activated();
  void menuRequested(const QPoint& globalPos);
  void deleteRequested();

 protected:
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void contextMenuEvent(QContextMenuEvent* event) override;
  void timerEvent(QTimerEvent* event) override;

 private:
  QLabel* _title;
  QLabel* _subtitle;
  int _pressTimer = 0;
  bool _longPressed = false;
};

// The wiki screens' small line icons, drawn in `color`.
enum class WikiIcon {
  book,
  article,
  graph,
  list,
  share,
  refresh,
  help,
  more,
  search,
  sort,
  clock,
  chevronRight,
  chevronLeft
};
QIcon wikiIcon(WikiIcon icon, const QColor& color, int size = 20);

// A style sheet line for secondary text in the theme's muted colour.
QString wikiMutedCss(const QWidget* widget);

// A centred message in the medium title style with a 32-point margin.
QLabel* wikiMessage(const QString& text, QWidget* parent);

}  // namespace corvelle::app
