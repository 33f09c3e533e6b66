/*
 * Holds the small constructors for spans, text blocks and boxes, and the reverse step that reads a
 * block tree back as plain text. The constructors fill in the common fields and leave the others
 * at their defaults, for callers to adjust on the returned value.
 */
#include "export/pdf_blocks.h"

namespace corvelle::app {

QString spansText(const std::vector<PdfSpan>& spans) {
  QString out;
  for (const auto& s : spans) out += s.text;
  return out;
}

QString PdfTableCell::text() const { return spansText(spans); }

PdfSpan pdfSpan(const QString& text, double size, bool bold, bool italic) {
  PdfSpan s;
  s.text = text;
  s.size = size;
  s.bold = bold;
  s.italic = italic;
  return s;
}

QString PdfBlock::plainText() const {
  switch (kind) {
    case Kind::Text:
      return spansText(spans);
    case Kind::Row:
      return spansText(lead) + spansText(spans);
    case Kind::Box:
    // Recurses into the children, one per line. A picture or rule adds an empty line, so "a", a
    // picture and "b" read as "a", a blank line and "b".
    case Kind::Column: {
      QStringList parts;
      for (const auto& c : children) parts << c.plainText();
      return parts.join(QLatin1Char('\n'));
    }
    case Kind::Table: {
      QStringList rows;
      for (const auto& row : table.rows) {
        QStringList cells;
        for (const auto& cell : row) cells << cell.text();
        rows << cells.join(QLatin1Char('|'));
      }
      return rows.join(QLatin1Char('\n'));
    }
    case Kind::Rule:
    case Kind::Image:
      return {};
  }
  return {};
}

PdfBlock PdfBlock::text(std::vector<PdfSpan> spans, double below, double above) {
  PdfBlock b;
  b.kind = Kind::Text;
  b.spans = std::move(spans);
  b.below = below;
  b.above = above;
  return b;
}

PdfBlock PdfBlock::box(std::vector<PdfBlock> children, double inset, const QColor& background) {
  PdfBlock b;
  b.kind = Kind::Box;
  b.children = std::move(children);
  // One inset serves all four sides; a caller that needs uneven ones overwrites them afterwards.
  b.insetLeft = b.insetTop = b.insetRight = b.insetBottom = inset;
  b.background = background;
  return b;
}

}  // namespace corvelle::app
