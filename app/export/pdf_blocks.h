#pragma once

#include <QByteArray>
#include <QColor>
#include <QString>

#include <vector>

namespace corvelle::app {

// One run of text with its own style inside a rich text. An inline picture carries its PNG and
// size in points; the layout writes `text` in its place when it cannot place the picture.
struct PdfSpan {
  QString text;
  double size = 11;
  bool bold = false;
  bool italic = false;
  bool strike = false;
  QColor color = Qt::black;
  QColor background;  // invalid: none
  QByteArray png;
  double imageWidth = 0;
  double imageHeight = 0;
};

struct PdfTableCell {
  std::vector<PdfSpan> spans;
  QString text() const;
};

struct PdfTable {
  std::vector<std::vector<PdfTableCell>> rows;
  bool hasHeader = false;  // the first row is the header; it is repeated on each page the table continues on
  QColor headerBackground;
  bool headerCentred = false;
  bool verticalCentre = false;
  double inset = 4;
  double borderWidth = 0.5;
  QColor borderColor = Qt::black;
};

// A block of the page layout. Sizes are in points; `above` and `below` are the empty space
// before and after the block, `inset` the space between a box's edge and its content.
struct PdfBlock {
  enum class Kind { Text, Row, Box, Column, Table, Rule, Image };

  Kind kind = Kind::Text;
  double above = 0;
  double below = 0;

  // Text (and the filling part of a Row).
  std::vector<PdfSpan> spans;
  Qt::Alignment align = Qt::AlignLeft;

  // Row: an indent, a lead cell of fixed width (a bullet or number) and the spans above.
  double indent = 0;
  double leadWidth = 0;
  std::vector<PdfSpan> lead;

  // Box and Column: children stacked top to bottom.
  std::vector<PdfBlock> children;
  double insetLeft = 0, insetTop = 0, insetRight = 0, insetBottom = 0;
  QColor background;
  QColor borderColor;
  double borderWidth = 0;
  bool leftBorderOnly = false;
  double radius = 0;

  PdfTable table;

  // Rule: a line of `ruleThickness` centred in a band of `ruleBand`.
  double ruleThickness = 1;
  double ruleBand = 16;
  QColor ruleColor;

  // Image: PNG bytes shown at width × height points (fit contain), centred when align says so.
  QByteArray png;
  double imageWidth = 0;
  double imageHeight = 0;

  // Every text of the block and its children, spans joined, children and rows by line feeds.
  QString plainText() const;

  static PdfBlock text(std::vector<PdfSpan> spans, double below = 0, double above = 0);
  static PdfBlock box(std::vector<PdfBlock> children, double inset, const QColor& background);
};

// A plain span.
PdfSpan pdfSpan(const QString& text, double size, bool bold = false, bool italic = false);
QString spansText(const std::vector<PdfSpan>& spans);

}  // namespace corvelle::app
