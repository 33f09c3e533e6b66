/*
 * Lays out, paints and scrolls a chat as a column of rows whose heights are measured when a layout
 * needs them. Model signals, layout setters and painter callbacks queue a layout; relayout() then
 * measures the rows around the view, settles the scroll offset, moves the scroll bar and repaints.
 * Heights, known flags and the prefix sums of row tops run parallel to the model's rows, so an
 * insert, removal or reset must adjust them before a row is looked up. The position is either
 * stuck to the end or held as an anchor row plus an offset into it. Pointer events find their row
 * through the same sums.
 */
#include "conversation/ui/chat_list_view.h"

#include "conversation/chat_column_layout.h"
#include "conversation/message_list_model.h"

#include <QContextMenuEvent>
#include <QHelpEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QScopedValueRollback>
#include <QScrollBar>
#include <QStyle>
#include <QStyleOptionSlider>
#include <QTimer>

#include <algorithm>
#include <climits>
#include <cmath>
#include <optional>

namespace corvelle::app {

namespace {
// The height a row is taken to have before it was ever measured.
constexpr int kEstimatedRowHeight = 56;
// Within this many px of the end the view keeps following the newest message.
constexpr int kStickSlack = 2;

// A scroll bar drawn again only when it looks different: a streamed reply changes the range
// at every piece, while the handle of a long chat mostly stays where it is on screen, and
// drawing the bar cost about as much as drawing the new lines of the reply.
class ListScrollBar : public QScrollBar {
 public:
  using QScrollBar::QScrollBar;

  // The page step, range and value as one change, drawn again only when the bar then looks
  // different from its last drawing.
  void setPlace(int pageStep, int maximum, int value) {
    if (style()->styleHint(QStyle::SH_ScrollBar_Transient, nullptr, this)) {
      // A bar that fades in and out is shown again by each change.
      setPageStep(pageStep);
      setRange(0, maximum);
      setValue(value);
      return;
    }
    {
      // While the flag is set, sliderChange() drops the base class's reaction, which would ask for
      // a redraw at each of the three setters. The slider's own range and value signals still go
      // out, so the scroll area keeps working from them.
      const QScopedValueRollback batch(_batch, true);
      setPageStep(pageStep);
      setRange(0, maximum);
      setValue(value);
    }
    // Before the first drawing there is nothing to compare with, so the bar is updated in any
    // case.
    if (!_painted || !(*_painted == look())) update();
  }

 protected:
  void sliderChange(SliderChange change) override {
    if (!_batch) QScrollBar::sliderChange(change);
  }
  void paintEvent(QPaintEvent* event) override {
    // Taken when the bar is drawn, not in setPlace(), so several changes between two paints are
    // compared with what is really on screen.
    _painted = look();
    QScrollBar::paintEvent(event);
  }

