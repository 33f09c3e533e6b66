#include "conversation/ui/message/rich_message_painter.h"

#include "chat_session/session_state.h"
#include "chat_store/message_feedback_manager.h"
#include "conversation/ui/message/message_item.h"
#include "widgets/desktop_surfaces.h"

#include <QApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QHelpEvent>
#include <QLayout>
#include <QMouseEvent>
#include <QPaintDevice>
#include <QPainter>
#include <QScopedValueRollback>
#include <QToolTip>

#include <functional>

namespace corvelle::app {

namespace {

constexpr size_t kMaxItems = 300;
// An item sits below its host's own area: the host never paints it (it is drawn into its
// row instead), and a change inside it asks for no paint of the host.
constexpr int kParkedTop = 200;

// A widget added to a layout is shown only when the event loop comes round, and until then
// the layout counts it as absent: the row would be measured without it and never again.
// Shows those children now (as the layout would), so the first measure is the right one.
void showNewChildren(QWidget* item) {
  bool shown = false;
  for (QWidget* child : item->findChildren<QWidget*>()) {
    if (child->isWindow() || !child->isHidden() || child->testAttribute(Qt::WA_WState_ExplicitShowHide)) continue;
    child->setVisible(true);
    shown = true;
  }
  if (!shown) return;
  for (QLayout* layout : item->findChildren<QLayout*>()) layout->invalidate();
  if (item->layout()) item->layout()->invalidate();
}

// Hands an item's events to the painter (the painter is no QObject): a layout request
// means a widget of the item changed by itself (an edit of its chrome, code output, a
// preview), so its row is measured and drawn again.
class ItemWatcher : public QObject {
 public:
  explicit ItemWatcher(std::function<void(MessageItem*)> onChange) : _onChange(std::move(onChange)) {}
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::LayoutRequest) _onChange(static_cast<MessageItem*>(watched));
    return false;
  }

 private:
  std::function<void(MessageItem*)> _onChange;
};

// The off-screen parent of one item (each item has its own: drawing an item walks every
// widget of its window first, which for one host of all kept items cost more than the
// drawing itself). Its snack bars ("Copied") go to the list they are
// drawn in, where the person looks.
class ItemHost : public QWidget, public SnackBarHost {
 public:
  QPointer<QWidget> view;
  void showSnackBar(const QString& text, int durationMs, const QString& actionLabel,
                    std::function<void()> action) override {
    if (view) showSnackBarIfPossible(view, SnackBar{text, durationMs, actionLabel, std::move(action)});
  }
};

// Where each shown widget of the item is, in item coordinates.
std::vector<std::pair<const QWidget*, QRect>> placesOf(const QWidget* item) {
  std::vector<std::pair<const QWidget*, QRect>> out;
  for (const QWidget* w : item->findChildren<QWidget*>()) {
    if (w->isWindow() || !w->isVisibleTo(item)) continue;
    out.emplace_back(w, QRect(w->mapTo(item, QPoint(0, 0)), w->size()));
  }
  return out;
}

// The y above which no widget came, went or moved between two sets of places. A widget that
// only grew or shrank at its bottom changes from a little above its lower edge (rounded
// corners and borders are drawn there).
int unmovedAbove(const std::vector<std::pair<const QWidget*, QRect>>& before,
                 const std::vector<std::pair<const QWidget*, QRect>>& after) {
  constexpr int kEdge = 16;
  std::unordered_map<const QWidget*, QRect> was(before.begin(), before.end());
  int y = INT_MAX;
  for (const auto& [w, now] : after) {
    const auto it = was.find(w);
    if (it == was.end()) {
      y = std::min(y, now.top());
      continue;
    }
    const QRect then = it->second;
    was.erase(it);
    if (then == now) continue;
    if (then.topLeft() == now.topLeft() && then.width() == now.width())
      y = std::min(y, std::min(then.bottom(), now.bottom()) - kEdge);
    else
      y = std::min(y, std::min(then.top(), now.top()));
  }
  for (const auto& [w, then] : was) y = std::min(y, then.top());
  return std::max(0, y);
}

}  // namespace

RichMessagePainter::RichMessagePainter() {
  _watcher = std::make_unique<ItemWatcher>([this](MessageItem* item) {
    if (_settingItem) return;
    const QString& id = item->message().id;
    const auto row = _rows.find(id);
    if (row == _rows.end()) return;
    _drawn.erase(id);
    if (repaint) repaint(row->second);
    if (relayout) relayout(row->second);
  });
}

