#pragma once

#include "export/pdf_blocks.h"
#include "export/pdf_text.h"

#include <QString>

#include <vector>

namespace corvelle::app {

// A simple HTML fragment as page blocks: headings first, then lists, then paragraphs (the
// order of the passes, not of the document). Empty when nothing recognisable is left; the
// caller then shows the source as code.
std::vector<PdfBlock> parseHtmlToPdfBlocks(const QString& html, PdfCharset charset = PdfCharset::Unicode);

// Tags removed, lower-case line-break tags as line feeds, six entities decoded; not trimmed.
QString stripHtmlTags(const QString& html);

}  // namespace corvelle::app
