#pragma once

#include "export/pdf_blocks.h"

#include <QByteArray>
#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QImage;

namespace corvelle::app {

// A4 portrait with 40 pt margins unless told otherwise; all sizes in points.
struct PdfPageSetup {
  double pageWidth = 595.28;
  double pageHeight = 841.89;
  double margin = 40;
  double contentWidth() const { return pageWidth - 2 * margin; }
  double contentHeight() const { return pageHeight - 2 * margin; }
};

// Where one piece of a block landed: `from`..`to` is the part of the block's own height
// (above and below not counted) drawn at `y` of `page`'s content area. A block that does not
// fit the rest of a page goes on as further pieces on the next pages.
struct PdfPlacedPiece {
  int flow = 0;
  int block = 0;
  int page = 0;
  double y = 0;
  double from = 0;
  double to = 0;
  bool repeatedHeader = false;  // a table piece that starts with its header row again
};

// The fonts the document sets its text in: one family list that covers the interface
// languages (Latin, Cyrillic, Greek, Arabic script, Devanagari, Bengali, CJK).
QStringList pdfFontFamilies();

// Lays blocks out on pages and writes them as a PDF. Each flow begins on a new page and flows
// over as many pages as it needs: text, lists and tables break between lines and rows, a box
// that fits a page moves to the next page whole, and a block taller than a page is cut across
// pages (at a line where it can be) rather than dropped. UI thread (fonts).
class PdfPageLayout {
 public:
  explicit PdfPageLayout(const PdfPageSetup& setup = {});
  ~PdfPageLayout();
  PdfPageLayout(const PdfPageLayout&) = delete;
  PdfPageLayout& operator=(const PdfPageLayout&) = delete;

  // Lays out one flow. On failure (the reason in `error`) nothing of the flow is kept.
  bool addFlow(const std::vector<PdfBlock>& blocks, QString* error = nullptr);

  int pageCount() const;
  // Every page then carries "n / total" at its foot, right-aligned in the bottom margin;
  // `digits`, when given, rewrites that text (a locale's own digits).
  void setPageNumbers(bool on, std::function<QString(const QString&)> digits = {}) {
    _pageNumbers = on;
    _pageNumberDigits = std::move(digits);
  }
  void setDocumentTitle(const QString& title) { _title = title; }
  const std::vector<PdfPlacedPiece>& pieces() const { return _pieces; }
  const PdfPageSetup& setup() const { return _setup; }

  // Draws every page and returns the PDF; none (with the reason) when the writer fails. A
  // layout without flows gives one empty page.
  std::optional<QByteArray> finish(QString* error = nullptr);

  struct Measured;

 private:
  PdfPageSetup _setup;
  std::unique_ptr<QImage> _measureDevice;  // 72 dpi, so one unit is one point
  std::vector<PdfPlacedPiece> _pieces;
  std::vector<std::shared_ptr<Measured>> _measured;  // per piece
  int _pages = 0;
  bool _pageNumbers = false;
  std::function<QString(const QString&)> _pageNumberDigits;
  QString _title;
};

}  // namespace corvelle::app
