/*
 * Places blocks on pages and writes them as a PDF in two passes. addFlow has measure turn each
 * block into a Measured: its height, the heights where it may be cut, and closures that paint it
 * later; boxes and columns measure their children the same way. It then spreads that height over
 * pages as pieces and keeps each piece's Measured beside it, so _pieces and _measured must stay
 * equal in length and order. finish walks both lists together and paints each piece, clipped to
 * its share of the block. Both passes work at 72 dpi, so one unit is one point throughout.
 */
#include "export/pdf_page_layout.h"

#include <QBuffer>
#include <QFontMetricsF>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QPdfWriter>
#include <QRegularExpression>
#include <QTextLayout>

#include <algorithm>
#include <cmath>
#include <functional>

namespace corvelle::app {

// Qt tries the families in this order when a glyph is missing, so the order decides which font's
// metrics a line gets. Body text and footer share the list; reordering it can move line and page
// breaks.
QStringList pdfFontFamilies() {
  return {QStringLiteral("DejaVu Sans"),       QStringLiteral("Noto Sans"),
          QStringLiteral("Noto Sans Arabic"),  QStringLiteral("Noto Sans Devanagari"),
          QStringLiteral("Noto Sans Bengali"), QStringLiteral("Noto Sans CJK JP"),
          QStringLiteral("Noto Sans CJK KR"),  QStringLiteral("Noto Sans CJK SC"),
          QStringLiteral("Noto Sans Symbols"), QStringLiteral("Noto Sans Symbols2")};
}

// What measuring one block at one width leaves behind. The closures must hold by value or shared
// pointer what they draw, because they run in finish, when the blocks given to addFlow may be
// gone.
struct PdfPageLayout::Measured {
  double height = 0;
  std::vector<double> breaks;  // clean cuts, ascending, inside (0, height)
  // A wish, not a promise: addFlow moves such a block to the next page when it fits a page, and
  // cuts a taller one like the rest.
  bool keepTogether = false;
  // Set together with paintHeader, and only for a table that has rows below its header. finish
  // relies on this pairing: a repeated header with a height above zero means paintHeader can be
  // called.
  double headerHeight = 0;
  // Draws the part of the block between `from` and `to` of its own height (and may draw a
  // little more): a block cut across pages draws on each page only what shows there.
  std::function<void(QPainter&, double from, double to)> paint;
  std::function<void(QPainter&)> paintHeader;
};

namespace {

using Measured = PdfPageLayout::Measured;

QFont spanFont(const PdfSpan& s) {
  QFont f;
  f.setFamilies(pdfFontFamilies());
  // Qt accepts only point sizes above zero, so anything else falls back to the default of 11.
  f.setPointSizeF(s.size > 0 ? s.size : 11);
  f.setBold(s.bold);
  f.setItalic(s.italic);
  f.setStrikeOut(s.strike);
  // Hinting would fit glyphs to the 72 dpi pixel grid, and text measured on the image could then
  // differ in width from the text in the PDF.
  f.setHintingPreference(QFont::PreferNoHinting);
  return f;
}

// The lines of a laid-out text that reach into `from`..`to` (layout coordinates).
void drawLines(const QTextLayout& layout, QPainter& p, const QPointF& at, double from, double to) {
  const int count = layout.lineCount();
  if (count == 0) return;
  // Lines lie in order: the first shown one by bisection.
  int lo = 0, hi = count;
  // Looks for the first line whose bottom reaches `from`. With three lines of 14 and `from` at 30
  // the bottoms are 14, 28 and 42, so `lo` ends at 2. Lines that straddle the range are drawn
  // whole; the clip in finish trims them.
  while (lo < hi) {
    const int mid = (lo + hi) / 2;
    const QTextLine line = layout.lineAt(mid);
    if (line.y() + line.height() < from)
      lo = mid + 1;
    else
      hi = mid;
  }
  if (lo == 0 && (count == 1 || layout.lineAt(count - 1).y() <= to)) {
    layout.draw(&p, at);
    return;
  }
  for (int i = lo; i < count; ++i) {
    const QTextLine line = layout.lineAt(i);
    if (line.y() > to) break;
    line.draw(&p, at);
  }
}

// The layout is shared because the paint closures outlive the measuring function. `lineBottoms`
// ascends and its last value equals `height`.
struct TextBox {
  std::shared_ptr<QTextLayout> layout;
  double height = 0;
  std::vector<double> lineBottoms;
};

// Inline pictures are written as their text: a QTextLayout cannot hold them.
QString spanText(const PdfSpan& s) {
  QString t = s.text;
  t.replace(QLatin1Char('\n'), QChar::LineSeparator);
  return t;
}

// Joins the spans into one text with a format range for each, so words wrap across style changes
// as in a single paragraph. Lines are stacked with no extra spacing. `device` supplies the
// resolution at which point sizes become units.
TextBox layoutSpans(const std::vector<PdfSpan>& spans, double width, Qt::Alignment align, QPaintDevice* device,
                    double emptySize = 11) {
  QString text;
  QList<QTextLayout::FormatRange> formats;
  for (const auto& s : spans) {
    const QString t = spanText(s);
    if (t.isEmpty()) continue;
    QTextLayout::FormatRange r;
    // Taken before the append, so it is where this span begins: "ab" followed by "cde" gives the
    // ranges 0 + 2 and 2 + 3.
    r.start = int(text.size());
    r.length = int(t.size());
    r.format.setFont(spanFont(s));
    r.format.setForeground(s.color);
    if (s.background.isValid()) r.format.setBackground(s.background);
    formats << r;
    text += t;
  }
  // The base font counts when there are no characters: Qt still makes one line for an empty text,
  // and this size gives it its height. So an empty paragraph or cell takes up space.
  PdfSpan base;
  base.size = spans.empty() ? emptySize : spans.front().size;
  auto layout = std::make_shared<QTextLayout>(text, spanFont(base), device);
  QTextOption option(align);
  option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  option.setUseDesignMetrics(true);
  layout->setTextOption(option);
  layout->setFormats(formats);
  TextBox box;
  layout->beginLayout();
  double y = 0;
  for (;;) {
    QTextLine line = layout->createLine();
    if (!line.isValid()) break;
    // Indents and insets can use up the whole width; the floor of one point keeps the line width
    // positive.
    line.setLineWidth(std::max(1.0, width));
    line.setPosition(QPointF(0, y));
    y += line.height();
    box.lineBottoms.push_back(y);
  }
  layout->endLayout();
  box.height = y;
  box.layout = std::move(layout);
  return box;
}

// Widest line when nothing wraps, and the widest single word: what a table column wants and
// what it needs at least.
std::pair<double, double> naturalWidths(const std::vector<PdfSpan>& spans, QPaintDevice* device) {
  // So wide that in ordinary text only forced line separators start a new line.
  const TextBox wide = layoutSpans(spans, 1e6, Qt::AlignLeft, device);
  double natural = 0;
  for (int i = 0; i < wide.layout->lineCount(); ++i)
    natural = std::max(natural, wide.layout->lineAt(i).naturalTextWidth());
  double minimum = 0;
  static const QRegularExpression blank(QStringLiteral("\\s+"));
  for (const auto& s : spans) {
    const QFontMetricsF fm(spanFont(s), device);
    for (const QString& word : s.text.split(blank, Qt::SkipEmptyParts))
      minimum = std::max(minimum, std::min(fm.horizontalAdvance(word), 160.0));
  }
  // The minimum may not exceed the natural width, since measureTable shares out the difference
  // between them. The cap of 160 above keeps one long word from claiming the table; the wrap mode
  // breaks such a word inside.
  return {natural, std::min(minimum, natural)};
}

std::shared_ptr<Measured> measure(const PdfBlock& block, double width, QPaintDevice* device);

std::shared_ptr<Measured> measureText(const PdfBlock& block, double width, QPaintDevice* device) {
  auto m = std::make_shared<Measured>();
  const TextBox box = layoutSpans(block.spans, width, block.align, device);
  m->height = box.height;
  m->breaks.assign(box.lineBottoms.begin(), box.lineBottoms.end());
  auto layout = box.layout;
  m->paint = [layout](QPainter& p, double from, double to) { drawLines(*layout, p, QPointF(0, 0), from, to); };
  return m;
}

std::shared_ptr<Measured> measureRow(const PdfBlock& block, double width, QPaintDevice* device) {
  auto m = std::make_shared<Measured>();
  // A lead cell without a width is as wide as its text.
  const double leadWidth = block.leadWidth > 0 ? block.leadWidth : naturalWidths(block.lead, device).first + 0.5;
  const TextBox lead = layoutSpans(block.lead, std::max(1.0, leadWidth), Qt::AlignLeft, device);
  const double contentX = block.indent + leadWidth;
  const TextBox content = layoutSpans(block.spans, width - contentX, Qt::AlignLeft, device);
  m->height = std::max(lead.height, content.height);
  // Cuts are offered only from the lead's bottom down, so a bullet or number is not split. With a
  // lead 14 high and content lines ending at 12, 24 and 36, the breaks are 24 and 36.
  for (double b : content.lineBottoms)
    if (b >= lead.height) m->breaks.push_back(b);
  auto l = lead.layout;
  auto c = content.layout;
  const double indent = block.indent;
  m->paint = [l, c, indent, contentX](QPainter& p, double from, double to) {
    drawLines(*l, p, QPointF(indent, 0), from, to);
    drawLines(*c, p, QPointF(contentX, 0), from, to);
  };
  return m;
}

std::shared_ptr<Measured> measureStack(const PdfBlock& block, double width, QPaintDevice* device, bool decorated) {
  auto m = std::make_shared<Measured>();
  // Only a left bar takes width from the content. A full frame is stroked just inside the box's
  // edge, so the insets have to leave room for it.
  const double border = decorated && block.leftBorderOnly ? block.borderWidth : 0;
  const double innerX = block.insetLeft + border;
  const double innerWidth = std::max(1.0, width - block.insetLeft - block.insetRight - border);
  struct Child {
    std::shared_ptr<Measured> m;
    double y;
  };
  std::vector<Child> children;
  double y = block.insetTop;
  for (const auto& child : block.children) {
    y += child.above;
    auto cm = measure(child, innerWidth, device);
    children.push_back({cm, y});
    // Both edges of a child are clean cuts, besides its own. With a top inset of 8 and two
    // children 20 high, each with 6 below, the edges are 8, 28, 34 and 54.
    m->breaks.push_back(y);
    for (double b : cm->breaks) m->breaks.push_back(y + b);
    y += cm->height;
    m->breaks.push_back(y);
    y += child.below;
  }
  m->height = y + block.insetBottom;
  // A cut at either end would make an empty piece. The order matters too: addFlow keeps the last
  // break that fits and takes it for the lowest.
  std::erase_if(m->breaks, [&](double b) { return b <= 0 || b >= m->height; });
  std::sort(m->breaks.begin(), m->breaks.end());
  std::vector<bool> together;
  for (const auto& c : children) together.push_back(c.m->keepTogether);
  m->keepTogether =
      decorated || (!children.empty() && std::all_of(together.begin(), together.end(), [](bool b) { return b; }));
  // Copies just the frame's fields: the closure must not refer to `block`, and the children are
  // already held in measured form.
  const PdfBlock style = [&] {
    PdfBlock s;
    s.background = block.background;
    s.borderColor = block.borderColor;
    s.borderWidth = block.borderWidth;
    s.leftBorderOnly = block.leftBorderOnly;
    s.radius = block.radius;
    return s;
  }();
  const double height = m->height;
  m->paint = [children, style, width, height, innerX, decorated](QPainter& p, double from, double to) {
    // At a cut the frame is drawn past the shown part, so that its corners and closing edge fall
    // outside the clip set in finish. With radius 6, border 1 and `from` at 300 the frame starts
    // at 287 and its corners end at 293, out of sight.
    if (decorated) {
      // Only the shown part of the frame: a box cut across pages is open at the cut.
      const double top = std::max(0.0, from - 2 * style.radius - style.borderWidth);
      const double bottom = std::min(height, to + 2 * style.radius + style.borderWidth);
      const QRectF r(0, top, width, bottom - top);
      QPainterPath path;
      path.addRoundedRect(r, style.radius, style.radius);
      if (style.background.isValid()) p.fillPath(path, style.background);
      if (style.borderWidth > 0 && style.borderColor.isValid()) {
        if (style.leftBorderOnly) {
          p.fillRect(QRectF(0, top, style.borderWidth, bottom - top), style.borderColor);
        } else {
          p.save();
          p.setPen(QPen(style.borderColor, style.borderWidth));
          p.setBrush(Qt::NoBrush);
          // A pen is centred on its path; moving the path in by half the width keeps the stroke
          // inside the box.
          const double h = style.borderWidth / 2;
          p.drawRoundedRect(r.adjusted(h, h, -h, -h), style.radius, style.radius);
          p.restore();
        }
      }
    }
    for (const auto& c : children) {
      if (c.y + c.m->height < from || c.y > to) continue;
      p.save();
      p.translate(innerX, c.y);
      // The range moves into the child's own coordinates: for a child at 250, a `from` of 300
      // becomes 50.
      c.m->paint(p, from - c.y, to - c.y);
      p.restore();
    }
  };
  return m;
}

std::shared_ptr<Measured> measureTable(const PdfBlock& block, double width, QPaintDevice* device) {
  auto m = std::make_shared<Measured>();
  const PdfTable& t = block.table;
  size_t columns = 0;
  for (const auto& row : t.rows) columns = std::max(columns, row.size());
  if (columns == 0) {
    // The closure must be callable even here, because a surrounding box or column calls it without
    // a check.
    m->paint = [](QPainter&, double, double) {};
    return m;
  }
  std::vector<double> natural(columns, 0), minimum(columns, 0);
  for (const auto& row : t.rows)
    for (size_t c = 0; c < row.size(); ++c) {
      const auto [n, mn] = naturalWidths(row[c].spans, device);
      // The extra point is slack, so that rounding does not wrap a text that just fits.
      natural[c] = std::max(natural[c], n + 2 * t.inset + 1);
      minimum[c] = std::max(minimum[c], mn + 2 * t.inset + 1);
    }
  // Full width: columns grow in proportion to what they want; when even that does not fit,
  // each keeps its longest word and shares the rest by what it wants beyond that.
  std::vector<double> widths(columns);
  double sumNatural = 0, sumMin = 0;
  for (size_t c = 0; c < columns; ++c) sumNatural += natural[c], sumMin += minimum[c];
  // At width 300, natural widths of 100 and 50 grow to 200 and 100. Minimum widths of 400 and 200
  // do not fit and shrink to the same 200 and 100.
  if (sumNatural <= width || sumMin >= width) {
    const double base = sumNatural <= width ? sumNatural : sumMin;
    for (size_t c = 0; c < columns; ++c)
      widths[c] = (sumNatural <= width ? natural[c] : minimum[c]) * width / std::max(base, 1.0);
  } else {
    // Here sumMin < width < sumNatural, so `want` is above zero. At width 300 with natural widths
    // 300 and 150 and minimums 100 and 50, `extra` is 150 and `want` 300: the columns get 100 +
    // 100 and 50 + 50.
    const double extra = width - sumMin;
    const double want = sumNatural - sumMin;
    for (size_t c = 0; c < columns; ++c) widths[c] = minimum[c] + extra * (natural[c] - minimum[c]) / want;
  }

  struct Cell {
    TextBox box;
    double x;
    double w;
  };
  struct Row {
    std::vector<Cell> cells;
    double y;
    double height;
    bool header;
  };
  auto rows = std::make_shared<std::vector<Row>>();
  double y = 0;
  for (size_t r = 0; r < t.rows.size(); ++r) {
    Row row;
    row.header = t.hasHeader && r == 0;
    row.y = y;
    double x = 0, h = 0;
    for (size_t c = 0; c < columns; ++c) {
      Cell cell;
      cell.x = x;
      cell.w = widths[c];
      // A row shorter than the widest one is filled with empty cells, so that the grid has no
      // holes.
      const std::vector<PdfSpan> spans = c < t.rows[r].size() ? t.rows[r][c].spans : std::vector<PdfSpan>{};
      const Qt::Alignment align = row.header && t.headerCentred ? Qt::AlignHCenter : Qt::AlignLeft;
      cell.box = layoutSpans(spans, widths[c] - 2 * t.inset, align, device, 10);
      h = std::max(h, cell.box.height + 2 * t.inset);
      row.cells.push_back(std::move(cell));
      x += widths[c];
    }
    row.height = h;
    y += h;
    // Only the lines between rows are clean cuts; a row is split only when it does not fit on a
    // fresh page.
    if (r + 1 < t.rows.size()) m->breaks.push_back(y);
    rows->push_back(std::move(row));
  }
  m->height = y;
  const PdfTable style = [&] {
    PdfTable s = t;
    s.rows.clear();
    return s;
  }();
  // Takes `y` apart from `row.y` because a repeated header is drawn at 0, wherever the table was
  // cut.
  auto paintRow = [style, width](QPainter& p, const Row& row, double y) {
    if (row.header && style.headerBackground.isValid())
      p.fillRect(QRectF(0, y, width, row.height), style.headerBackground);
    for (const auto& cell : row.cells) {
      double dy = style.inset;
      if (style.verticalCentre && !row.header) dy = (row.height - cell.box.height) / 2;
      cell.box.layout->draw(&p, QPointF(cell.x + style.inset, y + dy));
    }
    p.save();
    p.setPen(QPen(style.borderColor, style.borderWidth));
    p.setBrush(Qt::NoBrush);
    for (const auto& cell : row.cells) p.drawRect(QRectF(cell.x, y, cell.w, row.height));
    p.restore();
  };
  m->paint = [rows, paintRow](QPainter& p, double from, double to) {
    // Rows lie in order: find the first shown one, draw until one starts below.
    auto it = std::lower_bound(rows->begin(), rows->end(), from,
                               [](const Row& row, double y) { return row.y + row.height < y; });
    for (; it != rows->end() && it->y <= to; ++it) paintRow(p, *it, it->y);
  };
  if (t.hasHeader && rows->size() > 1) {
    m->headerHeight = rows->front().height;
    m->paintHeader = [rows, paintRow](QPainter& p) { paintRow(p, rows->front(), 0); };
  }
  return m;
}

std::shared_ptr<Measured> measureImage(const PdfBlock& block, double width) {
  auto m = std::make_shared<Measured>();
  double w = block.imageWidth, h = block.imageHeight;
  // Shrinks to the available width in proportion and does not enlarge: 800 × 400 at width 500
  // becomes 500 × 250. The height is not limited here, so a tall picture may be cut across pages.
  if (w > width && w > 0) {
    h = h * width / w;
    w = width;
  }
  m->height = h;
  m->keepTogether = true;
  // Bytes that do not decode give a null image; the block then keeps its space and paints nothing.
  auto image = std::make_shared<QImage>(QImage::fromData(block.png, "PNG"));
  const double x = (block.align & Qt::AlignHCenter) ? (width - w) / 2 : 0;
  m->paint = [image, x, w, h](QPainter& p, double, double) {
    if (image->isNull() || w <= 0 || h <= 0) return;
    // Fit contain inside w × h.
    const QSizeF s = QSizeF(image->size()).scaled(w, h, Qt::KeepAspectRatio);
    p.drawImage(QRectF(x + (w - s.width()) / 2, (h - s.height()) / 2, s.width(), s.height()), *image);
  };
  return m;
}

std::shared_ptr<Measured> measure(const PdfBlock& block, double width, QPaintDevice* device) {
  switch (block.kind) {
    case PdfBlock::Kind::Text:
      return measureText(block, width, device);
    case PdfBlock::Kind::Row:
      return measureRow(block, width, device);
    case PdfBlock::Kind::Box:
      return measureStack(block, width, device, true);
    case PdfBlock::Kind::Column:
      return measureStack(block, width, device, false);
    case PdfBlock::Kind::Table:
      return measureTable(block, width, device);
    case PdfBlock::Kind::Rule: {
      auto m = std::make_shared<Measured>();
      m->height = block.ruleBand;
      m->keepTogether = true;
      const QColor color = block.ruleColor.isValid() ? block.ruleColor : QColor(0xBD, 0xBD, 0xBD);
      const double band = block.ruleBand, thick = block.ruleThickness;
      m->paint = [=](QPainter& p, double, double) { p.fillRect(QRectF(0, (band - thick) / 2, width, thick), color); };
      return m;
    }
    case PdfBlock::Kind::Image:
      return measureImage(block, width);
  }
  return std::make_shared<Measured>();
}

}  // namespace

PdfPageLayout::PdfPageLayout(const PdfPageSetup& setup) : _setup(setup) {
  _measureDevice = std::make_unique<QImage>(4, 4, QImage::Format_ARGB32);
  // 72 dots per inch as dots per metre, 2835 after rounding. This has to agree with the writer's
  // resolution in finish, or lines would be measured at another scale than they are drawn. The
  // image serves only for font metrics, so its size does not matter.
  const int dotsPerMeter = int(std::lround(72.0 / 0.0254));
  _measureDevice->setDotsPerMeterX(dotsPerMeter);
  _measureDevice->setDotsPerMeterY(dotsPerMeter);
}

// Defined here because the header only declares QImage, and the unique_ptr needs the full type to
// delete it.
PdfPageLayout::~PdfPageLayout() = default;

int PdfPageLayout::pageCount() const { return _pages; }

// Works on local lists and hands them over at the end, so an exception during measuring leaves the
// earlier flows and the page count as they were.
bool PdfPageLayout::addFlow(const std::vector<PdfBlock>& blocks, QString* error) {
  const double width = _setup.contentWidth();
  const double pageHeight = _setup.contentHeight();
  std::vector<PdfPlacedPiece> pieces;
  std::vector<std::shared_ptr<Measured>> measured;
  const int flow = _pieces.empty() ? 0 : _pieces.back().flow + 1;
  try {
    int page = _pages;  // the flow's first page
    double y = 0;
    for (size_t i = 0; i < blocks.size(); ++i) {
      const PdfBlock& block = blocks[i];
      auto m = measure(block, width, _measureDevice.get());
      // Space above is dropped at the top of a page. It may push `y` past the page's end; `room`
      // is then negative and the block goes to a fresh page.
      if (y > 0) y += block.above;
      if (m->height <= 0) {
        y = std::min(y + block.below, pageHeight);
        continue;
      }
      // A box that fits a page is not cut: it starts the next page when this one is too full.
      if (m->keepTogether && y > 0 && y + m->height > pageHeight && m->height <= pageHeight) {
        ++page;
        y = 0;
      }
      double offset = 0;
      bool header = false;
      for (;;) {
        const double top = header ? m->headerHeight : 0;
        const double room = pageHeight - y - top;
        const double rest = m->height - offset;
        if (rest <= room + 1e-6) {
          pieces.push_back({flow, int(i), page, y, offset, m->height, header});
          measured.push_back(m);
          y += top + rest;
          break;
        }
        // The lowest break that fits wins. With 100 points of room and breaks at 40, 80 and 120
        // the cut is at 80, and the next piece starts from there. The small tolerance absorbs
        // rounding in the summed heights.
        double cut = -1;
        for (double b : m->breaks)
          if (b > offset + 1e-6 && b <= offset + room + 1e-6) cut = b;
        if (cut < 0) {
          if (y > 0) {  // try again on a fresh page
            ++page;
            y = 0;
            header = header || (offset > 0 && m->headerHeight > 0);
            continue;
          }
          cut = offset + room;  // taller than a page with no clean cut: cut where the page ends
        }
        pieces.push_back({flow, int(i), page, y, offset, cut, header});
        measured.push_back(m);
        offset = cut;
        ++page;
        y = 0;
        // The header is repeated only once the cut lies at or below its own row; until then it is
        // still part of the block's remaining height.
        header = m->headerHeight > 0 && offset >= m->headerHeight;
      }
      y += block.below;
      if (y >= pageHeight) {
        ++page;
        y = 0;
      }
    }
    // Counted from the last piece rather than from `page`, so space below the last block adds no
    // empty page. A flow without pieces still takes one page.
    const int lastPage = pieces.empty() ? _pages : std::max(_pages, pieces.back().page);
    _pages = lastPage + 1;
  } catch (const std::exception& e) {
    if (error) *error = QString::fromUtf8(e.what());
    return false;
  }
  _pieces.insert(_pieces.end(), pieces.begin(), pieces.end());
  _measured.insert(_measured.end(), measured.begin(), measured.end());
  return true;
}

std::optional<QByteArray> PdfPageLayout::finish(QString* error) {
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  {
    QPdfWriter writer(&buffer);
    writer.setResolution(72);
    writer.setPageSize(QPageSize(QSizeF(_setup.pageWidth, _setup.pageHeight), QPageSize::Point));
    // The writer gets no margins of its own: _setup.margin is added to each position below, and
    // two margins would add up.
    writer.setPageMargins(QMarginsF(0, 0, 0, 0), QPageLayout::Point);
    writer.setCreator(QStringLiteral("Corvelle"));
    if (!_title.isEmpty()) writer.setTitle(_title);
    QPainter painter;
    if (!painter.begin(&writer)) {
      if (error) *error = QStringLiteral("The PDF writer could not start");
      return std::nullopt;
    }
    painter.setRenderHint(QPainter::Antialiasing);
    const int total = std::max(_pages, 1);
    // 9 pt grey, 8 pt below the content area, right-aligned.
    auto footer = [&](int index) {
      if (!_pageNumbers) return;
      QFont f;
      f.setFamilies(pdfFontFamilies());
      f.setPointSizeF(9);
      painter.save();
      painter.setFont(f);
      painter.setPen(QColor(0x75, 0x75, 0x75));
      const QRectF band(_setup.margin, _setup.pageHeight - _setup.margin + 8, _setup.contentWidth(), 14);
      const QString text = QStringLiteral("%1 / %2").arg(index + 1).arg(total);
      painter.drawText(band, Qt::AlignRight | Qt::AlignTop, _pageNumberDigits ? _pageNumberDigits(text) : text);
      painter.restore();
    };
    int page = 0;
    for (size_t i = 0; i < _pieces.size(); ++i) {
      const auto& piece = _pieces[i];
      // The writer starts with its first page open, so newPage is called only between pages. The
      // footer goes on just before a page is left, and the loop also passes pages that hold no
      // piece.
      while (page < piece.page) {
        footer(page);
        if (!writer.newPage()) {
          if (error) *error = QStringLiteral("The PDF writer could not add a page");
          return std::nullopt;
        }
        ++page;
      }
      const auto& m = _measured[i];
      const double top = piece.repeatedHeader ? m->headerHeight : 0;
      const double x = _setup.margin;
      const double y = _setup.margin + piece.y;
      if (top > 0) {
        painter.save();
        painter.translate(x, y);
        m->paintHeader(painter);
        painter.restore();
      }
      painter.save();
      // Set before the translation, so it is in page coordinates. The slack at the sides and
      // bottom leaves room for border lines that lie across the block's edge.
      painter.setClipRect(QRectF(x - 2, y + top, _setup.contentWidth() + 4, piece.to - piece.from + 0.5));
      // Brings the block's `from` to the top of the piece. With margin 40, `y` 0, a repeated
      // header of 20 and `from` 700 the shift is -640, so 700 lands at 60, right under the header.
      painter.translate(x, y + top - piece.from);
      m->paint(painter, piece.from, piece.to);
      painter.restore();
    }
    while (page + 1 < _pages) {
      footer(page);
      writer.newPage();
      ++page;
    }
    footer(page);
    // Ending the painter completes the document; done here rather than by its destructor, a
    // failure can still be reported.
    if (!painter.end()) {
      if (error) *error = QStringLiteral("The PDF writer could not finish the document");
      return std::nullopt;
    }
  }
  return bytes;
}

}  // namespace corvelle::app