RichMessagePainter::~RichMessagePainter() {
  for (const auto& [id, item] : _items) {
    item->removeEventFilter(_watcher.get());
    delete item->parentWidget();
  }
}

RichMessagePainter::Shown RichMessagePainter::shownFor(const MessageItemContext& ctx, int width) const {
  const ChatMessage& message = *ctx.message;
  const auto& s = session();
  const auto& list = messages();
  QStringList state{QString::number(int(ctx.darkTheme)),
                    QString::number(int(QGuiApplication::layoutDirection())),
                    QString::number(int(ctx.desktopLayout)),
                    QString::number(int(!list.isEmpty() && list.front().id == message.id)),
                    QString::number(int(s.replyIdle)),
                    QString::number(int(s.chatThinkingEnabled)),
                    QString::number(int(s.ttsSpeaking && s.speakingMessageId == message.id)),
                    QString::number(int(s.continuableMessageId == message.id)),
                    QString::number(int(s.currentChatUuid.has_value())),
                    s.findHighlightMessageId == message.id ? s.findHighlightQuery.value_or(QString()) : QString()};
  if (const auto f = MessageFeedbackManager::getFeedback(message.id)) state << feedbackTypeName(f->type);
  for (const auto& [emoji, count] : reactions::chatReactions().getReactions(message.id))
    state << emoji + QString::number(count);
  return {message.text, message.metadata, state.join(QLatin1Char('|')), width};
}

void RichMessagePainter::install() {
  setTextMessagePainterFactory([] { return std::make_unique<RichMessagePainter>(); });
}

int RichMessagePainter::headerHeight(const MessageItemContext& item) const {
  return MessageRowMetrics::topGap(item) + (item.dateHeader ? MessageRowMetrics::kDateHeaderHeight : 0);
}

QRect RichMessagePainter::itemRect(const QRect& rowRect, const MessageItemContext& item) const {
  const QRect area = MessageRowMetrics::messageArea(rowRect, item);
  return {area.left(), rowRect.top() + headerHeight(item), area.width(),
          rowRect.height() - headerHeight(item) - MessageRowMetrics::kBottomGap};
}

MessageItem* RichMessagePainter::itemFor(const MessageItemContext& ctx, int width) {
  const ChatMessage& message = *ctx.message;
  MessageItem*& item = _items[message.id];
  bool touched = false;
  if (!item) {
    auto* host = new ItemHost;
    // Shown but never on screen: layouts run and events arrive as for a visible widget.
    host->setAttribute(Qt::WA_DontShowOnScreen);
    host->resize(800, 100);
    host->show();
    item = new MessageItem(host);
    // Laid out at the row's width from the start: a long reply is laid out once, not first
    // at a default width.
    item->setGeometry(0, kParkedTop, width, 100);
    item->show();
    item->installEventFilter(_watcher.get());
    QObject::connect(item, &MessageItem::changed, item, [this, id = message.id] {
      if (relayout && _rows.count(id)) relayout(_rows[id]);
    });
  }
  if (ctx.view) static_cast<ItemHost*>(item->parentWidget())->view = ctx.view;
  // Moved to the front in place: each row drawn looked for its id through the whole list.
  if (const auto at = _recentAt.find(message.id); at != _recentAt.end()) {
    _recent.splice(_recent.begin(), _recent, at->second);
  } else {
    _recent.push_front(message.id);
    _recentAt.emplace(message.id, _recent.begin());
  }
  while (_recent.size() > kMaxItems) {
    auto it = _items.find(_recent.back());
    if (it != _items.end()) {
      it->second->parentWidget()->deleteLater();
      _items.erase(it);
    }
    _set.erase(_recent.back());
    _rows.erase(_recent.back());
    _drawn.erase(_recent.back());
    _changing.erase(_recent.back());
    _recentAt.erase(_recent.back());
    _recent.pop_back();
  }
  _rows[message.id] = ctx.row;
  // What this painter changes itself is no change of the item's own: its layout requests are
  // handled here, not as a change that draws the row again.
  const QScopedValueRollback setting(_settingItem, true);
  // Set again only when what it shows changed: setting re-renders and moves widgets.
  Shown shown = shownFor(ctx, width);
  if (auto it = _set.find(message.id); it == _set.end() || !(it->second == shown)) {
    // A longer text alone (a streamed piece) keeps the drawing above what the item changed.
    const bool textOnly = it != _set.end() && it->second.width == shown.width && it->second.state == shown.state &&
                          it->second.metadata == shown.metadata;
    _set[message.id] = std::move(shown);
    const auto& list = messages();
    MessageViewContext view;
    view.newest = !list.isEmpty() && list.front().id == message.id;
    view.desktopLayout = ctx.desktopLayout;
    item->setMessage(message, view);
    showNewChildren(item);
    touched = true;
    if (auto drawn = _drawn.find(message.id); drawn != _drawn.end()) {
      if (textOnly)
        drawn->second.validAbove = std::min(drawn->second.validAbove, item->unchangedAbove());
      else
        _drawn.erase(drawn);
      _changing.insert(message.id);
    }
  }
  if (item->width() != width) {
    item->resize(width, item->height());
    touched = true;
  }
  // Its layouts settle now, inside the item (innermost first), so that what they post is not
  // taken later for a change of the item's own, and before its height is read: a code block
  // that grew takes its new height only when they have run, and a row measured before that
  // would be a piece behind (the newest lines below the view until the next layout).
  const auto settle = [item] {
    const auto children = item->findChildren<QWidget*>();
    for (auto it = children.rbegin(); it != children.rend(); ++it)
      QCoreApplication::sendPostedEvents(*it, QEvent::LayoutRequest);
    QCoreApplication::sendPostedEvents(item, QEvent::LayoutRequest);
  };
  if (touched) settle();
  // A reply of code or a preview alone has no height that depends on the width: its size
  // hint is its height, or the item would keep its first, empty size.
  int h = item->heightForWidth(width);
  if (h <= 0) h = item->sizeHint().height();
  if (h > 0 && h != item->height()) {
    item->resize(width, h);
    settle();
  }
  return item;
}

