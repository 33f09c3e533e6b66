/*
 * Cuts a reply into text and code segments in one pass over its lines, in source order. Text lines
 * gather in a buffer that is flushed when a fence opens and again at the end. Code lines gather in
 * a body of their own, and the language comes from the fence word or from how the body starts. The
 * trim helpers serve both the fence test and the clean-up.
 */
#include "conversation/rendering/reply_segments.h"

#include <QRegularExpression>
#include <QStringList>

namespace corvelle::app {

bool isTrimSpace(QChar c) {
  const char16_t u = c.unicode();
  // Carriage return is in the first range, so a fence line ending in CR LF still gives a clean
  // info string after the split at LF.
  return (u >= 0x09 && u <= 0x0D) || u == 0x20 || u == 0x85 || u == 0xA0 || u == 0x1680 ||
         (u >= 0x2000 && u <= 0x200A) || u == 0x2028 || u == 0x2029 || u == 0x202F || u == 0x205F || u == 0x3000 ||
         u == 0xFEFF;
}

QString trimLeft(const QString& s) {
  qsizetype i = 0;
  while (i < s.size() && isTrimSpace(s.at(i))) ++i;
  return i == 0 ? s : s.mid(i);
}

QString trimRight(const QString& s) {
  qsizetype n = s.size();
  while (n > 0 && isTrimSpace(s.at(n - 1))) --n;
  return n == s.size() ? s : s.left(n);
}

QString trimBoth(const QString& s) { return trimLeft(trimRight(s)); }

bool ReplySegment::isHtml() const {
  return language && language->compare(QLatin1String("html"), Qt::CaseInsensitive) == 0;
}

bool ReplySegment::isSvg() const {
  return language && language->compare(QLatin1String("svg"), Qt::CaseInsensitive) == 0;
}

bool ReplySegment::isComplexHtml() const {
  return isHtml() && (content.contains(QLatin1String("<style")) || content.contains(QLatin1String("<script")) ||
                      content.contains(QLatin1String("<canvas")) || content.contains(QLatin1String("<iframe")));
}

namespace {

bool opensFence(const QString& line) { return trimLeft(line).startsWith(QLatin1String("```")); }

// Lines joined with "\n", where an empty buffer takes an empty line as nothing.
void appendLine(QString& buffer, const QString& line) {
  // Leading empty lines vanish, inner ones stay: "", "a", "", "b" gives "a", a blank line, then
  // "b".
  if (!buffer.isEmpty()) buffer.append(QLatin1Char('\n'));
  buffer.append(line);
}

}  // namespace

std::vector<ReplySegment> extractMessageSegments(const QString& text) {
  static const QRegularExpression splitter(QStringLiteral("[\\s:]"));
  std::vector<ReplySegment> out;
  const QStringList lines = text.split(QLatin1Char('\n'));
  QString buffer;
  const auto flushText = [&] {
    if (buffer.isEmpty()) return;
    // Only text is trimmed at its end; a code body keeps its trailing blank lines.
    out.push_back({trimRight(buffer), std::nullopt, std::nullopt, false});
    buffer.clear();
  };
  for (qsizetype i = 0; i < lines.size(); ++i) {
    if (!opensFence(lines.at(i))) {
      appendLine(buffer, lines.at(i));
      continue;
    }
    flushText();
    ReplySegment code;
    code.isCode = true;
    const QString info = trimBoth(trimLeft(lines.at(i)).mid(3));
    if (!info.isEmpty()) code.infoString = info;
    // "python:src/a.py" gives "python", while a bare "src/a.py" holds a slash and sets no
    // language. The info string keeps the full text either way.
    const QString word = info.split(splitter).value(0).toLower();
    if (!word.isEmpty() && !word.contains(QLatin1Char('/')) && !word.contains(QLatin1Char('.'))) code.language = word;
    QString body;
    // Shares the outer index: it stops on the closing fence, which the outer increment then skips.
    for (++i; i < lines.size() && !opensFence(lines.at(i)); ++i) appendLine(body, lines.at(i));
    // The content overrides other fence words, so an "xml" block starting with <svg becomes "svg",
    // but a block marked "html" stays so.
    if (!code.isSvg() && !code.isHtml()) {
      const QString head = trimLeft(body).toLower();
      if (head.startsWith(QLatin1String("<svg")))
        code.language = QStringLiteral("svg");
      else if (head.startsWith(QLatin1String("<!doctype")) || head.startsWith(QLatin1String("<html")))
        code.language = QStringLiteral("html");
    }
    code.content = body;
    out.push_back(std::move(code));
  }
  flushText();
  return out;
}

}  // namespace corvelle::app
