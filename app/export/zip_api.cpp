#include "export/zip_api.h"

#include "app_services/lazy_library.h"
#include "l10n/localization.h"

#include <QtGlobal>

namespace corvelle::app {

const ZipApi* zipApi(QString* error) {
  struct Outcome {
    ZipApi api;
    bool ok = false;
    QString error;
  };
  static const Outcome* const outcome = []() {
    auto* o = new Outcome;
    o->ok = lazy_library::open(
        "libzip.so.4", lazy_library::describe::zip,
        {CORVELLE_LAZY_ENTRY(o->api, zip_error_init), CORVELLE_LAZY_ENTRY(o->api, zip_source_buffer_create),
         CORVELLE_LAZY_ENTRY(o->api, zip_error_strerror), CORVELLE_LAZY_ENTRY(o->api, zip_open_from_source),
         CORVELLE_LAZY_ENTRY(o->api, zip_source_keep), CORVELLE_LAZY_ENTRY(o->api, zip_source_buffer),
         CORVELLE_LAZY_ENTRY(o->api, zip_discard), CORVELLE_LAZY_ENTRY(o->api, zip_file_add),
         CORVELLE_LAZY_ENTRY(o->api, zip_source_free), CORVELLE_LAZY_ENTRY(o->api, zip_strerror),
         CORVELLE_LAZY_ENTRY(o->api, zip_file_set_external_attributes), CORVELLE_LAZY_ENTRY(o->api, zip_close),
         CORVELLE_LAZY_ENTRY(o->api, zip_source_stat), CORVELLE_LAZY_ENTRY(o->api, zip_source_open),
         CORVELLE_LAZY_ENTRY(o->api, zip_source_read), CORVELLE_LAZY_ENTRY(o->api, zip_source_close),
         CORVELLE_LAZY_ENTRY(o->api, zip_get_error)},
        &o->error);
    return o;
  }();
  if (!outcome->ok) {
    if (error) *error = outcome->error;
    return nullptr;
  }
  return &outcome->api;
}

QString zipErrorText(int zipCode) {
  const auto& l = AppLocalizations::current();
  switch (zipCode) {
    case ZIP_ER_MEMORY:
      return l.exportPolishZipNoMemory();
    case ZIP_ER_RENAME:
    case ZIP_ER_CLOSE:
    case ZIP_ER_SEEK:
    case ZIP_ER_READ:
    case ZIP_ER_WRITE:
    case ZIP_ER_OPEN:
    case ZIP_ER_TMPOPEN:
    case ZIP_ER_EOF:
    case ZIP_ER_REMOVE:
    case ZIP_ER_TELL:
      return l.exportPolishZipWriteFailed();
    case ZIP_ER_EXISTS:
      return l.exportPolishZipDuplicateName();
    case ZIP_ER_INVAL:
      return l.exportPolishZipNotAccepted();
    case ZIP_ER_ZLIB:
    case ZIP_ER_COMPNOTSUPP:
    case ZIP_ER_COMPRESSED_DATA:
      return l.exportPolishZipCompressFailed();
    case ZIP_ER_CANCELLED:
      return l.exportPolishZipCancelled();
    default:
      return l.exportPolishZipFailed();
  }
}

namespace {

QString describe(int zipCode, int systemCode, const char* words, const char* step) {
  qWarning("ZIP %s: libzip error %d, system error %d: %s", step, zipCode, systemCode, words ? words : "");
  return zipErrorText(zipCode);
}

}  // namespace

QString zipFailureText(const ZipApi& zip, zip_error_t* error, const char* step) {
  if (!error) return describe(ZIP_ER_INTERNAL, 0, nullptr, step);
  return describe(error->zip_err, error->sys_err, zip.zip_error_strerror(error), step);
}

QString zipFailureText(const ZipApi& zip, zip_t* archive, const char* step) {
  return zipFailureText(zip, archive ? zip.zip_get_error(archive) : nullptr, step);
}

}  // namespace corvelle::app
