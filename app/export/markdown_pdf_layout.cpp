/*
 * Turns Markdown into page blocks in two levels. The outer parser walks the lines with one index,
 * picks a block kind from the start of the current line and lets that branch consume as many lines
 * as belong to it; text in paragraphs, lists and quotes then goes through the inline parser, which
 * cuts a line into styled spans. Fenced code may be handed to the HTML layout or replaced by a
 * prepared picture, with grey code boxes as the fallback. Formula and SVG pictures are looked up
 * by their source text in maps the caller supplies; nothing is rendered here.
 */
#include "export/markdown_pdf_layout.h"

#include "export/html_pdf_layout.h"

#include <QImage>
#include <QRegularExpression>

namespace corvelle::app {

namespace {

const QColor kGrey757575(0x75, 0x75, 0x75);
const QColor kGreyBDBDBD(0xBD, 0xBD, 0xBD);
const QColor kGreyE0E0E0(0xE0, 0xE0, 0xE0);
const QColor kGreyF5F5F5(0xF5, 0xF5, 0xF5);

QString rtrim(const QString& s) {
  qsizetype n = s.size();
  while (n > 0 && s.at(n - 1).isSpace()) --n;
  return s.left(n);
}

QString ltrim(const QString& s) {
  qsizetype i = 0;
  while (i < s.size() && s.at(i).isSpace()) ++i;
  return s.mid(i);
}

// White box with a thin grey border, used around SVG pictures and laid-out HTML to set them off
// from the message text.
PdfBlock framedBox(std::vector<PdfBlock> children, double inset) {
  PdfBlock box = PdfBlock::box(std::move(children), inset, Qt::white);
  box.borderColor = kGreyBDBDBD;
  box.borderWidth = 0.5;
  box.radius = 4;
  box.above = box.below = 6;
  return box;
}

PdfBlock listRow(std::vector<PdfSpan> lead, double leadWidth, std::vector<PdfSpan> item) {
  PdfBlock row;
  row.kind = PdfBlock::Kind::Row;
  row.leadWidth = leadWidth;
  row.lead = std::move(lead);
  row.spans = std::move(item);
  row.below = 2;
  return row;
}

PdfBlock indentedColumn(std::vector<PdfBlock> rows) {
  PdfBlock column;
  column.kind = PdfBlock::Kind::Column;
  column.children = std::move(rows);
  column.insetLeft = 12;
  column.below = 4;
  return column;
}

// The picture is found by exact text, so the map must be keyed by the formula as the parser passes
// it: markers removed, lines joined with single spaces, ends trimmed. On a miss the formula is
// converted to Unicode first and sanitized second, so the charset rules also apply to the symbols
// the conversion yields.
PdfBlock formulaBlock(const QString& formula, const FormulaImages& formulas, PdfCharset charset) {
  if (const auto it = formulas.find(formula); it != formulas.end()) {
    PdfBlock image;
    image.kind = PdfBlock::Kind::Image;
    image.png = it->png;
    image.imageWidth = it->width;
    image.imageHeight = it->height;
    image.align = Qt::AlignHCenter;
    image.above = image.below = 6;
    return image;
  }
  PdfBlock text = PdfBlock::text({pdfSpan(sanitizeForPdf(latexToUnicode(formula), charset), 13)});
  text.align = Qt::AlignHCenter;
  PdfBlock box = PdfBlock::box({text}, 0, kGreyF5F5F5);
  box.insetLeft = box.insetRight = 16;
  box.insetTop = box.insetBottom = 10;
  box.radius = 4;
  box.above = box.below = 6;
  return box;
}

// A row such as "| --- | :-: |" passes, as its cells hold nothing but dashes and colons. One cell
// with another character makes the row data.
bool isTableSeparator(const QStringList& cells) {
  static const QRegularExpression dashes(QStringLiteral("^[-:]+$"));
  for (const auto& c : cells)
    if (!dashes.match(c).hasMatch()) return false;
  return true;
}

}  // namespace

std::vector<PdfBlock> buildPdfCodeBlocks(const QString& code, PdfCharset charset) {
  const QStringList lines = sanitizeForPdf(code, charset).split(QLatin1Char('\n'));
  std::vector<PdfBlock> boxes;
  // 130 lines give boxes of 60, 60 and 10 lines. Empty code still gives one box.
  for (qsizetype i = 0; i < lines.size(); i += 60) {
    PdfBlock text = PdfBlock::text({pdfSpan(lines.mid(i, 60).join(QLatin1Char('\n')), 9)});
    PdfBlock box = PdfBlock::box({text}, 8, kGreyE0E0E0);
    box.radius = 4;
    box.above = box.below = 2;
    boxes.push_back(std::move(box));
  }
  if (boxes.empty()) boxes.push_back(PdfBlock::box({PdfBlock::text({pdfSpan({}, 9)})}, 8, kGreyE0E0E0));
  return boxes;
}

// Scans left to right and gathers plain characters in pending until a marker starts a styled run.
// For "a *b* c" the spans are "a ", an italic "b" and " c".
std::vector<PdfSpan> parseInlineMarkdown(const QString& raw, const FormulaImages& formulas, PdfCharset charset) {
  const QString line = sanitizeForPdf(raw, charset);
  std::vector<PdfSpan> spans;
  QString pending;
  // Must run before a styled span is added, or the plain text ahead of it would land after it.
  auto flush = [&] {
    if (!pending.isEmpty()) spans.push_back(pdfSpan(pending, 11));
    pending.clear();
  };
  const qsizetype n = line.size();
  qsizetype i = 0;
  // The run from `from` up to the next `marker` (or the end); returns the index after it.
  auto takeUntil = [&](qsizetype from, const QString& marker, qsizetype limit, QString& out) {
    const qsizetype end = line.indexOf(marker, from);
    if (end < 0 || end >= limit) {
      out = line.mid(from, limit - from);
      return limit;
    }
    out = line.mid(from, end - from);
    return end + marker.size();
  };
  while (i < n) {
    const QChar c = line.at(i);
    if (c == QLatin1Char('$')) {
      // The first of two dollars stays plain text; the second is then judged by the character that
      // follows it.
      if (i + 1 < n && line.at(i + 1) == QLatin1Char('$')) {
        pending += c;
        ++i;
        continue;
      }
      flush();
      QString inner;
      i = takeUntil(i + 1, QStringLiteral("$"), n, inner);
      const QString key = inner.trimmed();
      // The height check guards the division below. The picture is scaled to 11 pt high with its
      // proportions kept: 30 by 15 becomes 22 by 11. The span carries the formula's text as well
      // as the picture.
      if (const auto it = formulas.find(key); it != formulas.end() && it->height > 0) {
        PdfSpan image = pdfSpan(latexToUnicode(inner), 11, false, true);
        image.png = it->png;
        image.imageHeight = 11;
        image.imageWidth = 11 * it->width / it->height;
        spans.push_back(image);
      } else {
        spans.push_back(pdfSpan(latexToUnicode(inner), 11, false, true));
      }
      continue;
    }
    // Tested before the single star, which would otherwise read "**" as an empty italic run. In
    // "**bold**" the closing marker is at index 6, just under the limit of 7, so the run is "bold"
    // and the scan resumes at 8.
    if (c == QLatin1Char('*') && i + 1 < n - 1 && line.at(i + 1) == QLatin1Char('*')) {
      flush();
      // The run never takes the line's last character.
      QString inner;
      i = takeUntil(i + 2, QStringLiteral("**"), n - 1, inner);
      spans.push_back(pdfSpan(inner, 11, true));
      continue;
    }
    if (c == QLatin1Char('*') || c == QLatin1Char('_')) {
      flush();
      QString inner;
      // The run closes only at the character that opened it, so a "_" inside a starred run is kept
      // as text.
      i = takeUntil(i + 1, QString(c), n, inner);
      spans.push_back(pdfSpan(inner, 11, false, true));
      continue;
    }
    if (c == QLatin1Char('`')) {
      flush();
      QString inner;
      i = takeUntil(i + 1, QStringLiteral("`"), n, inner);
      PdfSpan code = pdfSpan(inner, 11);
      code.color = QColor(0xD3, 0x2F, 0x2F);
      spans.push_back(code);
      continue;
    }
    pending += c;
    ++i;
  }
  flush();
  return spans;
}

std::vector<PdfBlock> parseMarkdownToPdfBlocks(const QString& text, const FormulaImages& formulas,
                                               const SvgImages& svgs, PdfCharset charset) {
  auto clean = [charset](const QString& s) { return sanitizeForPdf(s, charset); };
  static const QRegularExpression numbered(QStringLiteral("^(\\d+)\\.\\s+(.*)"));
  const QStringList lines = text.split(QLatin1Char('\n'));
  std::vector<PdfBlock> blocks;
  qsizetype i = 0;
  const qsizetype n = lines.size();
  // Every branch must move i forward, or the loop would not end. Branches with an inner loop do so
  // because that loop accepts the line that selected them.
  while (i < n) {
    // Trimming the right end also drops the carriage return of CRLF text. Leading spaces stay:
    // headings, lists, fences and quotes must begin in the first column, while tables, rules and
    // display formulas may be indented.
    const QString line = rtrim(lines.at(i));
    if (line.isEmpty()) {
      ++i;
      continue;
    }
    const QString trimmed = line.trimmed();
    const QString left = ltrim(line);
    if (line.startsWith(QStringLiteral("# ")) || line.startsWith(QStringLiteral("## ")) ||
        line.startsWith(QStringLiteral("### "))) {
      // The marker's length is level + 1, hashes plus the space, so "## Title" is cut at 3. Four
      // or more hashes match no branch here and end up as a paragraph.
      const int level = line.startsWith(QStringLiteral("# ")) ? 1 : line.startsWith(QStringLiteral("## ")) ? 2 : 3;
      static const double sizes[] = {16, 14, 12}, above[] = {8, 6, 4}, below[] = {4, 3, 2};
      blocks.push_back(PdfBlock::text({pdfSpan(clean(line.mid(level + 1)), sizes[level - 1], true)}, below[level - 1],
                                      above[level - 1]));
      ++i;
    } else if (line.startsWith(QStringLiteral("* ")) || line.startsWith(QStringLiteral("- "))) {
      std::vector<PdfBlock> rows;
      // Neighbouring bullets share one column; a blank or indented line ends it.
      while (i < n && (lines.at(i).startsWith(QStringLiteral("* ")) || lines.at(i).startsWith(QStringLiteral("- ")))) {
        rows.push_back(listRow({pdfSpan(QStringLiteral("\u2022 "), 11)}, 0,
                               parseInlineMarkdown(rtrim(lines.at(i)).mid(2), formulas, charset)));
        ++i;
      }
      blocks.push_back(indentedColumn(std::move(rows)));
    } else if (const auto first = numbered.match(line); first.hasMatch()) {
      // Only the first number is taken from the text and the rest are counted on from it: "3."
      // followed by "3." prints as 3 and 4. A number too large for 64 bits makes toLongLong return
      // 0.
      const qint64 start = first.captured(1).toLongLong();
      std::vector<PdfBlock> rows;
      qint64 k = 0;
      for (QRegularExpressionMatch m; i < n && (m = numbered.match(rtrim(lines.at(i)))).hasMatch(); ++i, ++k)
        rows.push_back(listRow({pdfSpan(QString::number(start + k) + QStringLiteral(". "), 11)}, 20,
                               parseInlineMarkdown(m.captured(2), formulas, charset)));
      blocks.push_back(indentedColumn(std::move(rows)));
    } else if (line.startsWith(QStringLiteral("```"))) {
      // The whole info text is the language here, so "html demo" is not "html"; such a block is
      // then judged by how its code begins.
      QString language = line.mid(3).trimmed().toLower();
      QStringList body;
      ++i;
      while (i < n && !lines.at(i).startsWith(QStringLiteral("```"))) body << lines.at(i++);
      // An unclosed fence takes all remaining lines and leaves i at n, where there is nothing to
      // skip.
      if (i < n) ++i;  // the closing fence
      const QString code = body.join(QLatin1Char('\n'));
      if (language != QStringLiteral("svg") && language != QStringLiteral("html")) {
        const QString head = ltrim(code).toLower();
        if (head.startsWith(QStringLiteral("<svg")))
          language = QStringLiteral("svg");
        else if (head.startsWith(QStringLiteral("<!doctype")) || head.startsWith(QStringLiteral("<html")))
          language = QStringLiteral("html");
      }
      // The key is the block's exact body, lines joined with line feeds. SVG code without a
      // picture falls through to the plain code boxes.
      if (language == QStringLiteral("svg") && svgs.contains(code)) {
        PdfBlock image;
        image.kind = PdfBlock::Kind::Image;
        image.png = svgs.value(code);
        // Decoded only to learn the proportions: 800 by 400 pixels become 360 by 180. Data that
        // fails to decode has width 0, which the next lines turn into height 0 instead of a
        // division by zero.
        const QSize size = QImage::fromData(image.png, "PNG").size();
        image.imageWidth = 360;
        image.imageHeight = size.width() > 0 ? 360.0 * size.height() / size.width() : 0;
        image.align = Qt::AlignHCenter;
        blocks.push_back(framedBox({image}, 8));
        continue;
      }
      if (language == QStringLiteral("html")) {
        // Code with styles, scripts, a canvas or a frame is not laid out. It leaves html empty, as
        // do a layout that finds nothing and one that throws, and all three end in code boxes
        // followed by the note.
        const bool complex = code.contains(QStringLiteral("<style")) || code.contains(QStringLiteral("<script")) ||
                             code.contains(QStringLiteral("<canvas")) || code.contains(QStringLiteral("<iframe"));
        std::vector<PdfBlock> html;
        if (!complex) {
          try {
            html = parseHtmlToPdfBlocks(code, charset);
          } catch (...) {
            html.clear();
          }
        }
        if (!html.empty()) {
          blocks.push_back(framedBox(std::move(html), 10));
          continue;
        }
        for (auto& b : buildPdfCodeBlocks(code, charset)) blocks.push_back(std::move(b));
        PdfSpan note = pdfSpan(QStringLiteral("[HTML Preview - view in app]"), 9, false, true);
        note.color = kGrey757575;
        blocks.push_back(PdfBlock::text({note}, 6));
        continue;
      }
      for (auto& b : buildPdfCodeBlocks(code, charset)) blocks.push_back(std::move(b));
    } else if (line.startsWith(QStringLiteral("> "))) {
      std::vector<PdfBlock> quoted;
      while (i < n && lines.at(i).startsWith(QStringLiteral("> ")))
        quoted.push_back(PdfBlock::text(parseInlineMarkdown(rtrim(lines.at(i++)).mid(2), formulas, charset), 2));
      PdfBlock box = PdfBlock::box(std::move(quoted), 8, QColor(0xE3, 0xF2, 0xFD));
      box.borderColor = QColor(0x19, 0x76, 0xD2);
      box.borderWidth = 3;
      box.leftBorderOnly = true;
      box.above = box.below = 4;
      blocks.push_back(std::move(box));
    } else if (trimmed.size() >= 1 && trimmed.startsWith(QLatin1Char('|')) && trimmed.endsWith(QLatin1Char('|'))) {
      std::vector<QStringList> rows;
      int separatorAt = -1;
      int index = 0;
      while (i < n) {
        const QString t = lines.at(i).trimmed();
        // The same test that selected this branch, so the first line is always consumed and the
        // first line of another shape ends the table.
        if (t.isEmpty() || !t.startsWith(QLatin1Char('|')) || !t.endsWith(QLatin1Char('|'))) break;
        QStringList cells;
        for (const QString& piece : t.split(QLatin1Char('|')))
          if (!piece.trimmed().isEmpty()) cells << piece.trimmed();
        // Separator rows are not stored, but index counts them. With a title row, a separator and
        // two data rows, separatorAt is 1 and rows holds three entries.
        if (isTableSeparator(cells))
          separatorAt = index;
        else
          rows.push_back(cells);
        ++index;
        ++i;
      }
      // Only separators were found, so there is nothing to draw; i is already past them.
      if (rows.empty()) continue;
      PdfBlock table;
      table.kind = PdfBlock::Kind::Table;
      // The header is the first stored row, whether the separator stood above it (0) or below it
      // (1).
      table.table.hasHeader = separatorAt == 0 || separatorAt == 1;
      table.table.headerBackground = kGreyE0E0E0;
      table.table.borderColor = kGrey757575;
      table.table.borderWidth = 0.5;
      table.table.inset = 4;
      for (size_t r = 0; r < rows.size(); ++r) {
        std::vector<PdfTableCell> cells;
        // Cells skip the inline parser, so markers such as "**" appear in them as written.
        for (const QString& c : rows[r]) cells.push_back({{pdfSpan(clean(c), 9, table.table.hasHeader && r == 0)}});
        table.table.rows.push_back(std::move(cells));
      }
      table.above = table.below = 8;
      blocks.push_back(std::move(table));
    } else if (trimmed == QStringLiteral("---") || trimmed == QStringLiteral("___") ||
               trimmed == QStringLiteral("***")) {
      PdfBlock rule;
      rule.kind = PdfBlock::Kind::Rule;
      rule.ruleThickness = 1;
      rule.ruleBand = 16;
      rule.ruleColor = kGreyBDBDBD;
      rule.above = rule.below = 8;
      blocks.push_back(rule);
      ++i;
    } else if (left.startsWith(QStringLiteral("$$"))) {
      QString formula;
      const QString t = trimmed;
      // Needs more than the four dollars themselves: "$$x$$" gives "x", while a bare "$$$$" is
      // treated as an opening line.
      if (t.size() > 4 && t.endsWith(QStringLiteral("$$"))) {
        formula = t.mid(2, t.size() - 4);
        ++i;
      } else {
        formula = t.mid(2);
        ++i;
        // Collects lines until one ends with "$$", or to the end of the text. The lines "$$",
        // "a+b", "$$" build " a+b ", which is trimmed to "a+b" before the lookup.
        while (i < n) {
          const QString next = lines.at(i++).trimmed();
          if (next.endsWith(QStringLiteral("$$"))) {
            formula += QLatin1Char(' ') + next.left(next.size() - 2);
            break;
          }
          formula += QLatin1Char(' ') + next;
        }
      }
      blocks.push_back(formulaBlock(formula.trimmed(), formulas, charset));
    } else if (left.startsWith(QStringLiteral("\\[")) || left.startsWith(QStringLiteral("\\begin{equation}"))) {
      QString first = line;
      QString endMarker;
      if (first.contains(QStringLiteral("\\begin{equation}"))) {
        endMarker = QStringLiteral("\\end{equation}");
        // 16 is the length of \begin{equation}. The opening marker is removed first so that the
        // rest of this line can be searched for the end marker.
        first.replace(first.indexOf(QStringLiteral("\\begin{equation}")), 16, QString());
      } else {
        endMarker = QStringLiteral("\\]");
        first.replace(first.indexOf(QStringLiteral("\\[")), 2, QString());
      }
      QString formula;
      ++i;
      if (const qsizetype at = first.indexOf(endMarker); at >= 0) {
        formula = first.remove(at, endMarker.size());
      } else {
        formula = first;
        // Unlike the dollar form, the end marker may stand anywhere in a line. Without one, the
        // formula runs to the end of the text.
        while (i < n) {
          QString next = lines.at(i++);
          if (const qsizetype end = next.indexOf(endMarker); end >= 0) {
            formula += QLatin1Char(' ') + next.remove(end, endMarker.size());
            break;
          }
          formula += QLatin1Char(' ') + next;
        }
      }
      blocks.push_back(formulaBlock(formula.trimmed(), formulas, charset));
    } else {
      // Each remaining line becomes a paragraph of its own; neighbouring lines are not merged.
      blocks.push_back(PdfBlock::text(parseInlineMarkdown(line, formulas, charset), 4));
      ++i;
    }
  }
  return blocks;
}

}  // namespace corvelle::app
