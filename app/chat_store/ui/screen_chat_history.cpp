/*
 * Shows a list of chats narrowed by a title filter and turns a left click into either a pin switch
 * or a chosen-chat signal. Text typed in the filter reaches the model, which replaces its rows
 * inside a reset, and the delegate then paints each row from the model's roles. The delegate's
 * drawing, its tooltip and the screen's click handling take the pin area from the same method, so
 * what is drawn and what reacts stay in step. The constructor must create the filter and the model
 * before its first reload, which reads both.
 */
#include "chat_store/ui/screen_chat_history.h"

#include "chat_store/stored_chats.h"
#include "chat_store/ui/chat_store_icons.h"
#include "chat_store/ui/chat_store_texts.h"
#include "telemetry/crash_breadcrumbs.h"

#include <QAction>
#include <QHelpEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QStyledItemDelegate>
#include <QToolTip>
#include <QVBoxLayout>

namespace corvelle::app {

namespace {

// A 44 px row leaves 2 px above and below a 40 px icon box; paint() places the leading icon by
// that margin and pinButtonRect() centres to it, so change the two sizes together.
constexpr int kRowHeight = 44;
constexpr int kIconBox = 40;

// The insets are shares of the box: a 40 px box gives a bubble 17.6 px wide and 13.6 px high.
void drawChatIcon(QPainter* p, const QRectF& box, const QColor& color) {
  const QRectF bubble = box.adjusted(box.width() * 0.28, box.height() * 0.3, -box.width() * 0.28, -box.height() * 0.36);
  QPainterPath path;
  path.addRoundedRect(bubble, 3, 3);
  // The tail begins 1 px inside the bubble so that the shapes overlap and simplified() can merge
  // them; without that the pen would trace both outlines where they cross.
  QPolygonF tail;
  tail << QPointF(bubble.left() + 4, bubble.bottom() - 1) << QPointF(bubble.left() + 3, bubble.bottom() + 5)
       << QPointF(bubble.left() + 10, bubble.bottom() - 1);
  path.addPolygon(tail);
  p->setPen(QPen(color, 1.6));
  p->setBrush(Qt::NoBrush);
  p->drawPath(path.simplified());
}

// In a 40 px box the head has a radius of 5.6 px and its lowest point is 1.12 px below the centre,
// exactly where the stem starts.
void drawPinIcon(QPainter* p, const QRectF& box, const QColor& color, bool filled) {
  const QPointF c = box.center();
  const qreal r = box.width() * 0.14;
  p->setPen(QPen(color, 1.6));
  p->setBrush(filled ? QBrush(color) : QBrush(Qt::NoBrush));
  p->drawEllipse(QPointF(c.x(), c.y() - r * 0.8), r, r);
  p->drawLine(QPointF(c.x(), c.y() + r * 0.2), QPointF(c.x(), c.y() + r * 2.6));
}

class HistoryDelegate : public QStyledItemDelegate {
 public:
  explicit HistoryDelegate(ScreenChatHistory* screen) : QStyledItemDelegate(screen), _screen(screen) {}

  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex&) const override {
    return {option.rect.width(), kRowHeight};
  }

  void paint(QPainter* p, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    // The view uses one painter for its rows, so pen, brush and render hint are put back at the
    // end.
    p->save();
    p->setRenderHint(QPainter::Antialiasing);
    const QPalette& pal = option.palette;
    if (option.state & QStyle::State_MouseOver) p->fillRect(option.rect, pal.color(QPalette::AlternateBase));
    const QColor ink = pal.color(QPalette::Text);
    const bool pinned = index.data(ChatHistoryModel::PinnedRole).toBool();
    const QRectF lead(option.rect.left() + 4, option.rect.top() + 2, kIconBox, kIconBox);
    if (pinned)
      drawPinIcon(p, lead, pal.color(QPalette::Highlight), true);
    else
      drawChatIcon(p, lead, ink);
    const QRect pin = _screen->pinButtonRect(index);
    // The text starts 8 px after the leading icon and stops 8 px before the pin; the 16 taken off
    // the width is those two gaps.
    const QRect textRect(int(lead.right()) + 8, option.rect.top(), pin.left() - int(lead.right()) - 16,
                         option.rect.height());
    p->setPen(ink);
    const QString title =
        p->fontMetrics().elidedText(index.data(Qt::DisplayRole).toString(), Qt::ElideRight, textRect.width());
    p->drawText(textRect, Qt::AlignVCenter | Qt::AlignLeft, title);
    // The switch is drawn hollow whatever the state; a pinned chat is told by the filled pin in
    // the leading place.
    drawPinIcon(p, pin, pal.color(QPalette::PlaceholderText), false);
    p->restore();
  }

