#pragma once

#include "export/pdf_blocks.h"
#include "export/pdf_text.h"

#include <QByteArray>
#include <QHash>
#include <QString>

#include <vector>

namespace corvelle::app {

// One rendered formula: a PNG and its size in points (the PNG holds three times as many
// pixels each way).
struct LatexImage {
  QByteArray png;
  double width = 0;
  double height = 0;
};

// Trimmed formula text → picture; SVG source → PNG bytes.
using FormulaImages = QHash<QString, LatexImage>;
using SvgImages = QHash<QString, QByteArray>;

// The Markdown of one chat message as page blocks, line by line: headings, bullet and
// numbered lists, fenced code (SVG as its picture, simple HTML as a small layout), quotes,
// tables, rules, display formulas (their picture, else their text) and paragraphs.
std::vector<PdfBlock> parseMarkdownToPdfBlocks(const QString& text, const FormulaImages& formulas = {},
                                               const SvgImages& svgs = {}, PdfCharset charset = PdfCharset::Unicode);

// One line as rich text of 11 pt: bold, italic, code and inline formulas; runs do not nest.
std::vector<PdfSpan> parseInlineMarkdown(const QString& line, const FormulaImages& formulas = {},
                                         PdfCharset charset = PdfCharset::Unicode);

// Code in grey boxes of at most 60 lines each.
std::vector<PdfBlock> buildPdfCodeBlocks(const QString& code, PdfCharset charset = PdfCharset::Unicode);

}  // namespace corvelle::app
