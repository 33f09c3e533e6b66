/*
 * Measures and paints message rows: text, images and file cards, each below an optional date
 * header. heightForWidth and paint take their sizes from the same helpers, and these must stay
 * shared, or rows would overlap or leave gaps. Two caches save work between calls: paragraph sizes
 * by width and text, and decoded pixmaps by message id. Painting an image row decodes the picture
 * when it is not cached, while measuring the row needs only the metadata.
 */
#include "conversation/ui/plain_message_painter.h"

#include <QFileInfo>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QImageReader>
#include <QLocale>
#include <QPainter>
#include <QPainterPath>
#include <QTextOption>

#include <algorithm>

namespace corvelle::app {

namespace {

constexpr int kFileCardHeight = 64;
const QString kDataPrefix = QStringLiteral("data:image/");

// Steps are 1024: 1023 gives "1023 B", 1536 gives "1.5 KB" and 1048576 gives "1.0 MB".
QString fileSizeText(qint64 bytes) {
  if (bytes >= 1024 * 1024) return QString::number(bytes / (1024.0 * 1024.0), 'f', 1) + QStringLiteral(" MB");
  if (bytes >= 1024) return QString::number(bytes / 1024.0, 'f', 1) + QStringLiteral(" KB");
  return QString::number(bytes) + QStringLiteral(" B");
}

// Takes either an inline data URI, whose bytes follow the first comma as base64, or a file path. A
// missing comma or unreadable data gives a null image, which the caller has to test for.
QImage decode(const QString& uri) {
  if (uri.startsWith(kDataPrefix)) {
    const auto comma = uri.indexOf(QLatin1Char(','));
    if (comma < 0) return {};
    return QImage::fromData(QByteArray::fromBase64(uri.mid(comma + 1).toLatin1()));
  }
  QImageReader reader(uri);
  // Applies the orientation stored in the file, so a photo taken sideways comes out upright.
  reader.setAutoTransform(true);
  return reader.read();
}

}  // namespace

// Centres the message column in the row: a row of 1000 with a message width of 760 starts it 120
// from the left. A width of 0 means the whole row, and a narrow row limits the column to its own
// width.
QRect MessageRowMetrics::messageArea(const QRect& row, const MessageItemContext& item) {
  const int w = std::min(row.width(), item.messageWidth > 0 ? item.messageWidth : row.width());
  return {row.x() + (row.width() - w) / 2, row.y(), w, row.height()};
}

QString MessageRowMetrics::dateHeaderText(const QDateTime& time) {
  return QLocale().toString(time.toLocalTime(), QLocale::ShortFormat);
}

// Each pixmap is inserted at the default cost of 1, so at most 24 are kept.
PlainMessagePainter::PlainMessagePainter() : _images(24) {}

int PlainMessagePainter::headerHeight(const MessageItemContext& item) const {
  return MessageRowMetrics::topGap(item) + (item.dateHeader ? MessageRowMetrics::kDateHeaderHeight : 0);
}

// Returns the bubble at y 0; the caller moves it into place. In an area 600 wide the person's
// bubble takes at most 510, padding included, and shrinks to its widest paragraph, while the
// assistant's text has the full width. Empty text still gets one line of height.
QRect PlainMessagePainter::textBubble(const QRect& area, const MessageItemContext& item, int* textHeight) const {
  const QFontMetrics fm(_font);
  const int pad = MessageRowMetrics::kBubblePadH;
  const int maxText = std::max(40, (item.fromUser ? area.width() * 85 / 100 : area.width()) - 2 * pad);
  int widest = 0;
  int height = 0;
  for (const auto& block : paragraphs(item.message->text, maxText)) {
    widest = std::max(widest, block.width);
    height += block.height;
  }
  *textHeight = std::max(height, fm.height());
  // The spare pixel leaves room for rounding, so text that just fits when measured does not wrap
  // when drawn.
  const int w = (item.fromUser ? std::min(maxText, widest + 1) : maxText) + 2 * pad;
  const int h = *textHeight + 2 * MessageRowMetrics::kBubblePadV;
  // The person's bubbles sit at the end side, the assistant's text at the start side.
  const bool rtl = QGuiApplication::isRightToLeft();
  const bool atRight = item.fromUser != rtl;
  // QRect::right() is x + width - 1, hence the + 1: in an area from 0 to 599 a bubble of 200
  // starts at 400 and ends flush.
  const int x = atRight ? area.right() - w + 1 : area.x();
  return {x, 0, w, h};
}

// A long reply is laid out a paragraph at a time, and each paragraph's size is kept, so a
// streamed reply measures only its growing last paragraph and paints only what is in view.
QList<PlainMessagePainter::Paragraph> PlainMessagePainter::paragraphs(const QString& text, int width) const {
  const QFontMetrics fm(_font);
  QList<Paragraph> out;
  const QStringList parts = text.split(QStringLiteral("\n\n"));
  for (qsizetype i = 0; i < parts.size(); ++i) {
    Paragraph block;
    block.text = parts.at(i);
    // Wrapping depends on both width and text, so a paragraph that grows gets a new entry while
    // the finished ones before it are found again.
    const auto key = qMakePair(width, block.text);
    if (const QSize* known = _paragraphSizes.object(key)) {
      block.width = known->width();
      block.height = known->height();
    } else {
      // The height of 1 << 20 stands for no limit; only the width makes the text wrap.
      const QRect bound = fm.boundingRect(QRect(0, 0, width, 1 << 20), Qt::TextWordWrap, block.text);
      block.width = bound.width();
      block.height = std::max(bound.height(), fm.height());
      // The cache owns the new QSize. It is stored without the gap added below, since the same
      // paragraph may be last now and followed by another later.
      _paragraphSizes.insert(key, new QSize(block.width, block.height));
    }
    // The empty line between paragraphs.
    if (i + 1 < parts.size()) block.height += fm.lineSpacing();
    out << block;
  }
  return out;
}

// Uses only the metadata, so the row's height does not depend on whether the picture can be
// loaded. On the desktop 1000 x 500 becomes 360 x 180, a picture without dimensions gets 360 x
// 270, and a very tall one stops at 800.
QSize PlainMessagePainter::imageSize(const MessageItemContext& item) const {
  const int width = item.desktopLayout ? 360 : 160;
  const auto& m = *item.message;
  const double w = m.metadata.value(QStringLiteral("width")).toDouble();
  const double h = m.metadata.value(QStringLiteral("height")).toDouble();
  const int height = (w > 0 && h > 0) ? static_cast<int>(width * h / w) : width * 3 / 4;
  return {width, std::clamp(height, 24, 800)};
}

// The cache owns the pixmap and a later insert may evict it, so use the pointer at once and do not
// keep it. A failed decode is not cached and is tried again at the next call.
const QPixmap* PlainMessagePainter::image(const ChatMessage& message) {
  if (auto* cached = _images.object(message.id)) return cached;
  const QImage img = decode(message.imageUri);
  if (img.isNull()) return nullptr;
  auto* pixmap = new QPixmap(QPixmap::fromImage(img));
  _images.insert(message.id, pixmap);
  return pixmap;
}

int PlainMessagePainter::heightForWidth(const MessageItemContext& item, int rowWidth) {
  // Only the width matters for measuring, so the row is given no height.
  const QRect area = MessageRowMetrics::messageArea(QRect(0, 0, rowWidth, 0), item);
  int body = 0;
  switch (item.message->kind) {
    case ChatMessage::Kind::Text: {
      int textHeight = 0;
      body = textBubble(area, item, &textHeight).height();
      break;
    }
    case ChatMessage::Kind::Image:
      body = imageSize(item).height();
      break;
    case ChatMessage::Kind::File:
      body = kFileCardHeight;
      break;
  }
  return headerHeight(item) + body + MessageRowMetrics::kBottomGap;
}

void PlainMessagePainter::paintHeader(QPainter* painter, const QRect& rowRect, const MessageItemContext& item) const {
  if (!item.dateHeader) return;
  QFont small = _font;
  // A font sized in pixels reports a point size of -1; the floor of 7 keeps the result valid in
  // that case too.
  small.setPointSizeF(std::max(7.0, _font.pointSizeF() - 1.5));
  painter->setFont(small);
  painter->setPen(_colors.mutedText);
  const QRect header(rowRect.x(), rowRect.y() + MessageRowMetrics::topGap(item), rowRect.width(),
                     MessageRowMetrics::kDateHeaderHeight);
  painter->drawText(header, Qt::AlignCenter, MessageRowMetrics::dateHeaderText(item.message->createdAt));
}

void PlainMessagePainter::paint(QPainter* painter, const QRect& rowRect, const MessageItemContext& item) {
  painter->setRenderHint(QPainter::Antialiasing, true);
  paintHeader(painter, rowRect, item);
  QRect area = MessageRowMetrics::messageArea(rowRect, item);
  // Moves only the top edge, so the content starts below the same header height that
  // heightForWidth counted.
  area.setTop(rowRect.y() + headerHeight(item));
  const auto& m = *item.message;
  // paintHeader may have left its smaller font on the painter.
  painter->setFont(_font);

  if (m.kind == ChatMessage::Kind::Image) {
    const QSize size = imageSize(item);
    const QRect target(item.fromUser ? area.right() - size.width() + 1 : area.x(), area.y(), size.width(),
                       size.height());
    QPainterPath clip;
    clip.addRoundedRect(target, 12, 12);
    painter->setClipPath(clip);
    if (const QPixmap* pixmap = image(m)) {
      painter->drawPixmap(target, *pixmap);
    } else {
      // Without a pixmap the same rectangle is filled and shows the message's text, so the row
      // keeps its measured size.
      painter->fillRect(target, _colors.fileCard);
      painter->setPen(_colors.mutedText);
      painter->drawText(target, Qt::AlignCenter | Qt::TextWordWrap, m.text);
    }
    painter->setClipping(false);
    return;
  }

  if (m.kind == ChatMessage::Kind::File) {
    const QFontMetrics fm(_font);
    const int w = std::min(area.width() * 85 / 100, 320);
    const QRect card(item.fromUser ? area.right() - w + 1 : area.x(), area.y(), w, kFileCardHeight);
    const qreal radius = std::min<qreal>(MessageRowMetrics::kBubbleRadius, card.height() / 2.0);
    painter->setPen(Qt::NoPen);
    painter->setBrush(item.fromUser ? _colors.userBubble : _colors.fileCard);
    painter->drawRoundedRect(card, radius, radius);
    const QRect icon(card.x() + 14, card.y() + 14, 28, 36);
    painter->setBrush(_colors.accent);
    painter->drawRoundedRect(icon, 4, 4);
    painter->setPen(_colors.text);
    // The 26 is made up of the 12 between icon and name and 14 left free at the card's end.
    const QRect name(icon.right() + 12, card.y() + 12, card.right() - icon.right() - 26, fm.height());
    // Shortened in the middle, so the end of a long file name, with its extension, stays readable.
    painter->drawText(name, Qt::AlignLeft | Qt::AlignVCenter, fm.elidedText(m.text, Qt::ElideMiddle, name.width()));
    painter->setPen(_colors.mutedText);
    painter->drawText(name.translated(0, fm.height() + 4), Qt::AlignLeft | Qt::AlignVCenter, fileSizeText(m.imageSize));
    return;
  }

  int textHeight = 0;
  QRect bubble = textBubble(area, item, &textHeight);
  // textBubble leaves y at 0, so the bubble is moved below the header here.
  bubble.moveTop(area.y());
  if (item.fromUser) {
    const qreal radius = std::min<qreal>(MessageRowMetrics::kBubbleRadius, bubble.height() / 2.0);
    painter->setPen(Qt::NoPen);
    painter->setBrush(_colors.userBubble);
    painter->drawRoundedRect(bubble, radius, radius);
  }
  painter->setPen(_colors.text);
  const QRect textRect = bubble.adjusted(MessageRowMetrics::kBubblePadH, MessageRowMetrics::kBubblePadV,
                                         -MessageRowMetrics::kBubblePadH, -MessageRowMetrics::kBubblePadV);
  // Each text runs in its own direction, whatever the interface's direction is.
  QTextOption option;
  option.setWrapMode(QTextOption::WordWrap);
  option.setTextDirection(m.text.isRightToLeft() ? Qt::RightToLeft : Qt::LeftToRight);
  // AlignAbsolute keeps Qt from swapping left and right for right-to-left text, which would undo
  // the choice made here.
  option.setAlignment(Qt::AlignAbsolute | (m.text.isRightToLeft() ? Qt::AlignRight : Qt::AlignLeft));
  // Without a clip the painter's whole window counts as visible.
  const QRect visible = painter->hasClipping() ? painter->clipBoundingRect().toAlignedRect() : painter->window();
  int y = textRect.y();
  for (const auto& block : paragraphs(m.text, textRect.width())) {
    const QRect blockRect(textRect.x(), y, textRect.width(), block.height);
    if (blockRect.bottom() >= visible.top() && blockRect.top() <= visible.bottom())
      painter->drawText(QRectF(blockRect), block.text, option);
    // Advances for skipped paragraphs too, so the ones in view land at their measured place.
    y += block.height;
  }
}

}  // namespace corvelle::app
