// The PDF reader module: poppler behind the one entry point of knowledge/pdf_module.h.
#include "knowledge/pdf_module.h"

#include <QByteArray>
#include <QRectF>

#include <poppler-qt6.h>

namespace {

// Adapts a Poppler document, which it owns, to the interface the reader process uses.
class PopplerDocument final : public corvelle::app::PdfDocument {
 public:
  explicit PopplerDocument(std::unique_ptr<Poppler::Document> document) : _document(std::move(document)) {}
  int pageCount() const override { return _document->numPages(); }
  bool pageText(int index, QString* text) const override {
    // A page Poppler cannot supply becomes false, not empty text. The null rectangle below asks
    // for the whole page.
    std::unique_ptr<Poppler::Page> page(_document->page(index));
    if (!page) return false;
    *text = page->text(QRectF());
    return true;
  }

 private:
  std::unique_ptr<Poppler::Document> _document;
};

}  // namespace

// The caller owns the returned object and must delete it. Exceptions become null and do not cross
// the C entry point.
extern "C" __attribute__((visibility("default"))) corvelle::app::PdfDocument* corvelle_pdf_open(const char* data,
                                                                                                std::size_t size) {
  try {
    // QByteArray copies the data here, so the caller's buffer need not outlive the document.
    auto document = Poppler::Document::loadFromData(QByteArray(data, static_cast<qsizetype>(size)));
    if (!document || document->isLocked()) return nullptr;
    return new PopplerDocument(std::move(document));
  } catch (...) {
    return nullptr;
  }
}