 private:
  // What decides whether two drawings differ. The handle is in whole pixels: a range growing from
  // 50000 to 50020 usually gives the same rectangle, and so no redraw.
  struct Look {
    QRect handle;
    bool scrolls = false, down = false, enabled = false;
    bool operator==(const Look&) const = default;
  };
  Look look() const {
    QStyleOptionSlider option;
    initStyleOption(&option);
    return {style()->subControlRect(QStyle::CC_ScrollBar, &option, QStyle::SC_ScrollBarSlider, this),
            minimum() < maximum(), isSliderDown(), isEnabled()};
  }
  bool _batch = false;
  std::optional<Look> _painted;
};
}  // namespace

ChatListView::ChatListView(QWidget* parent) : QAbstractScrollArea(parent) {
  setObjectName(QStringLiteral("messageList"));
  setFrameShape(QFrame::NoFrame);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // relayout() casts the vertical bar back to ListScrollBar without a check, so no other kind of
  // bar may be installed on this view.
  setVerticalScrollBar(new ListScrollBar(Qt::Vertical, this));
  setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  // Without tracking, moves would arrive only while a button is down and the hovered row would not
  // follow the pointer.
  viewport()->setMouseTracking(true);
  viewport()->setAutoFillBackground(false);
  verticalScrollBar()->setSingleStep(40);
  _hold = new QTimer(this);
  _hold->setSingleShot(true);
  _hold->setInterval(600);
  // The message is remembered by id, not by row, so rows inserted or removed during the wait
  // cannot make the menu open for a neighbour.
  connect(_hold, &QTimer::timeout, this, [this] {
    if (!_holdMessage.isEmpty()) Q_EMIT messageMenuRequested(_holdMessage, viewport()->mapToGlobal(_holdAt));
  });
}

ChatListView::~ChatListView() = default;

// Drops the old model's connections first, then starts from onReset() even for a null model, which
// leaves an empty list.
void ChatListView::setModel(MessageListModel* model) {
  if (_model) disconnect(_model, nullptr, this, nullptr);
  _model = model;
  if (model) {
    connect(model, &QAbstractItemModel::rowsInserted, this,
            [this](const QModelIndex&, int first, int last) { onRowsInserted(first, last); });
    connect(model, &QAbstractItemModel::rowsRemoved, this,
            [this](const QModelIndex&, int first, int last) { onRowsRemoved(first, last); });
    connect(model, &QAbstractItemModel::dataChanged, this,
            [this](const QModelIndex& a, const QModelIndex& b) { onDataChanged(a.row(), b.row()); });
    connect(model, &QAbstractItemModel::modelReset, this, [this]() { onReset(); });
  }
  onReset();
}

// Replaces the painter of one kind and takes ownership of it. A null painter empties the slot, and
// painterFor() then falls back to the Text one. All heights become unknown, since another painter
// may measure differently.
void ChatListView::setPainter(ChatMessage::Kind kind, std::unique_ptr<MessageItemPainter> painter) {
  auto& slot = _painters.at(static_cast<size_t>(kind));
  slot = std::move(painter);
  if (slot) {
    // The callbacks hold a guarded pointer, so a copy that outlives the view does nothing. One is
    // for a changed height and needs a new layout; the other is for changed pixels and just
    // repaints the row.
    QPointer<ChatListView> self(this);
    slot->relayout = [self](int row) {
      if (!self) return;
      self->markUnknown(row, row);
      self->scheduleLayout();
    };
    slot->repaint = [self](int row) {
      if (self) self->viewport()->update(self->rowRect(row));
    };
  }
  markUnknown(0, rowCount() - 1);
  scheduleLayout();
}

MessageItemPainter* ChatListView::painter(ChatMessage::Kind kind) const {
  return _painters.at(static_cast<size_t>(kind)).get();
}

// The measured width is left alone: relayout() compares the resulting column width itself, so a
// cap that does not change it costs no new measuring.
void ChatListView::setContentMaxWidth(int width) {
  if (_contentMaxWidth == width) return;
  _contentMaxWidth = width;
  scheduleLayout();
}

void ChatListView::setMessageWidthRule(std::function<int(int)> rule) {
  _messageWidthRule = std::move(rule);
  // The rule can change how text wraps while the column width stays the same. -1 matches no real
  // width, so the next relayout() treats every height as stale.
  _measuredWidth = -1;
  scheduleLayout();
}

void ChatListView::setDesktopLayout(bool desktop) {
  if (_desktop == desktop) return;
  _desktop = desktop;
  _measuredWidth = -1;
  scheduleLayout();
}

void ChatListView::setDarkTheme(bool dark) {
  _dark = dark;
  viewport()->update();
}

int ChatListView::rowCount() const { return _model ? _model->rowCount() : 0; }

// Brings the row tops up to date from the first stale entry. Heights 56, 56, 56 give tops 0, 56,
// 112, 168; when row 1 is measured as 100, _prefixValid drops to 2 and just the last two become
// 156 and 212. The extra entry at the end is the total height.
void ChatListView::ensurePrefix() {
  const int n = rowCount();
  // A size that does not fit the row count means rows came or went, so the sums are built again
  // from the start. The handlers clear the vector to force this even where the count ends up the
  // same.
  if (static_cast<int>(_prefix.size()) != n + 1) {
    _prefix.resize(n + 1);
    _prefixValid = 0;
  }
  if (_prefixValid == 0) _prefix[0] = 0;
  for (int i = std::max(1, _prefixValid); i <= n; ++i) _prefix[i] = _prefix[i - 1] + _heights[i - 1];
  _prefixValid = n + 1;
}

qint64 ChatListView::rowTop(int row) {
  ensurePrefix();
  return _prefix.at(std::clamp(row, 0, rowCount()));
}

qint64 ChatListView::totalHeight() { return rowTop(rowCount()); }

int ChatListView::rowAtOffset(qint64 y) {
  ensurePrefix();
  const int n = rowCount();
  if (n == 0) return 0;
  // The last row whose top is at or above y.
  auto it = std::upper_bound(_prefix.begin(), _prefix.begin() + n, y);
  return std::clamp(static_cast<int>(it - _prefix.begin()) - 1, 0, n - 1);
}

// Clears the known flag but keeps the old height as the estimate, so row tops do not jump before
// the row is measured again. The range is clipped to the model, so callers may pass the row after
// the last one.
void ChatListView::markUnknown(int first, int last) {
  const int n = rowCount();
  first = std::max(first, 0);
  last = std::min(last, n - 1);
  for (int row = first; row <= last; ++row) _known[row] = 0;
}

QRect ChatListView::contentRect() const {
  // Rows are measured as if the scroll bar were there, so they keep their width when it comes
  // or goes: a long reply is laid out once, not again when it first overflows the view.
  int w = viewport()->width();
  if (!verticalScrollBar()->isVisibleTo(this))
    w = std::max(0, w - style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, verticalScrollBar()));
  const int cw = _contentMaxWidth > 0 ? std::min(w, _contentMaxWidth) : w;
  return {(w - cw) / 2, 0, cw, viewport()->height()};
}