  bool helpEvent(QHelpEvent* event, QAbstractItemView* view, const QStyleOptionViewItem& option,
                 const QModelIndex& index) override {
    if (event->type() == QEvent::ToolTip && _screen->pinButtonRect(index).contains(event->pos())) {
      QToolTip::showText(event->globalPos(), chat_store_texts::pinTooltip(), view);
      return true;
    }
    return QStyledItemDelegate::helpEvent(event, view, option, index);
  }

 private:
  ScreenChatHistory* _screen;
};

}  // namespace

void ChatHistoryModel::reload(const QString& filter) {
  beginResetModel();
  _rows = chatHistoryRows(filter);
  endResetModel();
}

int ChatHistoryModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : int(_rows.size()); }

QVariant ChatHistoryModel::data(const QModelIndex& index, int role) const {
  // The row is checked as well as the index, since an index kept from before a reset may point
  // past the new rows.
  if (!index.isValid() || index.row() >= _rows.size()) return {};
  const ChatHistoryRow& row = _rows.at(index.row());
  switch (role) {
    case Qt::DisplayRole:
      return row.title;
    case UuidRole:
      return row.uuid;
    case PinnedRole:
      return row.pinned;
    default:
      return {};
  }
}

ScreenChatHistory::ScreenChatHistory(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("screenChatHistory"));
  trackScreenForCrashes(QStringLiteral("ChatHistory"));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(16, 12, 16, 12);
  layout->setSpacing(10);

  auto* title = new QLabel(chat_store_texts::historyTitle(), this);
  title->setObjectName(QStringLiteral("historyTitle"));
  QFont big = title->font();
  big.setPointSizeF(big.pointSizeF() * 1.4);
  big.setBold(true);
  title->setFont(big);
  layout->addWidget(title);

  _filter = new QLineEdit(this);
  _filter->setObjectName(QStringLiteral("historyFilter"));
  _filter->setPlaceholderText(chat_store_texts::historyFilterHint());
  _filter->addAction(searchFieldIcon(palette().color(QPalette::PlaceholderText)), QLineEdit::LeadingPosition);
  _filter->setMinimumHeight(36);
  layout->addWidget(_filter);

  _model = new ChatHistoryModel(this);
  _list = new QListView(this);
  _list->setObjectName(QStringLiteral("historyList"));
  _list->setModel(_model);
  _list->setItemDelegate(new HistoryDelegate(this));
  _list->setMouseTracking(true);
  _list->setUniformItemSizes(true);
  _list->setFrameShape(QFrame::NoFrame);
  // The list itself selects nothing; a click is handled in eventFilter().
  _list->setSelectionMode(QAbstractItemView::NoSelection);
  // Mouse events of an item view arrive at its viewport, so a filter on the list itself would not
  // see them.
  _list->viewport()->installEventFilter(this);
  layout->addWidget(_list, 1);

  connect(_filter, &QLineEdit::textChanged, this, [this] { reload(); });
  reload();
}

void ScreenChatHistory::reload() { _model->reload(_filter->text()); }

QRect ScreenChatHistory::pinButtonRect(const QModelIndex& index) const {
  const QRect row = _list->visualRect(index);
  // A row 300 px wide and 44 px high at the origin has right() 299, so the area starts at x 255
  // and y 2.
  return {row.right() - kIconBox - 4, row.top() + (row.height() - kIconBox) / 2, kIconBox, kIconBox};
}

bool ScreenChatHistory::eventFilter(QObject* watched, QEvent* event) {
  if (watched == _list->viewport() && event->type() == QEvent::MouseButtonRelease) {
    auto* mouse = static_cast<QMouseEvent*>(event);
    const QModelIndex index = _list->indexAt(mouse->position().toPoint());
    if (index.isValid() && mouse->button() == Qt::LeftButton) {
      // The uuid is copied out first, because a reload resets the model and the index is then no
      // longer usable.
      const QString uuid = index.data(ChatHistoryModel::UuidRole).toString();
      if (pinButtonRect(index).contains(mouse->position().toPoint()))
        togglePinChat(uuid, [this] { reload(); });
      else
        Q_EMIT chatChosen(uuid);
      // The release ends here and does not reach the list; other buttons and clicks below the last
      // row go on as usual.
      return true;
    }
  }
  return QWidget::eventFilter(watched, event);
}

}  // namespace corvelle::app
