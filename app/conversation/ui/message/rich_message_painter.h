#pragma once

#include "conversation/ui/plain_message_painter.h"

#include <QPointer>
#include <QString>

#include <list>
#include <memory>
#include <unordered_map>

class QWidget;

namespace corvelle::app {

class MessageItem;

// Text messages drawn by the rich message item: the list measures and paints rows, so each
// message keeps one item widget that lives off screen; it is laid out for the row's width,
// drawn into the row, and gets the row's mouse events. The person's messages stay with
// the plain painter's bubbles (and its colours and font, which the column sets).
class RichMessagePainter : public PlainMessagePainter {
 public:
  RichMessagePainter();
  ~RichMessagePainter() override;

  int heightForWidth(const MessageItemContext& item, int rowWidth) override;
  void paint(QPainter* painter, const QRect& rowRect, const MessageItemContext& item) override;
  bool rowEvent(QEvent* event, const QRect& rowRect, const MessageItemContext& item) override;

  // Installs this painter as the list's text-message painter.
  static void install();

 private:
  MessageItem* itemFor(const MessageItemContext& item, int width);
  QRect itemRect(const QRect& rowRect, const MessageItemContext& item) const;
  int headerHeight(const MessageItemContext& item) const;

  std::unique_ptr<QWidget> _host;
  std::unordered_map<QString, MessageItem*> _items;
  std::list<QString> _recent;  // most recent first; at most a few hundred items are kept
  std::unordered_map<QString, int> _rows;
  QPointer<QWidget> _pressed;
};

}  // namespace corvelle::app
