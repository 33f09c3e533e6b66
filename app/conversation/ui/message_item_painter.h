#pragma once

#include "chat_session/chat_message.h"

#include <QRect>

#include <functional>
#include <memory>

class QEvent;
class QPainter;
class QPalette;
class QWidget;

namespace corvelle::app {

// What one row of the message list knows about its message when it is measured or painted.
struct MessageItemContext {
  const ChatMessage* message = nullptr;
  int row = 0;
  bool fromUser = false;    // the person's message (a bubble), else the assistant's
  bool dateHeader = false;  // a date header goes above this message
  bool groupedWithPrevious = false;
  bool desktopLayout = false;
  bool darkTheme = false;
  bool hovered = false;
  int messageWidth = 0;     // the width a message may take inside the row
  QWidget* view = nullptr;  // the list's viewport: menus, tooltips and dialogs open over it
};

// Paints one message into a rect and tells its height for a width. The list keeps one
// painter per kind; a painter answers for the whole row, date header included, and never
// keeps a pointer to the message beyond the call. Heights are cached by the list per row
// and width, so `heightForWidth` is called again only when the message or the width changes.
class MessageItemPainter {
 public:
  virtual ~MessageItemPainter() = default;
  virtual int heightForWidth(const MessageItemContext& item, int rowWidth) = 0;
  virtual void paint(QPainter* painter, const QRect& rowRect, const MessageItemContext& item) = 0;
  // Mouse and hover events inside the row (positions relative to the list's viewport);
  // true when the painter used the event. `relayout` tells the list the row's height may
  // have changed; `repaint` redraws the row.
  virtual bool rowEvent(QEvent* /*event*/, const QRect& /*rowRect*/, const MessageItemContext& /*item*/) {
    return false;
  }
  std::function<void(int row)> relayout;
  std::function<void(int row)> repaint;
};

// The painter for text messages. Start-up (or the rich message item) installs a factory;
// without one the list uses its plain painter.
using MessageItemPainterFactory = std::function<std::unique_ptr<MessageItemPainter>()>;
void setTextMessagePainterFactory(MessageItemPainterFactory factory);
const MessageItemPainterFactory& textMessagePainterFactory();

}  // namespace corvelle::app
