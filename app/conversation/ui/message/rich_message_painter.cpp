#include "conversation/ui/message/rich_message_painter.h"

#include "chat_session/session_state.h"
#include "conversation/ui/message/message_item.h"

#include <QApplication>
#include <QEvent>
#include <QLayout>
#include <QMouseEvent>
#include <QPainter>

namespace corvelle::app {

namespace {

constexpr size_t kMaxItems = 300;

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

}  // namespace

RichMessagePainter::RichMessagePainter() : _host(new QWidget) {
  // Shown but never on screen: layouts run and events arrive as for a visible widget.
  _host->setAttribute(Qt::WA_DontShowOnScreen);
  _host->resize(800, 100);
  _host->show();
}

RichMessagePainter::~RichMessagePainter() = default;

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
  if (!item) {
    item = new MessageItem(_host.get());
    item->show();
    QObject::connect(item, &MessageItem::changed, item, [this, id = message.id] {
      if (relayout && _rows.count(id)) relayout(_rows[id]);
    });
  }
  _recent.remove(message.id);
  _recent.push_front(message.id);
  while (_recent.size() > kMaxItems) {
    auto it = _items.find(_recent.back());
    if (it != _items.end()) {
      it->second->deleteLater();
      _items.erase(it);
    }
    _recent.pop_back();
  }
  _rows[message.id] = ctx.row;
  const auto& list = messages();
  MessageViewContext view;
  view.newest = !list.isEmpty() && list.front().id == message.id;
  view.desktopLayout = ctx.desktopLayout;
  item->setMessage(message, view);
  showNewChildren(item);
  if (item->width() != width) item->resize(width, item->height());
  const int h = item->heightForWidth(width);
  if (h > 0 && h != item->height()) item->resize(width, h);
  return item;
}

int RichMessagePainter::heightForWidth(const MessageItemContext& ctx, int rowWidth) {
  if (!ctx.message || ctx.fromUser) return PlainMessagePainter::heightForWidth(ctx, rowWidth);
  const int width = std::max(100, ctx.messageWidth > 0 ? ctx.messageWidth : rowWidth);
  MessageItem* item = itemFor(ctx, width);
  const int h = item->heightForWidth(width) > 0 ? item->heightForWidth(width) : item->sizeHint().height();
  return headerHeight(ctx) + h + MessageRowMetrics::kBottomGap;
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
  painter->save();
  painter->translate(target.topLeft());
  item->render(painter, QPoint(), QRegion(), QWidget::DrawChildren);
  painter->restore();
}

bool RichMessagePainter::rowEvent(QEvent* event, const QRect& rowRect, const MessageItemContext& ctx) {
  if (!ctx.message || ctx.fromUser) return PlainMessagePainter::rowEvent(event, rowRect, ctx);
  const auto type = event->type();
  if (type != QEvent::MouseButtonPress && type != QEvent::MouseButtonRelease && type != QEvent::MouseMove &&
      type != QEvent::MouseButtonDblClick)
    return false;
  auto* mouse = static_cast<QMouseEvent*>(event);
  const QRect target = itemRect(rowRect, ctx);
  MessageItem* item = itemFor(ctx, target.width());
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
  if (repaint) repaint(ctx.row);
  if (relayout) relayout(ctx.row);
  return forwarded.isAccepted() || child != item;
}

}  // namespace corvelle::app
