#pragma once

#include <QString>

#include <optional>
#include <vector>

namespace corvelle::app {

// One piece of a reply: a run of text, or the code of a fenced block without its fences.
struct ReplySegment {
  QString content;
  std::optional<QString> language;    // code: lower-cased fence word, or "svg"/"html" sniffed
  std::optional<QString> infoString;  // code: the text after the opening fence, trimmed
  bool isCode = false;

  bool isHtml() const;
  bool isSvg() const;
  // HTML that needs a real browser to look right.
  bool isComplexHtml() const;
};

// Splits a reply at its fences. Any line whose left-trimmed form starts with ``` closes an
// open block (even one with a language); an unclosed block runs to the end. Never fails.
std::vector<ReplySegment> extractMessageSegments(const QString& text);

// The white space that trimming removes: ASCII, U+0085, U+00A0, U+1680, U+2000–U+200A,
// U+2028, U+2029, U+202F, U+205F, U+3000, U+FEFF.
bool isTrimSpace(QChar c);
QString trimLeft(const QString& s);
QString trimRight(const QString& s);
QString trimBoth(const QString& s);

}  // namespace corvelle::app
