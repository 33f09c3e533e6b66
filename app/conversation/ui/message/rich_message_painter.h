#pragma once

#include "conversation/ui/plain_message_painter.h"

#include <QPixmap>
#include <QPointer>
#include <QString>
#include <QVariantMap>

#include <climits>
#include <list>
#include <memory>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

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
  // What an item shows depends on: the message, the width, the theme and the reply state.
  struct Shown {
    QString text;
    QVariantMap metadata;
    QString state;
    int width = 0;
    bool operator==(const Shown& o) const {
      return width == o.width && text == o.text && state == o.state && metadata == o.metadata;
    }
  };
  Shown shownFor(const MessageItemContext& item, int width) const;
  MessageItem* itemFor(const MessageItemContext& item, int width);
  QRect itemRect(const QRect& rowRect, const MessageItemContext& item) const;
  int headerHeight(const MessageItemContext& item) const;

  std::unordered_map<QString, MessageItem*> _items;
  std::list<QString> _recent;  // most recent first; at most a few hundred items are kept
  std::unordered_map<QString, std::list<QString>::iterator> _recentAt;  // each id's place in _recent
  std::unordered_map<QString, int> _rows;
  // Each item's last setting, and its last drawing: a row in view is drawn again only when
  // what it shows changed, its own widgets changed, or the mouse used it.
  std::unordered_map<QString, Shown> _set;
  // The part of an item drawn last (item coordinates) and its picture: only what the view
  // shows, with a margin for scrolling, never a long reply whole.
  // After a streamed piece, the rows above `validAbove` still show what the item shows: a frame
  // draws only the rows below it, and those the picture did not hold.
  struct Drawn {
    QRect part;
    QSize itemSize;
    QPixmap pixmap;
    int validAbove = INT_MAX;
    // Where the item's widgets were (item coordinates), to find what moved since.
    std::vector<std::pair<const QWidget*, QRect>> places;
  };
  std::unordered_map<QString, Drawn> _drawn;
  std::unordered_set<QString> _changing;  // changed since they were last drawn
  std::unique_ptr<QObject> _watcher;
  bool _settingItem = false;
  QPointer<QWidget> _pressed;
};

}  // namespace corvelle::app
