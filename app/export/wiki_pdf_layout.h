#pragma once

#include "export/pdf_blocks.h"

#include <QString>

#include <vector>

namespace corvelle::app {

// The simpler Markdown layout of the wiki's PDF: headings with inline marks, bullets that keep
// their depth, numbered lists with their own numbers, code, and tables whose first row is the
// header; every other line is a paragraph. Text is cleaned by sanitizePdfText.
std::vector<PdfBlock> buildWikiPdfMarkdown(const QString& markdown);

// Rich text of one line: ***bold italic***, **bold**, __bold__, *italic*, _italic_, `code`
// (one point smaller on grey), ~~struck~~; the rest at `size`, bold when `baseBold`.
std::vector<PdfSpan> buildRichText(const QString& text, double size, bool baseBold = false);

}  // namespace corvelle::app