int RichMessagePainter::heightForWidth(const MessageItemContext& ctx, int rowWidth) {
  if (!ctx.message || ctx.fromUser) return PlainMessagePainter::heightForWidth(ctx, rowWidth);
  const int width = std::max(100, ctx.messageWidth > 0 ? ctx.messageWidth : rowWidth);
  MessageItem* item = itemFor(ctx, width);
  return headerHeight(ctx) + item->height() + MessageRowMetrics::kBottomGap;
}

void RichMessagePainter::paint(QPainter* painter, const QRect& rowRect, const MessageItemContext& ctx) {
  if (!ctx.message || ctx.fromUser) {
    PlainMessagePainter::paint(painter, rowRect, ctx);
    return;
  }
  if (ctx.dateHeader) {
    painter->save();
    QColor muted = QApplication::palette().color(QPalette::PlaceholderText);
    painter->setPen(muted);
    QFont f = painter->font();
    f.setPixelSize(12);
    painter->setFont(f);
    const QRect header(rowRect.left(), rowRect.top() + MessageRowMetrics::topGap(ctx), rowRect.width(),
                       MessageRowMetrics::kDateHeaderHeight);
    painter->drawText(header, Qt::AlignCenter, MessageRowMetrics::dateHeaderText(ctx.message->createdAt));
    painter->restore();
  }
  const QRect target = itemRect(rowRect, ctx);
  MessageItem* item = itemFor(ctx, target.width());
  item->setScreenPlace(ctx.view, target);
  // The item found a new height while it was drawn (a part of a long reply laid out at last):
  // the row is measured again.
  if (item->height() != target.height() && relayout) relayout(ctx.row);
  // What of the item the view shows, in item coordinates.
  QRect view = painter->window();
  if (painter->hasClipping()) view &= painter->clipBoundingRect().toAlignedRect();
  const QRect itemArea(QPoint(0, 0), item->size());
  const QRect needed = view.translated(-target.topLeft()) & itemArea;
  if (needed.isEmpty()) return;
  auto drawn = _drawn.find(ctx.message->id);
  // What of the last drawing still holds: the rows above what the item changed and above any
  // widget that moved since.
  bool current = false;  // the last drawing shows the item as it is
  int reuseAbove = 0;    // else, the rows of it that still hold
  std::vector<std::pair<const QWidget*, QRect>> places;
  if (drawn != _drawn.end()) {
    const Drawn& old = drawn->second;
    if (old.validAbove == INT_MAX) {
      current = old.itemSize == item->size() && old.part.contains(needed);
    } else if (old.itemSize.width() == item->width() && old.validAbove > 0) {
      places = placesOf(item);
      reuseAbove = std::min(old.validAbove, unmovedAbove(old.places, places));
    }
  }
  if (!current) {
    // A margin of half a view above and below, so that scrolling reuses the picture a while;
    // none while the item changes from frame to frame (a streamed reply), where it would be
    // drawn for nothing.
    const bool changing = _changing.erase(ctx.message->id) > 0;
    const int margin = changing ? 0 : std::max(200, view.height() / 2);
    const QRect part =
        needed.adjusted(-needed.left(), -margin, itemArea.width() - needed.right() - 1, margin) & itemArea;
    const qreal ratio = painter->device() ? painter->device()->devicePixelRatioF() : 1.0;
    QPixmap pixmap(part.size() * ratio);
    pixmap.setDevicePixelRatio(ratio);
    pixmap.fill(Qt::transparent);
    QRegion todo(part);
    if (reuseAbove > 0 && drawn->second.pixmap.devicePixelRatio() == ratio) {
      const Drawn& old = drawn->second;
      const QRect kept = old.part & part & QRect(0, 0, item->width(), reuseAbove);
      if (!kept.isEmpty()) {
        QPainter copy(&pixmap);
        copy.setCompositionMode(QPainter::CompositionMode_Source);
        const QRect from = kept.translated(-old.part.topLeft());
        copy.drawPixmap(QRectF(kept.translated(-part.topLeft())), old.pixmap,
                        QRectF(from.topLeft() * ratio, from.size() * ratio));
        todo -= kept;
      }
    }
    if (!todo.isEmpty())
      item->render(&pixmap, todo.boundingRect().topLeft() - part.topLeft(), todo, QWidget::DrawChildren);
    if (places.empty()) places = placesOf(item);
    drawn =
        _drawn
            .insert_or_assign(ctx.message->id, Drawn{part, item->size(), std::move(pixmap), INT_MAX, std::move(places)})
            .first;
  }
  const Drawn& d = drawn->second;
  const QRect source = needed.translated(-d.part.topLeft());
  painter->drawPixmap(
      QRectF(needed.translated(target.topLeft())), d.pixmap,
      QRectF(source.topLeft() * d.pixmap.devicePixelRatio(), source.size() * d.pixmap.devicePixelRatio()));
}

