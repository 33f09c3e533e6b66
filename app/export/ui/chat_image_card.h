#pragma once

#include "chat_session/chat_message.h"

#include <QByteArray>
#include <QHash>
#include <QImage>
#include <QList>
#include <QString>
#include <QWidget>

#include <optional>

namespace corvelle::app {

// The picture card of a chat: a header with the product name and the chat title, the ten
// newest text messages (oldest at the top) as bubbles, SVG drawings as pictures, a footer.
class ChatImageCard : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kWidth = 440;

  // `newestFirst`: the open chat's messages as the chat view keeps them.
  ChatImageCard(const QList<ChatMessage>& newestFirst, const QString& title, bool dark, const QString& userId,
                QWidget* parent = nullptr);

  bool hasSvg() const { return _hasSvg; }
  int messageRows() const { return _rows; }

  // Renders the card to PNG bytes at `ratio` (lowered so the longer side stays within 16384
  // pixels, never below 1); none when nothing could be drawn.
  std::optional<QByteArray> capture(double ratio);

  // Builds, lays out and captures the card (ratio 4 with SVG drawings, else 3) and writes it
  // to <temp>/corvelle_chat_<ms>.png; the path, or none when it failed (with the write's
  // reason in `error`; it stays empty when nothing could be drawn).
  static std::optional<QString> exportAsImage(const QList<ChatMessage>& newestFirst, const QString& title, bool dark,
                                              const QString& userId, QString* error = nullptr);

  // Plain text of Markdown for a bubble: headings, emphasis, code and link marks removed.
  static QString stripMarkdown(const QString& text);

 private:
  QWidget* messageContent(const ChatMessage& message, const QColor& text, const QColor& bubble);
  QWidget* codeView(const QString& code, const QColor& text);

  bool _dark;
  bool _hasSvg = false;
  int _rows = 0;
  QHash<QString, QImage> _svgImages;
};

}  // namespace corvelle::app
