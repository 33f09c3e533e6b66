#include "chat_turns/thinking_parser.h"

namespace corvelle::app {

const QStringList& ThinkingParser::thinkingStartMarkers() {
  // A longer marker stands before its own prefix: the first match in list order wins.
  static const QStringList markers = {
      QStringLiteral("<think>"),           QStringLiteral("<thinking>"),        QStringLiteral("<|start_thinking|>"),
      QStringLiteral("<REASONING>"),       QStringLiteral("<unused94>thought"), QStringLiteral("<unused94>"),
      QStringLiteral("<|channel>thought"), QStringLiteral("<|channel>")};
  return markers;
}

const QStringList& ThinkingParser::thinkingEndMarkers() {
  static const QStringList markers = {QStringLiteral("</think>"),         QStringLiteral("</thinking>"),
                                      QStringLiteral("<|end_thinking|>"), QStringLiteral("</REASONING>"),
                                      QStringLiteral("<unused95>"),       QStringLiteral("<channel|>")};
  return markers;
}

ParsedMessage ThinkingParser::parse(const QString& text) {
  // Every marker begins with "<": a reply without one is answered by a single scan, which
  // keeps the split cheap when it runs after each piece of a long reply.
  if (!text.contains(QLatin1Char('<'))) return ParsedMessage{std::nullopt, text};
  for (const QString& end : thinkingEndMarkers()) {
    const qsizetype at = text.indexOf(end);
    if (at < 0) continue;
    QString thinking = text.left(at).trimmed();
    for (const QString& start : thinkingStartMarkers()) {
      if (thinking.startsWith(start)) {
        thinking = thinking.mid(start.size()).trimmed();
        break;
      }
    }
    return ParsedMessage{thinking, text.mid(at + end.size()).trimmed()};
  }
  for (const QString& start : thinkingStartMarkers()) {
    if (text.startsWith(start)) {
      const QString rest = text.mid(start.size()).trimmed();
      return ParsedMessage{rest, rest};
    }
  }
  return ParsedMessage{std::nullopt, text};
}

QString ThinkingParser::removeThinking(const QString& text) { return parse(text).content; }

}  // namespace corvelle::app
