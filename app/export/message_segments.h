#pragma once

#include <QString>

#include <optional>
#include <vector>

namespace corvelle::app {

// One piece of a message: the code of a fenced block, or the text between two blocks.
struct MessageSegment {
  QString text;
  std::optional<QString> language;  // lower case; none when empty or when it holds "/" or "."
  std::optional<QString> info;      // the text after the opening fence, trimmed
  bool isCode = false;

  bool isSvg() const { return language && language->compare(QStringLiteral("svg"), Qt::CaseInsensitive) == 0; }
  bool isHtml() const { return language && language->compare(QStringLiteral("html"), Qt::CaseInsensitive) == 0; }
  bool isComplexHtml() const;
};

// Splits a message at its fences: a line whose left-trimmed form starts with ``` opens a block
// that runs to the next such line or the end. A block's language is the info's first word
// (split at whitespace or ":"); a block without svg/html whose body starts with <svg counts
// as svg, one starting with <!doctype or <html as html.
std::vector<MessageSegment> splitMessageSegments(const QString& text);

}  // namespace corvelle::app
