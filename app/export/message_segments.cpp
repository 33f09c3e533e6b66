/*
 * Cuts a message into alternating runs of text and fenced code with a single pass over its lines.
 * Text lines gather in a buffer that is flushed before a block is added and once more at the end,
 * which keeps the segments in message order.
 */
#include "export/message_segments.h"

#include <QRegularExpression>
#include <QStringList>

namespace corvelle::app {

// The tag search is case-sensitive and applies only to segments whose language is html.
bool MessageSegment::isComplexHtml() const {
  return isHtml() && (text.contains(QStringLiteral("<style")) || text.contains(QStringLiteral("<script")) ||
                      text.contains(QStringLiteral("<canvas")) || text.contains(QStringLiteral("<iframe")));
}

namespace {

QString leftTrimmed(const QString& s) {
  qsizetype i = 0;
  while (i < s.size() && s.at(i).isSpace()) ++i;
  return s.mid(i);
}

QString rightTrimmed(const QString& s) {
  qsizetype n = s.size();
  while (n > 0 && s.at(n - 1).isSpace()) --n;
  return s.left(n);
}

}  // namespace

std::vector<MessageSegment> splitMessageSegments(const QString& text) {
  std::vector<MessageSegment> out;
  const QStringList lines = text.split(QLatin1Char('\n'));
  QStringList pending;
  // Only the right end is trimmed, so indentation and blank lines at the start survive. A run of
  // nothing but white space gives no segment.
  auto flushText = [&] {
    const QString joined = rightTrimmed(pending.join(QLatin1Char('\n')));
    if (!joined.isEmpty()) out.push_back({joined, std::nullopt, std::nullopt, false});
    pending.clear();
  };
  static const QRegularExpression wordSplit(QStringLiteral("[\\s:]"));
  for (qsizetype i = 0; i < lines.size(); ++i) {
    const QString left = leftTrimmed(lines.at(i));
    if (!left.startsWith(QStringLiteral("```"))) {
      pending << lines.at(i);
      continue;
    }
    flushText();
    MessageSegment block;
    block.isCode = true;
    const QString info = left.mid(3).trimmed();
    if (!info.isEmpty()) block.info = info;
    // "python:src/a.py" gives "python". "src/main.cpp" is taken for a path, so the block has info
    // but no language.
    const QString word = info.split(wordSplit).value(0).toLower();
    if (!word.isEmpty() && !word.contains(QLatin1Char('/')) && !word.contains(QLatin1Char('.'))) block.language = word;
    QStringList body;
    ++i;
    while (i < lines.size() && !leftTrimmed(lines.at(i)).startsWith(QStringLiteral("```"))) body << lines.at(i++);
    block.text = body.join(QLatin1Char('\n'));
    // The body overrides a different label: a block marked xml that starts with <svg becomes svg.
    if (!block.isSvg() && !block.isHtml()) {
      const QString head = leftTrimmed(block.text).toLower();
      if (head.startsWith(QStringLiteral("<svg")))
        block.language = QStringLiteral("svg");
      else if (head.startsWith(QStringLiteral("<!doctype")) || head.startsWith(QStringLiteral("<html")))
        block.language = QStringLiteral("html");
    }
    out.push_back(std::move(block));
  }
  flushText();
  return out;
}

}  // namespace corvelle::app
