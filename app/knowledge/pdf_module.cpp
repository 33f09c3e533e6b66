/*
 * Finds the PDF module's entry point through lazy_library and returns it as a function pointer,
 * which stays null when the lookup does not fill it. shared() keeps one loadIn() result for the
 * process.
 */
#include "knowledge/pdf_module.h"

#include "app_services/lazy_library.h"
#include "l10n/gen/app_localizations.h"

namespace corvelle::app::pdf_module {

namespace {

QString describe(const QString& reason) { return AppLocalizations::current().mediaLoadPdf(reason); }

struct Outcome {
  PdfOpenFunction open = nullptr;
  QString error;
};

}  // namespace

PdfOpenFunction load(const QString& file, QString* error) {
  PdfOpenFunction open = nullptr;
  lazy_library::open(file, describe, {{kPdfOpenSymbol, reinterpret_cast<void**>(&open)}}, error);
  return open;
}

PdfOpenFunction loadIn(const QString& folder, QString* error) {
  PdfOpenFunction open = nullptr;
  lazy_library::openIn(folder, kPdfModuleFileName, describe, {{kPdfOpenSymbol, reinterpret_cast<void**>(&open)}},
                       error);
  return open;
}

PdfOpenFunction shared(QString* error) {
  // Initialised once even with several threads calling. A failure is kept too, so a module added
  // later is not noticed until a restart.
  static const Outcome outcome = []() {
    Outcome o;
    o.open = loadIn(lazy_library::appFolder(), &o.error);
    return o;
  }();
  if (!outcome.open && error) *error = outcome.error;
  return outcome.open;
}

}  // namespace corvelle::app::pdf_module