bool RichMessagePainter::rowEvent(QEvent* event, const QRect& rowRect, const MessageItemContext& ctx) {
  if (!ctx.message || ctx.fromUser) return PlainMessagePainter::rowEvent(event, rowRect, ctx);
  const auto type = event->type();
  if (type == QEvent::ToolTip) {
    auto* help = static_cast<QHelpEvent*>(event);
    const QRect target = itemRect(rowRect, ctx);
    MessageItem* item = itemFor(ctx, target.width());
    item->setScreenPlace(ctx.view, target);
    const QPoint local = help->pos() - target.topLeft();
    for (QWidget* w = item->childAt(local); w && w != item; w = w->parentWidget()) {
      if (w->toolTip().isEmpty()) continue;
      const QRect area(target.topLeft() + w->mapTo(item, QPoint(0, 0)), w->size());
      QToolTip::showText(help->globalPos(), w->toolTip(), ctx.view, area);
      return true;
    }
    QToolTip::hideText();
    return true;
  }
  if (type != QEvent::MouseButtonPress && type != QEvent::MouseButtonRelease && type != QEvent::MouseMove &&
      type != QEvent::MouseButtonDblClick)
    return false;
  auto* mouse = static_cast<QMouseEvent*>(event);
  const QRect target = itemRect(rowRect, ctx);
  MessageItem* item = itemFor(ctx, target.width());
  item->setScreenPlace(ctx.view, target);
  const QPoint local = mouse->position().toPoint() - target.topLeft();
  QWidget* child = type == QEvent::MouseButtonPress || !_pressed ? item->childAt(local) : _pressed.data();
  if (!child) child = item;
  if (type == QEvent::MouseButtonPress) _pressed = child;
  const QPoint childPos = child->mapFrom(item, local);
  // Text views take their mouse events on their viewport.
  QMouseEvent forwarded(type, childPos, child->mapToGlobal(childPos), mouse->button(), mouse->buttons(),
                        mouse->modifiers());
  QApplication::sendEvent(child, &forwarded);
  if (type == QEvent::MouseButtonRelease) _pressed.clear();
  // The row may look different now (hover, a pressed button, a selection).
  _drawn.erase(ctx.message->id);
  _set.erase(ctx.message->id);
  if (repaint) repaint(ctx.row);
  if (relayout) relayout(ctx.row);
  return forwarded.isAccepted() || child != item;
}

}  // namespace corvelle::app
