/*
 * Builds the widgets the wiki screens share: the search bar, the list row, the painted icons and
 * two small text helpers. The search bar only reports: typing and menu choices leave as signals,
 * and the chips show an order or filter only when setState is called. A row turns mouse, keyboard
 * and timer events into its three signals, with _pressTimer and _longPressed deciding whether a
 * press was a click or a long press. The icons are drawn in code in the colour the caller passes.
 */
#include "wiki/ui/wiki_search_bar.h"

#include "l10n/localization.h"
#include "wiki/wiki_screen_models.h"

#include <QAction>
#include <QContextMenuEvent>
#include <QCursor>
#include <QEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPixmap>
#include <QStyle>
#include <QTimerEvent>
#include <QToolButton>
#include <QVBoxLayout>

#include <utility>

namespace corvelle::app {

namespace {

QToolButton* chip(const QString& name, WikiIcon icon, QWidget* parent) {
  auto* button = new QToolButton(parent);
  button->setObjectName(name);
  button->setIcon(wikiIcon(icon, parent->palette().color(QPalette::Text), 16));
  button->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  // The menu opens on the press itself, so the chip has no click action of its own.
  button->setPopupMode(QToolButton::InstantPopup);
  // Qt would otherwise draw its own menu arrow in the button.
  button->setStyleSheet(
      QStringLiteral("QToolButton{border:1px solid palette(mid);border-radius:8px;padding:4px 10px;}"
                     "QToolButton::menu-indicator{image:none;width:0;}"));
  return button;
}

}  // namespace

// The chips have icons but no text until setState is first called, so whoever makes the bar calls
// it once with the starting order and filter.
WikiSearchBar::WikiSearchBar(const QString& hint, QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("wikiSearchBar"));
  const auto& l = AppLocalizations::current();
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(16, 8, 16, 0);
  _field = new QLineEdit(this);
  _field->setObjectName(QStringLiteral("wikiSearchField"));
  _field->setPlaceholderText(hint);
  _field->addAction(wikiIcon(WikiIcon::search, palette().color(QPalette::PlaceholderText), 16),
                    QLineEdit::LeadingPosition);
  _clear = _field->addAction(style()->standardIcon(QStyle::SP_LineEditClearButton), QLineEdit::TrailingPosition);
  _clear->setObjectName(QStringLiteral("wikiSearchClear"));
  _clear->setToolTip(l.commonClear());
  // The field starts empty; from then on the textChanged handler shows or hides the button.
  _clear->setVisible(false);
  // Clearing the field raises textChanged like typing does, so listeners get the empty text
  // without a separate signal.
  connect(_clear, &QAction::triggered, _field, &QLineEdit::clear);
  connect(_field, &QLineEdit::textChanged, this, [this](const QString& text) {
    _clear->setVisible(!text.isEmpty());
    Q_EMIT textChanged(text);
  });
  column->addWidget(_field);

  auto* chips = new QHBoxLayout();
  chips->setSpacing(8);
  _sort = chip(QStringLiteral("wikiSortButton"), WikiIcon::sort, this);
  // setMenu does not take ownership, so the button is made the menu's parent and deletes it.
  auto* sortMenu = new QMenu(_sort);
  for (auto order : {WikiSortOrder::recentlyUpdated, WikiSortOrder::oldestFirst, WikiSortOrder::nameAsc}) {
    QAction* a = sortMenu->addAction(wikiSortOrderLabel(order), this, [this, order] { Q_EMIT orderChosen(order); });
    // Qt flips a checkable entry itself when it is clicked, and the entries are in no exclusive
    // group; setState is what brings the ticks back to exactly one.
    a->setCheckable(true);
    // The enum value is stored with the entry so that setState and changeEvent can tell which
    // choice it stands for, whatever its text.
    a->setData(int(order));
  }
  _sort->setMenu(sortMenu);
  _filter = chip(QStringLiteral("wikiFilterButton"), WikiIcon::clock, this);
  auto* filterMenu = new QMenu(_filter);
  for (auto filter :
       {WikiDateFilter::anyTime, WikiDateFilter::today, WikiDateFilter::last7Days, WikiDateFilter::last30Days}) {
    QAction* a =
        filterMenu->addAction(wikiDateFilterLabel(filter), this, [this, filter] { Q_EMIT filterChosen(filter); });
    a->setCheckable(true);
    a->setData(int(filter));
  }
  _filter->setMenu(filterMenu);
  chips->addWidget(_sort);
  chips->addWidget(_filter);
  chips->addStretch(1);
  column->addLayout(chips);
}