// Built afresh for each call, because the message pointer leads into the model and the hover and
// theme flags can change between calls. Without a width rule a message may fill the whole column.
MessageItemContext ChatListView::contextFor(int row) const {
  MessageItemContext c;
  c.message = &_model->messageAt(row);
  c.row = row;
  c.fromUser = _model->fromUser(row);
  c.dateHeader = _model->dateHeaderAbove(row);
  c.groupedWithPrevious = _model->groupedWithPrevious(row);
  c.desktopLayout = _desktop;
  c.darkTheme = _dark;
  c.hovered = row == _hoverRow;
  const int cw = contentRect().width();
  c.messageWidth = _messageWidthRule ? _messageWidthRule(cw) : cw;
  c.view = viewport();
  return c;
}

MessageItemPainter* ChatListView::painterFor(int row) const {
  const auto kind = _model->messageAt(row).kind;
  if (auto* p = painter(kind)) return p;
  return painter(ChatMessage::Kind::Text);
}

// Does nothing for a known row, so callers can loop over rows freely. A height is at least 1 px,
// which keeps row tops strictly rising for rowAtOffset().
void ChatListView::measure(int row) {
  if (_known[row]) return;
  auto* p = painterFor(row);
  const int h = p ? std::max(1, p->heightForWidth(contextFor(row), contentRect().width())) : kEstimatedRowHeight;
  ++_measureCount;
  _known[row] = 1;
  if (_heights[row] != h) {
    _heights[row] = h;
    // The row's own top does not depend on its height, so the entries up to and including it stay
    // valid.
    _prefixValid = std::min(_prefixValid, row + 1);
  }
}

// Many changes in one pass of the event loop share a single layout. If layoutNow() or a direct
// relayout() comes first, it clears the flag and the timer then finds nothing to do.
void ChatListView::scheduleLayout() {
  if (_layoutPending) return;
  _layoutPending = true;
  QTimer::singleShot(0, this, [this]() {
    if (_layoutPending) relayout();
  });
}

void ChatListView::layoutNow() {
  if (_layoutPending) relayout();
}

