#pragma once

#include "conversation/ui/message_item_painter.h"

#include <QCache>
#include <QColor>
#include <QFont>
#include <QPixmap>

namespace corvelle::app {

// Colours the plain painter draws with; the shell fills them from the theme.
struct MessagePaintColors {
  QColor text = QColor(0x1C, 0x1B, 0x1F);
  QColor mutedText = QColor(0x49, 0x45, 0x4F);
  QColor userBubble = QColor(0xE8, 0xE0, 0xF5);
  QColor fileCard = QColor(0xF0, 0xF0, 0xF5);
  QColor accent = QColor(0x67, 0x50, 0xA4);
};

// Geometry shared by the painters of the list.
struct MessageRowMetrics {
  static int topGap(const MessageItemContext& item) { return item.groupedWithPrevious ? 2 : 10; }
  static constexpr int kDateHeaderHeight = 30;
  static constexpr int kBubblePadH = 14;
  static constexpr int kBubblePadV = 10;
  static constexpr int kBubbleRadius = 24;
  static constexpr int kBottomGap = 2;
  // The message area of a row: messageWidth wide, centred in the row.
  static QRect messageArea(const QRect& row, const MessageItemContext& item);
  // The date header's text for a message time.
  static QString dateHeaderText(const QDateTime& time);
};

// The list's own painter: wrapped plain text in the person's bubbles, images at their
// display width and the file card of an attached audio file.
class PlainMessagePainter : public MessageItemPainter {
 public:
  PlainMessagePainter();
  void setFont(const QFont& font) {
    _font = font;
    _paragraphSizes.clear();
  }
  void setColors(const MessagePaintColors& colors) { _colors = colors; }

  int heightForWidth(const MessageItemContext& item, int rowWidth) override;
  void paint(QPainter* painter, const QRect& rowRect, const MessageItemContext& item) override;

 private:
  int headerHeight(const MessageItemContext& item) const;
  QRect textBubble(const QRect& area, const MessageItemContext& item, int* textHeight) const;
  QSize imageSize(const MessageItemContext& item) const;
  const QPixmap* image(const ChatMessage& message);
  void paintHeader(QPainter* painter, const QRect& rowRect, const MessageItemContext& item) const;

  struct Paragraph {
    QString text;
    int width = 0;
    int height = 0;  // the empty line after it included
  };
  QList<Paragraph> paragraphs(const QString& text, int width) const;

  QFont _font;
  MessagePaintColors _colors;
  QCache<QString, QPixmap> _images;
  mutable QCache<QPair<int, QString>, QSize> _paragraphSizes{4000};
};

}  // namespace corvelle::app