// Raises none of the bar's signals: setChecked does not trigger an action, so an owner may call
// this while handling orderChosen or filterChosen without starting a loop.
void WikiSearchBar::setState(WikiSortOrder order, WikiDateFilter filter) {
  _sort->setText(wikiSortOrderLabel(order));
  _filter->setText(wikiDateFilterLabel(filter));
  for (QAction* a : _sort->menu()->actions()) a->setChecked(a->data().toInt() == int(order));
  for (QAction* a : _filter->menu()->actions()) a->setChecked(a->data().toInt() == int(filter));
}

void WikiSearchBar::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() != QEvent::LanguageChange) return;
  _clear->setToolTip(AppLocalizations::current().commonClear());
  // Each label is made again from the stored enum value. The text on the chips themselves is
  // renewed by setState, not here.
  for (QAction* a : _sort->menu()->actions()) a->setText(wikiSortOrderLabel(WikiSortOrder(a->data().toInt())));
  for (QAction* a : _filter->menu()->actions()) a->setText(wikiDateFilterLabel(WikiDateFilter(a->data().toInt())));
}

WikiRow::WikiRow(const QIcon& icon, const QString& title, const QString& subtitle, bool chevron, QWidget* parent)
    : QFrame(parent) {
  setObjectName(QStringLiteral("wikiRow"));
  // Focus by Tab and by click is what lets the row receive Enter, Space and Delete.
  setFocusPolicy(Qt::StrongFocus);
  setCursor(Qt::PointingHandCursor);
  // Makes Qt repaint the row when the pointer enters or leaves, which the :hover rule relies on.
  setAttribute(Qt::WA_Hover);
  // Selecting by object name keeps the background off the labels inside the row.
  setStyleSheet(
      QStringLiteral("#wikiRow{border-radius:8px;}#wikiRow:hover,#wikiRow:focus{background:palette(midlight);}"));
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(16, 8, 16, 8);
  auto* lead = new QLabel(this);
  lead->setPixmap(icon.pixmap(22, 22));
  row->addWidget(lead);
  auto* texts = new QVBoxLayout();
  texts->setSpacing(2);
  _title = new QLabel(title, this);
  _title->setTextFormat(Qt::PlainText);
  _title->setObjectName(QStringLiteral("wikiRowTitle"));
  _title->setTextFormat(Qt::PlainText);
  _title->setStyleSheet(QStringLiteral("font-weight:600;"));
  texts->addWidget(_title);
  _subtitle = new QLabel(subtitle, this);
  _subtitle->setTextFormat(Qt::PlainText);
  _subtitle->setObjectName(QStringLiteral("wikiRowSubtitle"));
  _subtitle->setTextFormat(Qt::PlainText);
  _subtitle->setStyleSheet(wikiMutedCss(this));
  // A hidden label takes no space, so a row without a subtitle is just its title.
  _subtitle->setVisible(!subtitle.isEmpty());
  texts->addWidget(_subtitle);
  row->addLayout(texts, 1);
  if (chevron) {
    auto* end = new QLabel(this);
    // The layout moves the chevron to the other side in right-to-left languages but does not
    // mirror its picture, so the opposite icon is chosen.
    const bool rtl = layoutDirection() == Qt::RightToLeft;
    end->setPixmap(
        wikiIcon(rtl ? WikiIcon::chevronLeft : WikiIcon::chevronRight, palette().color(QPalette::PlaceholderText), 18)
            .pixmap(18, 18));
    row->addWidget(end);
  }
  // The frame has no text of its own that a screen reader could announce.
  setAccessibleName(title);
}

