/*
 * Turns Markdown into layout blocks for a PDF in a single forward pass over its lines.
 * buildWikiPdfMarkdown looks at the line under its index, picks a kind from how that line starts,
 * and lets the chosen branch consume as many lines as belong to it. Text goes through
 * sanitizePdfText first and then, except in code and table cells, through buildRichText, which
 * cuts it into styled spans. Nothing outlives a call apart from the compiled patterns.
 */
#include "export/wiki_pdf_layout.h"

#include "export/pdf_text.h"

#include <QRegularExpression>

namespace corvelle::app {

namespace {

// Strips only the right side, because leading spaces carry the depth of a bullet. The carriage
// return of a CRLF line counts as a space and goes too.
QString rtrim(const QString& s) {
  qsizetype n = s.size();
  while (n > 0 && s.at(n - 1).isSpace()) --n;
  return s.left(n);
}

// Keeps the marker apart from the item's spans and gives it a width of its own: bullets pass 8,
// numbers 20.
PdfBlock row(double indent, double leadWidth, const QString& lead, std::vector<PdfSpan> item) {
  PdfBlock r;
  r.kind = PdfBlock::Kind::Row;
  r.indent = indent;
  r.leadWidth = leadWidth;
  r.lead = {pdfSpan(lead, 11)};
  r.spans = std::move(item);
  r.below = 2;
  return r;
}

}  // namespace

std::vector<PdfSpan> buildRichText(const QString& text, double size, bool baseBold) {
  // An empty item, such as a bare "- " inside a list, still gets one span, so the result is never
  // empty.
  if (text.isEmpty()) return {pdfSpan(text, size, baseBold)};
  // Longer markers have to come before shorter ones. If ** were tried first, "***x***" would match
  // with "*x" as its text and leave a stray "*" behind.
  static const QRegularExpression marks(
      QStringLiteral(R"(\*\*\*(.+?)\*\*\*|\*\*(.+?)\*\*|__(.+?)__|\*(.+?)\*|_(.+?)_|`(.+?)`|~~(.+?)~~)"));
  std::vector<PdfSpan> spans;
  qsizetype last = 0;
  // For "a **b** c" the loop adds "a " and a bold "b", and the tail after it adds " c". A match is
  // not searched again, so "**a _b_ c**" is bold with its underscores kept.
  for (auto it = marks.globalMatch(text); it.hasNext();) {
    const auto m = it.next();
    if (m.capturedStart() > last) spans.push_back(pdfSpan(text.mid(last, m.capturedStart() - last), size, baseBold));
    if (m.hasCaptured(1)) {
      spans.push_back(pdfSpan(m.captured(1), size, true, true));
    } else if (m.hasCaptured(2) || m.hasCaptured(3)) {
      spans.push_back(pdfSpan(m.hasCaptured(2) ? m.captured(2) : m.captured(3), size, true));
    } else if (m.hasCaptured(4) || m.hasCaptured(5)) {
      spans.push_back(pdfSpan(m.hasCaptured(4) ? m.captured(4) : m.captured(5), size, baseBold, true));
    } else if (m.hasCaptured(6)) {
      PdfSpan code = pdfSpan(m.captured(6), size - 1);
      code.background = QColor(0xEE, 0xEE, 0xEE);
      spans.push_back(code);
    } else {
      PdfSpan struck = pdfSpan(m.captured(7), size, baseBold);
      struck.strike = true;
      spans.push_back(struck);
    }
    last = m.capturedEnd();
  }
  if (last < text.size()) spans.push_back(pdfSpan(text.mid(last), size, baseBold));
  return spans;
}

std::vector<PdfBlock> buildWikiPdfMarkdown(const QString& markdown) {
  static const QRegularExpression indentedBullet(QStringLiteral(R"(^\s+[*-] )"));
  static const QRegularExpression numbered(QStringLiteral(R"(^(\d+)\.\s+(.*))"));
  static const QRegularExpression separatorPiece(QStringLiteral(R"(^[\s\-:]+$)"));
  static const QRegularExpression separatorChars(QStringLiteral(R"(^[|\-:\s]+$)"));
  const QStringList lines = markdown.split(QLatin1Char('\n'));
  std::vector<PdfBlock> blocks;
  auto isBullet = [](const QString& l) {
    return l.startsWith(QStringLiteral("* ")) || l.startsWith(QStringLiteral("- ")) ||
           indentedBullet.match(l).hasMatch();
  };
  qsizetype i = 0;
  const qsizetype n = lines.size();
  // Each branch has to move `i` on by at least one line, or the loop would not end.
  while (i < n) {
    const QString line = rtrim(lines.at(i));
    if (line.isEmpty()) {
      ++i;
      continue;
    }
    const QString trimmed = line.trimmed();
    if (line.startsWith(QStringLiteral("### ")) || line.startsWith(QStringLiteral("## ")) ||
        line.startsWith(QStringLiteral("# "))) {
      // "## Plan" is level 2: the text starts at index 3, the size is 14, with 6 above and 3
      // below. Four or more # signs match no heading and end up as a paragraph.
      const int level = line.startsWith(QStringLiteral("### ")) ? 3 : line.startsWith(QStringLiteral("## ")) ? 2 : 1;
      static const double sizes[] = {16, 14, 12}, above[] = {8, 6, 4}, below[] = {4, 3, 2};
      blocks.push_back(PdfBlock::text(buildRichText(sanitizePdfText(line.mid(level + 1)), sizes[level - 1], true),
                                      below[level - 1], above[level - 1]));
      ++i;
    } else if (isBullet(line)) {
      // The test above saw the trimmed line and this one sees the raw line. The trimmed line is a
      // prefix of the raw one, so the first round passes and `i` advances.
      for (; i < n && isBullet(lines.at(i)); ++i) {
        const QString raw = lines.at(i);
        // "  - item" has depth 2, which gives indent 2 * 6 + 12 = 24 and the marker "o"; its text
        // starts at index 4, after the marker and its space.
        qsizetype depth = 0;
        while (depth < raw.size() && raw.at(depth).isSpace()) ++depth;
        blocks.push_back(row(double(depth) * 6 + 12, 8, depth == 0 ? QStringLiteral("-") : QStringLiteral("o"),
                             buildRichText(sanitizePdfText(rtrim(raw.mid(depth + 2))), 11)));
      }
    } else if (numbered.match(line).hasMatch()) {
      for (QRegularExpressionMatch m; i < n && (m = numbered.match(rtrim(lines.at(i)))).hasMatch(); ++i)
        blocks.push_back(
            row(12, 20, m.captured(1) + QStringLiteral(". "), buildRichText(sanitizePdfText(m.captured(2)), 11)));
    } else if (line.startsWith(QStringLiteral("```"))) {
      QStringList body;
      // Steps over the opening fence, dropping any language name on it. A fence that is not closed
      // takes in the rest of the document.
      ++i;
      while (i < n && !lines.at(i).startsWith(QStringLiteral("```"))) body << lines.at(i++);
      if (i < n) ++i;
      const QStringList code = sanitizePdfText(body.join(QLatin1Char('\n'))).split(QLatin1Char('\n'));
      // A long listing becomes several boxes: 130 lines give boxes of 60, 60 and 10. An empty one
      // still gives a box, since split returns at least one piece.
      for (qsizetype k = 0; k < code.size(); k += 60) {
        PdfBlock box = PdfBlock::box({PdfBlock::text({pdfSpan(code.mid(k, 60).join(QLatin1Char('\n')), 9)})}, 8,
                                     QColor(0xE0, 0xE0, 0xE0));
        box.radius = 4;
        box.above = box.below = 2;
        blocks.push_back(std::move(box));
      }
    } else if (line.contains(QLatin1Char('|')) && trimmed.startsWith(QLatin1Char('|'))) {
      std::vector<std::vector<PdfTableCell>> rows;
      for (; i < n && lines.at(i).trimmed().startsWith(QLatin1Char('|')); ++i) {
        const QString t = lines.at(i).trimmed();
        // Drops lines such as "|---|:-:|", which only divide the header from the body. The closing
        // bar is required, so "|---|---" stays a row.
        if (t.endsWith(QLatin1Char('|')) && separatorChars.match(t).hasMatch()) {
          bool separator = true;
          for (const QString& piece : t.split(QLatin1Char('|')))
            if (!piece.isEmpty() && !separatorPiece.match(piece).hasMatch()) separator = false;
          if (separator) continue;
        }
        std::vector<PdfTableCell> cells;
        // "| a | b |" splits into four pieces, the outer two empty; skipping blank pieces keeps
        // the outer bars from making cells.
        for (const QString& piece : t.split(QLatin1Char('|')))
          if (!piece.trimmed().isEmpty()) cells.push_back({{pdfSpan(sanitizePdfText(piece.trimmed()), 10)}});
        if (!cells.empty()) rows.push_back(std::move(cells));
      }
      // Only separator lines were found. `i` is already past them, so going on without a block
      // still makes progress.
      if (rows.empty()) continue;
      size_t columns = 0;
      for (const auto& r : rows) columns = std::max(columns, r.size());
      PdfBlock table;
      table.kind = PdfBlock::Kind::Table;
      table.table.hasHeader = true;
      table.table.headerBackground = QColor(0xEE, 0xEE, 0xEE);
      table.table.headerCentred = true;
      table.table.verticalCentre = true;
      table.table.borderWidth = 1;
      table.table.borderColor = Qt::black;
      // Relies on each cell having exactly one span, as built above.
      for (auto& cell : rows.front()) cell.spans.front().bold = true;
      for (size_t r = 1; r < rows.size(); ++r) rows[r].resize(columns);
      table.table.rows = std::move(rows);
      table.above = table.below = 4;
      blocks.push_back(std::move(table));
    } else {
      blocks.push_back(PdfBlock::text(buildRichText(sanitizePdfText(line), 11), 4));
      ++i;
    }
  }
  return blocks;
}

}  // namespace corvelle::app