// Works in a fixed order: refresh the width, measure what the view needs, settle _top, renew the
// anchor from it, and then tell the scroll bar. Measuring changes the total height, so the limits
// are computed after it.
void ChatListView::relayout() {
  _layoutPending = false;
  const int n = rowCount();
  const int vh = viewport()->height();
  const int cw = contentRect().width();
  if (cw != _measuredWidth) {
    // A new width: every height is stale, but stays as the estimate until measured again.
    _measuredWidth = cw;
    std::fill(_known.begin(), _known.end(), 0);
  }

  if (n == 0) {
    _top = 0;
    _anchorRow = 0;
    _anchorDelta = 0;
  } else if (_stick) {
    // Measures upwards from the newest row until the view is full: with a view of 600 px and rows
    // of 250 px, three rows. Rows further up go on with their last height or the estimate.
    qint64 filled = 0;
    for (int row = n - 1; row >= 0 && filled < vh; --row) {
      measure(row);
      filled += _heights[row];
    }
    _top = std::max<qint64>(0, totalHeight() - vh);
    _anchorRow = rowAtOffset(_top);
    _anchorDelta = _top - rowTop(_anchorRow);
  } else {
    _anchorRow = std::clamp(_anchorRow, 0, n - 1);
    // Rows from the anchor down fill the view; rows above it keep their place.
    for (int row = _anchorRow; row < n; ++row) {
      measure(row);
      // Measuring rows from the anchor down cannot move the anchor's own top, so this end point
      // stays fixed while the loop runs.
      if (rowTop(row + 1) >= rowTop(_anchorRow) + _anchorDelta + vh) break;
    }
    _top = rowTop(_anchorRow) + _anchorDelta;
    const qint64 maxTop = std::max<qint64>(0, totalHeight() - vh);
    // The view reaches past the end, for example after rows were removed. Pulling it back uncovers
    // rows above the anchor that may be unmeasured, so they are measured and the limit is taken
    // again from the new total.
    if (_top > maxTop) {
      _top = maxTop;
      for (int row = rowAtOffset(_top); row < n; ++row) measure(row);
      _top = std::max<qint64>(0, totalHeight() - vh);
    }
    _top = std::max<qint64>(0, _top);
    _anchorRow = rowAtOffset(_top);
    _anchorDelta = _top - rowTop(_anchorRow);
  }

  const qint64 maxTop = std::max<qint64>(0, totalHeight() - vh);
  // Setting the bar's value calls back into scrollContentsBy(), which would take it for a user's
  // scroll, change _stick and run relayout() again.
  _settingBar = true;
  static_cast<ListScrollBar*>(verticalScrollBar())
      ->setPlace(vh, static_cast<int>(std::min<qint64>(maxTop, INT_MAX)),
                 static_cast<int>(std::min<qint64>(_top, INT_MAX)));
  _settingBar = false;
  updateAtBottom();
  viewport()->update();
}

qint64 ChatListView::distanceFromBottom() const {
  // Row tops are summed lazily, so even a read-only question may have to fill the cache.
  auto* self = const_cast<ChatListView*>(this);
  return std::max<qint64>(0, self->totalHeight() - viewport()->height() - _top);
}

void ChatListView::updateAtBottom() {
  const bool bottom = isAtBottom(static_cast<double>(distanceFromBottom()));
  if (bottom == _atBottom) return;
  _atBottom = bottom;
  Q_EMIT atBottomChanged(bottom);
}

void ChatListView::scrollContentsBy(int, int) {
  if (_settingBar) return;
  const int value = verticalScrollBar()->value();
  _top = value;
  // With a maximum of 1000, values from 998 up follow the newest message and 997 does not. The
  // anchor is renewed as well, so that relayout() starts from the place scrolled to.
  _stick = value >= verticalScrollBar()->maximum() - kStickSlack;
  _anchorRow = rowAtOffset(_top);
  _anchorDelta = _top - rowTop(_anchorRow);
  relayout();
}

