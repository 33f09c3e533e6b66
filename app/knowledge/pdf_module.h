#pragma once

#include <QString>

#include <cstddef>
#include <memory>

namespace corvelle::app {

// One open PDF of the reader module (libcorvelle_pdf_reader.so). The module holds poppler and
// its twenty-odd libraries, and is opened on the first PDF read rather than with the app.
class PdfDocument {
 public:
  virtual ~PdfDocument() = default;
  virtual int pageCount() const = 0;
  // False when the page cannot be read.
  virtual bool pageText(int index, QString* text) const = 0;
};

// The module's one entry point: the document, or null when the bytes are not an openable,
// unlocked PDF.
using PdfOpenFunction = PdfDocument* (*)(const char* data, std::size_t size);
inline constexpr const char* kPdfOpenSymbol = "corvelle_pdf_open";
inline constexpr const char* kPdfModuleFileName = "libcorvelle_pdf_reader.so";

namespace pdf_module {

// Opens the module file and finds its entry point; null with the reason in `error` otherwise.
PdfOpenFunction load(const QString& file, QString* error = nullptr);

// The module file in `folder`, and never one the loader's search would find by name.
PdfOpenFunction loadIn(const QString& folder, QString* error = nullptr);

// The module beside the app's library, loaded once per process; later calls give the first
// outcome.
PdfOpenFunction shared(QString* error = nullptr);

}  // namespace pdf_module

}  // namespace corvelle::app