// Starts the wait for a long press. Only the left button counts; a right-click reaches
// contextMenuEvent instead.
void WikiRow::mousePressEvent(QMouseEvent* event) {
  QFrame::mousePressEvent(event);
  if (event->button() != Qt::LeftButton) return;
  _longPressed = false;
  // A timer still running from an earlier press is stopped first, since only one id is kept; 0
  // means no timer is running.
  if (_pressTimer) killTimer(_pressTimer);
  _pressTimer = startTimer(500);
}

void WikiRow::mouseReleaseEvent(QMouseEvent* event) {
  QFrame::mouseReleaseEvent(event);
  if (_pressTimer) killTimer(_pressTimer);
  _pressTimer = 0;
  // Activates only if the long press has not fired and the pointer is still over the row, so
  // sliding off before letting go cancels the click.
  if (event->button() == Qt::LeftButton && !_longPressed && rect().contains(event->position().toPoint()))
    Q_EMIT activated();
}

void WikiRow::timerEvent(QTimerEvent* event) {
  if (event->timerId() != _pressTimer) return QFrame::timerEvent(event);
  // Qt timers repeat, so without this the menu would be asked for again every 500 ms while the
  // button is held.
  killTimer(_pressTimer);
  _pressTimer = 0;
  // Set before the signal, because a menu opened by a listener can run its own event loop and the
  // release may arrive before the signal returns.
  _longPressed = true;
  // A timer event carries no position, so the pointer's present one is used.
  Q_EMIT menuRequested(QCursor::pos());
}

void WikiRow::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter || event->key() == Qt::Key_Space) {
    Q_EMIT activated();
    return;
  }
  // Delete on the number pad arrives with the keypad modifier, which is dropped here so that it
  // works too. Shift+Delete or Ctrl+Delete still goes to the base class.
  const auto modifiers = event->modifiers() & ~Qt::KeypadModifier;
  if (event->key() == Qt::Key_Delete && modifiers == Qt::NoModifier) {
    Q_EMIT deleteRequested();
    return;
  }
  QFrame::keyPressEvent(event);
}

void WikiRow::contextMenuEvent(QContextMenuEvent* event) {
  // Accepting the event keeps it from going on to the parent widget.
  event->accept();
  Q_EMIT menuRequested(event->globalPos());
}