void ChatListView::scrollToBottom() {
  _stick = true;
  relayout();
}

// Puts the row's top at the top of the view, as far as the content below it allows; relayout()
// pulls the view back near the end. Following the newest message stops first, or the anchor would
// be ignored.
void ChatListView::scrollToRow(int row) {
  if (row < 0 || row >= rowCount()) return;
  _stick = false;
  _anchorRow = row;
  _anchorDelta = 0;
  relayout();
}

// Gives -1 above the first row and below the last one, as in a chat shorter than the view. The x
// is not looked at, so the margins beside the column belong to the row too.
int ChatListView::rowAt(const QPoint& pos) const {
  auto* self = const_cast<ChatListView*>(this);
  if (rowCount() == 0) return -1;
  const qint64 y = _top + pos.y();
  if (y < 0 || y >= self->totalHeight()) return -1;
  return self->rowAtOffset(y);
}

QRect ChatListView::rowRect(int row) const {
  auto* self = const_cast<ChatListView*>(this);
  if (row < 0 || row >= rowCount()) return {};
  const QRect c = contentRect();
  // In viewport coordinates, so y is negative for a row that starts above the view. The difference
  // is taken in 64 bits and narrowed afterwards.
  return {c.x(), static_cast<int>(self->rowTop(row) - _top), c.width(), _heights[row]};
}

void ChatListView::paintEvent(QPaintEvent*) {
  QPainter painter(viewport());
  const int n = rowCount();
  if (n == 0) return;
  const int vh = viewport()->height();
  for (int row = rowAtOffset(_top); row < n; ++row) {
    const qint64 top = rowTop(row);
    if (top >= _top + vh) break;
    auto* p = painterFor(row);
    if (!p) continue;
    painter.save();
    p->paint(&painter, rowRect(row), contextFor(row));
    painter.restore();
  }
}

void ChatListView::resizeEvent(QResizeEvent* event) {
  QAbstractScrollArea::resizeEvent(event);
  relayout();
}

// Updates the hovered row, ends a hold, offers the event to the row's painter, and starts a hold
// for a left press the painter did not take.
void ChatListView::forwardMouse(QEvent* event, const QPoint& pos) {
  const int row = rowAt(pos);
  if (row != _hoverRow) {
    const int old = _hoverRow;
    _hoverRow = row;
    if (old >= 0 && old < rowCount()) viewport()->update(rowRect(old));
    if (row >= 0) viewport()->update(rowRect(row));
  }
  const auto type = event->type();
  // Checked before the return for "no row", so a release beside the messages also ends the hold. A
  // move of 12 by 16 px is exactly 20 and keeps it; 13 by 16 is about 20.6 and stops it.
  if (type == QEvent::MouseButtonRelease ||
      (type == QEvent::MouseMove && std::hypot(pos.x() - _holdAt.x(), pos.y() - _holdAt.y()) > 20.0))
    _hold->stop();
  if (row < 0) return;
  auto* p = painterFor(row);
  const bool taken = p && p->rowEvent(event, rowRect(row), contextFor(row));
  if (type == QEvent::MouseButtonPress && !taken && static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton) {
    _holdMessage = _model->messageAt(row).id;
    _holdAt = pos;
    _hold->start();
  }
}

void ChatListView::mouseMoveEvent(QMouseEvent* event) { forwardMouse(event, event->position().toPoint()); }
void ChatListView::mousePressEvent(QMouseEvent* event) { forwardMouse(event, event->position().toPoint()); }
void ChatListView::mouseReleaseEvent(QMouseEvent* event) { forwardMouse(event, event->position().toPoint()); }

void ChatListView::mouseDoubleClickEvent(QMouseEvent* event) {
  // A double-click selects a word inside the message, as text views do.
  forwardMouse(event, event->position().toPoint());
  const int row = rowAt(event->position().toPoint());
  if (row >= 0) Q_EMIT messageDoubleClicked(_model->messageAt(row).id);
}

