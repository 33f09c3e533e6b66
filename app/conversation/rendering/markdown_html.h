#pragma once

#include "conversation/rendering/markdown_tree.h"

#include <QColor>
#include <QString>

namespace corvelle::app {

// Colours and sizes a reply's text is drawn with.
struct MarkdownStyle {
  bool dark = false;
  QColor text = Qt::black;
  QColor muted = QColor(0x70, 0x70, 0x70);
  QColor link = QColor(0x1A, 0x5F, 0xB4);
  QColor codeBackground = QColor(0xEE, 0xEE, 0xEE);
  QColor quoteBackground = QColor(0xEC, 0xEC, 0xEC);
  QColor border = QColor(0xCC, 0xCC, 0xCC);
  int fontPx = 16;
  QString serifFamily;  // empty: the interface font
  QString monoFamily = QStringLiteral("monospace");

  bool operator==(const MarkdownStyle&) const = default;
};

// Qt rich text for a Document node (one block of ordinary markdown). Images are never
// fetched: they show as a link with their alternative text. Formulas show as their source
// in a math face, with the common TeX symbols, fractions, powers and indices set in Unicode.
QString markdownHtml(const MdNode& document, const MarkdownStyle& style);

// A TeX formula as rich text in the math face.
QString texToHtml(const QString& formula);

QString htmlEscape(const QString& text);

}  // namespace corvelle::app