QIcon wikiIcon(WikiIcon icon, const QColor& color, int size) {
  // Twice the pixels at a device pixel ratio of 2: size 20 gives a 40 by 40 pixmap that still
  // measures 20 by 20 when drawn, and stays sharp on dense displays.
  QPixmap pixmap(size * 2, size * 2);
  pixmap.setDevicePixelRatio(2);
  pixmap.fill(Qt::transparent);
  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing);
  // The shapes below are laid out on a 20 by 20 grid. For size 16 the scale is 0.8, which also
  // thins the 1.6 pen to 1.28.
  const double s = size / 20.0;
  p.scale(s, s);
  // The round cap matters for drawPoint: it makes the list's bullets and the dot of the question
  // mark round.
  QPen pen(color, 1.6, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
  p.setPen(pen);
  p.setBrush(Qt::NoBrush);
  switch (icon) {
    case WikiIcon::book:
      p.drawRoundedRect(QRectF(4, 3, 12, 14), 1.5, 1.5);
      p.drawLine(QPointF(7, 3), QPointF(7, 17));
      break;
    case WikiIcon::article:
      p.drawRoundedRect(QRectF(4.5, 2.5, 11, 15), 1.5, 1.5);
      for (double y : {7.0, 10.0, 13.0}) p.drawLine(QPointF(7.5, y), QPointF(12.5, y));
      break;
    case WikiIcon::graph:
      p.drawLine(QPointF(5, 14), QPointF(10, 5));
      p.drawLine(QPointF(10, 5), QPointF(15, 14));
      p.drawLine(QPointF(5, 14), QPointF(15, 14));
      // The brush is set after the lines, so the filled nodes cover where they meet.
      p.setBrush(color);
      for (QPointF c : {QPointF(5, 14), QPointF(10, 5), QPointF(15, 14)}) p.drawEllipse(c, 2.4, 2.4);
      break;
    case WikiIcon::list:
      for (double y : {5.0, 10.0, 15.0}) {
        p.drawLine(QPointF(8, y), QPointF(16, y));
        p.drawPoint(QPointF(4.5, y));
      }
      break;
    case WikiIcon::share:
      p.drawPolyline(
          QPolygonF({QPointF(6, 9), QPointF(4, 9), QPointF(4, 17), QPointF(16, 17), QPointF(16, 9), QPointF(14, 9)}));
      p.drawLine(QPointF(10, 3), QPointF(10, 12));
      p.drawPolyline(QPolygonF({QPointF(7, 6), QPointF(10, 3), QPointF(13, 6)}));
      break;
    case WikiIcon::refresh:
      // Qt counts arcs in sixteenths of a degree, anticlockwise from three o'clock. This one runs
      // from 60 to 360 degrees and leaves the upper right open for the arrowhead.
      p.drawArc(QRectF(4, 4, 12, 12), 60 * 16, 300 * 16);
      p.drawPolyline(QPolygonF({QPointF(11, 2.5), QPointF(13.5, 5), QPointF(10.5, 6.5)}));
      break;
    case WikiIcon::help:
      p.drawEllipse(QRectF(3, 3, 14, 14));
      // The upper half of the ellipse; it ends on the right at about (12.5, 8.25), where the next
      // line takes over.
      p.drawArc(QRectF(7.5, 6, 5, 4.5), 0, 180 * 16);
      p.drawLine(QPointF(12.5, 8.2), QPointF(10, 11.5));
      p.drawPoint(QPointF(10, 14.3));
      break;
    case WikiIcon::more:
      p.setBrush(color);
      for (double y : {5.0, 10.0, 15.0}) p.drawEllipse(QPointF(10, y), 1.3, 1.3);
      break;
    case WikiIcon::search:
      p.drawEllipse(QRectF(3.5, 3.5, 9, 9));
      p.drawLine(QPointF(11.5, 11.5), QPointF(16.5, 16.5));
      break;
    case WikiIcon::sort:
      // Pairs of height and width: the bars share the left edge at 4 and end at 16, 12 and 8.
      for (auto [y, w] : {std::pair{6.0, 12.0}, std::pair{10.0, 8.0}, std::pair{14.0, 4.0}})
        p.drawLine(QPointF(4, y), QPointF(4 + w, y));
      break;
    case WikiIcon::chevronRight:
      p.drawPolyline(QPolygonF({QPointF(8, 5), QPointF(13, 10), QPointF(8, 15)}));
      break;
    case WikiIcon::chevronLeft:
      // The right chevron mirrored on the grid, each x replaced by 20 - x; change both together.
      p.drawPolyline(QPolygonF({QPointF(12, 5), QPointF(7, 10), QPointF(12, 15)}));
      break;
    case WikiIcon::clock:
      p.drawEllipse(QRectF(3, 3, 14, 14));
      p.drawPolyline(QPolygonF({QPointF(10, 6), QPointF(10, 10), QPointF(13, 12)}));
      break;
  }
  // Painting has to end before the icon takes the pixmap.
  p.end();
  return QIcon(pixmap);
}

QString wikiMutedCss(const QWidget* widget) {
  const QColor c = widget->palette().color(QPalette::PlaceholderText);
  // The alpha is written out because the placeholder colour may be translucent, and a plain
  // #rrggbb name would lose that. The colour is read at the time of the call, so a new palette
  // needs a new string.
  return QStringLiteral("color:rgba(%1,%2,%3,%4);").arg(c.red()).arg(c.green()).arg(c.blue()).arg(c.alpha());
}

QLabel* wikiMessage(const QString& text, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  label->setObjectName(QStringLiteral("wikiMessage"));
  label->setProperty("textStyle", QStringLiteral("titleMedium"));
  // Markup characters in the message are shown as they are instead of being read as rich text.
  label->setTextFormat(Qt::PlainText);
  label->setWordWrap(true);
  label->setAlignment(Qt::AlignCenter);
  label->setContentsMargins(32, 32, 32, 32);
  return label;
}

}  // namespace corvelle::app