void ChatListView::contextMenuEvent(QContextMenuEvent* event) {
  const int n = rowCount();
  if (n == 0) return;
  int row = -1;
  QPoint at;
  if (event->reason() == QContextMenuEvent::Mouse) {
    at = event->pos();  // a click arrives through the viewport, in its coordinates
    row = rowAt(at);
  } else {
    // The keyboard: the message under the pointer, else the newest one in view.
    row = _hoverRow;
    if (row < 0 || row >= n) row = rowAt(QPoint(0, viewport()->height() - 1));
    if (row < 0) row = n - 1;
    const QRect r = rowRect(row).intersected(viewport()->rect());
    // Only the visible part of the row counts, so the menu opens inside the view: 40 px down a
    // tall row, or halfway down one under 80 px.
    at = QPoint(r.left() + 24, r.isEmpty() ? viewport()->height() / 2 : r.top() + std::min(r.height() / 2, 40));
    if (layoutDirection() == Qt::RightToLeft) at.setX(r.right() - 24);
  }
  if (row < 0) return;
  event->accept();
  Q_EMIT messageMenuRequested(_model->messageAt(row).id, viewport()->mapToGlobal(at));
}

bool ChatListView::viewportEvent(QEvent* event) {
  if (event->type() == QEvent::ToolTip) {
    // The action buttons drawn into a row keep their tooltips.
    const QPoint pos = static_cast<QHelpEvent*>(event)->pos();
    const int row = rowAt(pos);
    if (auto* p = row >= 0 ? painterFor(row) : nullptr; p && p->rowEvent(event, rowRect(row), contextFor(row)))
      return true;
  }
  if (event->type() == QEvent::Leave && _hoverRow >= 0) {
    const int old = _hoverRow;
    // Cleared before the repaint request, so that the row is next drawn without its hover look.
    _hoverRow = -1;
    if (old < rowCount()) viewport()->update(rowRect(old));
  }
  return QAbstractScrollArea::viewportEvent(event);
}

void ChatListView::onRowsInserted(int first, int last) {
  const int count = last - first + 1;
  _heights.insert(_heights.begin() + first, count, kEstimatedRowHeight);
  _known.insert(_known.begin() + first, count, 0);
  _prefixValid = std::min(_prefixValid, first + 1);
  _prefix.clear();
  // The row after the new ones may gain or lose its date header.
  markUnknown(last + 1, last + 1);
  // An insert at or above the anchor pushes it down: with the anchor at 10 and three new rows at
  // 0, it becomes 13. Its offset is unchanged, so the same message stays at the top of the view.
  if (!_stick && first <= _anchorRow) _anchorRow += count;
  scheduleLayout();
}

void ChatListView::onRowsRemoved(int first, int last) {
  const int count = last - first + 1;
  _heights.erase(_heights.begin() + first, _heights.begin() + first + count);
  _known.erase(_known.begin() + first, _known.begin() + first + count);
  _prefix.clear();
  // The row that moved into the gap has a new neighbour above it, which can change its date header
  // or grouping.
  markUnknown(first, first);
  if (!_stick && _anchorRow > last)
    _anchorRow -= count;
  else if (!_stick && _anchorRow >= first) {
    // The anchor row itself is gone, so the row now in its place goes to the top. If the tail was
    // removed this index is past the end until relayout() clamps it.
    _anchorRow = first;
    _anchorDelta = 0;
  }
  if (_hoverRow >= rowCount()) _hoverRow = -1;
  scheduleLayout();
}

void ChatListView::onDataChanged(int first, int last) {
  markUnknown(first, last);
  scheduleLayout();
}

void ChatListView::onReset() {
  const int n = rowCount();
  _heights.assign(n, kEstimatedRowHeight);
  _known.assign(n, 0);
  _prefix.clear();
  _prefixValid = 0;
  // A reset chat opens at its newest message; the old anchor needs no clearing, since a stuck
  // layout sets it anew.
  _stick = true;
  _hoverRow = -1;
  scheduleLayout();
}

}  // namespace corvelle::app
