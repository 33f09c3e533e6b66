/*
 * Turns an HTML fragment into page blocks by running regular expressions over one shrinking
 * string. The body's content is cut out first; then headings, bullet lists, numbered lists and
 * paragraphs are matched, emitted and deleted in turn, so the earlier pass wins text that would
 * fit two of them. Captured text loses its tags, is trimmed and is sanitized for the charset
 * before it becomes a span.
 */
#include "export/html_pdf_layout.h"

#include <QRegularExpression>

namespace corvelle::app {

namespace {

constexpr auto kCase = QRegularExpression::CaseInsensitiveOption;
// Lets the lazy .*? in the element patterns run across line feeds, so an element spread over
// several lines still matches.
constexpr auto kDotAll = QRegularExpression::DotMatchesEverythingOption;

PdfBlock listRow(const QString& lead, double leadWidth, const QString& item) {
  PdfBlock row;
  row.kind = PdfBlock::Kind::Row;
  row.indent = 12;
  row.leadWidth = leadWidth;
  row.lead = {pdfSpan(lead, 11)};
  row.spans = {pdfSpan(item, 11)};
  row.below = 2;
  return row;
}

}  // namespace

// Line breaks must be replaced before the general tag pattern runs, since that pattern would
// delete them without leaving a line feed. Entities come after the tags, so a "<" decoded from
// &lt; is not taken for the start of a tag.
QString stripHtmlTags(const QString& html) {
  static const QRegularExpression br(QStringLiteral("<br\\s*/?>"));
  static const QRegularExpression tag(QStringLiteral("<[^>]*>"));
  QString t = html;
  t.replace(br, QStringLiteral("\n"));
  t.remove(tag);
  t.replace(QStringLiteral("&amp;"), QStringLiteral("&"));
  t.replace(QStringLiteral("&lt;"), QStringLiteral("<"));
  t.replace(QStringLiteral("&gt;"), QStringLiteral(">"));
  t.replace(QStringLiteral("&quot;"), QStringLiteral("\""));
  t.replace(QStringLiteral("&#39;"), QStringLiteral("'"));
  t.replace(QStringLiteral("&nbsp;"), QStringLiteral(" "));
  return t;
}

std::vector<PdfBlock> parseHtmlToPdfBlocks(const QString& html, PdfCharset charset) {
  // Trimming follows the decoding, so <p>&nbsp;</p> ends up empty and gives no block.
  auto clean = [charset](const QString& fragment) {
    return sanitizeForPdf(stripHtmlTags(fragment).trimmed(), charset);
  };
  static const QRegularExpression body(QStringLiteral("<body[^>]*>([\\s\\S]*?)</body>"), kCase);
  QString text;
  if (const auto m = body.match(html); m.hasMatch()) {
    text = m.captured(1);
  } else {
    // Without a body element the whole input is used, less its document wrappers and the head with
    // its contents.
    text = html;
    static const QRegularExpression doctype(QStringLiteral("<!DOCTYPE[^>]*>"), kCase);
    static const QRegularExpression htmlTag(QStringLiteral("</?html[^>]*>"), kCase);
    static const QRegularExpression head(QStringLiteral("<head>[\\s\\S]*?</head>"), kCase);
    static const QRegularExpression bodyTag(QStringLiteral("</?body[^>]*>"), kCase);
    for (const auto* re : {&doctype, &htmlTag, &head, &bodyTag}) text.remove(*re);
  }
  text = text.trimmed();
  std::vector<PdfBlock> blocks;
  if (text.isEmpty()) return blocks;

  for (int level = 1; level <= 6; ++level) {
    const QRegularExpression heading(QStringLiteral("<h%1[^>]*>(.*?)</h%1>").arg(level), kCase | kDotAll);
    auto it = heading.globalMatch(text);
    while (it.hasNext()) {
      const QString inner = clean(it.next().captured(1));
      if (inner.isEmpty()) continue;
      // The size falls by 1.5 pt a level: h1 is 18, h2 is 16.5 and h6 is 10.5.
      blocks.push_back(PdfBlock::text({pdfSpan(inner, 18 - 1.5 * (level - 1), true)}, 4, 4));
    }
    // Deleting the matches keeps their text out of the later passes. For <li><h3>A</h3></li> the
    // heading A is emitted here, and the list pass then finds an empty item and skips it.
    text.remove(heading);
  }
  static const QRegularExpression item(QStringLiteral("<li[^>]*>(.*?)</li>"), kCase | kDotAll);
  static const QRegularExpression ul(QStringLiteral("<ul[^>]*>(.*?)</ul>"), kCase | kDotAll);
  for (auto it = ul.globalMatch(text); it.hasNext();) {
    const QString list = it.next().captured(1);
    for (auto li = item.globalMatch(list); li.hasNext();) {
      const QString inner = clean(li.next().captured(1));
      if (!inner.isEmpty()) blocks.push_back(listRow(QStringLiteral("\u2022 "), 0, inner));
    }
  }
  text.remove(ul);
  static const QRegularExpression ol(QStringLiteral("<ol[^>]*>(.*?)</ol>"), kCase | kDotAll);
  for (auto it = ol.globalMatch(text); it.hasNext();) {
    const QString list = it.next().captured(1);
    int number = 0;
    for (auto li = item.globalMatch(list); li.hasNext();) {
      // Counted before the empty check, so an empty item still uses up its number: items a, empty,
      // b come out as "1. a" and "3. b".
      ++number;
      const QString inner = clean(li.next().captured(1));
      if (!inner.isEmpty()) blocks.push_back(listRow(QString::number(number) + QStringLiteral(". "), 20, inner));
    }
  }
  text.remove(ol);
  static const QRegularExpression para(QStringLiteral("<p[^>]*>(.*?)</p>"), kCase | kDotAll);
  for (auto it = para.globalMatch(text); it.hasNext();) {
    const QString inner = clean(it.next().captured(1));
    if (!inner.isEmpty()) blocks.push_back(PdfBlock::text({pdfSpan(inner, 11)}, 4));
  }
  text.remove(para);
  const QString rest = clean(text);
  // Loose text becomes a block only when none of the passes produced one.
  if (!rest.isEmpty() && blocks.empty()) blocks.push_back(PdfBlock::text({pdfSpan(rest, 11)}));
  return blocks;
}

}  // namespace corvelle::app
