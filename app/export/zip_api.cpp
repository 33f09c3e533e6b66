/*
 * Loads libzip at run time and uses it to build ZIP archives entirely in memory. buildZipArchive
 * gets the function table from zipApi, adds the entries to an archive backed by a memory source,
 * closes it, and reads the finished bytes back from that same source. The order matters: the
 * source needs a reference that outlasts the close, and an archive's error must be read before the
 * archive is discarded. Failures to open, add or close are logged with their codes, while the
 * caller gets a localized sentence.
 */
#include "export/zip_api.h"

#include "app_services/lazy_library.h"
#include "l10n/localization.h"

#include <QtGlobal>

#include <sys/stat.h>

#include <memory>

namespace corvelle::app {

const ZipApi* zipApi(QString* error) {
  return lazy_library::once<ZipApi>(
      [](ZipApi& api, QString* why) {
        // The pointer types in ZipApi come from zip.h, so the soname opened here has to match that
        // header's ABI. A pointer added to ZipApi needs an entry in this list too, or it stays
        // null.
        return lazy_library::open(
            "libzip.so.4", lazy_library::describe::zip,
            {CORVELLE_LAZY_ENTRY(api, zip_error_init), CORVELLE_LAZY_ENTRY(api, zip_error_fini),
             CORVELLE_LAZY_ENTRY(api, zip_source_buffer_create), CORVELLE_LAZY_ENTRY(api, zip_error_strerror),
             CORVELLE_LAZY_ENTRY(api, zip_open_from_source), CORVELLE_LAZY_ENTRY(api, zip_source_keep),
             CORVELLE_LAZY_ENTRY(api, zip_source_buffer), CORVELLE_LAZY_ENTRY(api, zip_discard),
             CORVELLE_LAZY_ENTRY(api, zip_file_add), CORVELLE_LAZY_ENTRY(api, zip_source_free),
             CORVELLE_LAZY_ENTRY(api, zip_strerror), CORVELLE_LAZY_ENTRY(api, zip_file_set_external_attributes),
             CORVELLE_LAZY_ENTRY(api, zip_close), CORVELLE_LAZY_ENTRY(api, zip_source_stat),
             CORVELLE_LAZY_ENTRY(api, zip_source_open), CORVELLE_LAZY_ENTRY(api, zip_source_read),
             CORVELLE_LAZY_ENTRY(api, zip_source_close), CORVELLE_LAZY_ENTRY(api, zip_get_error)},
            why);
      },
      error);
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
    // Also takes ZIP_ER_INTERNAL, which zipFailureText uses when there is no error record.
    default:
      return l.exportPolishZipFailed();
  }
}

namespace {

// `words` may be null, and %s must not be given a null pointer, hence the empty string.
QString describe(int zipCode, int systemCode, const char* words, const char* step) {
  qWarning("ZIP %s: libzip error %d, system error %d: %s", step, zipCode, systemCode, words ? words : "");
  return zipErrorText(zipCode);
}

}  // namespace

// The words from zip_error_strerror belong to the error record, so call this before zip_error_fini
// runs on it.
QString zipFailureText(const ZipApi& zip, zip_error_t* error, const char* step) {
  if (!error) return describe(ZIP_ER_INTERNAL, 0, nullptr, step);
  return describe(error->zip_err, error->sys_err, zip.zip_error_strerror(error), step);
}

// The error lives inside the archive, so this has to run before zip_discard.
QString zipFailureText(const ZipApi& zip, zip_t* archive, const char* step) {
  return zipFailureText(zip, archive ? zip.zip_get_error(archive) : nullptr, step);
}

std::optional<QByteArray> buildZipArchive(const std::vector<ZipEntry>& entries, QString* error) {
  auto fail = [error](const QString& why) -> std::optional<QByteArray> {
    if (error) *error = why;
    return std::nullopt;
  };
  const ZipApi* zip = zipApi(error);
  // zipApi was given `error` directly, so `fail` is not needed here.
  if (!zip) return std::nullopt;
  zip_error_t zerr;
  zip->zip_error_init(&zerr);
  // A failed call's record holds the words zip_error_strerror made.
  std::unique_ptr<zip_error_t, void (*)(zip_error_t*)> record(&zerr, zip->zip_error_fini);
  zip_source_t* memory = zip->zip_source_buffer_create(nullptr, 0, 0, &zerr);
  if (!memory) return fail(zipFailureText(*zip, &zerr, "buffer"));
  // Holds this function's own reference to the buffer and releases it on each return from here on,
  // including when the open below fails and libzip has not taken the source over.
  std::unique_ptr<zip_source_t, void (*)(zip_source_t*)> source(memory, zip->zip_source_free);
  zip_t* archive = zip->zip_open_from_source(memory, ZIP_TRUNCATE, &zerr);
  if (!archive) return fail(zipFailureText(*zip, &zerr, "open"));
  // A successful open handed the only reference to the archive. Without this second one zip_close
  // would free the buffer, and both the read back and the release by `source` would use freed
  // memory.
  zip->zip_source_keep(memory);  // read back after the archive is closed

  // libzip reads the entries' bytes at zip_close; `entries` outlives it.
  for (const ZipEntry& entry : entries) {
    zip_source_t* data = zip->zip_source_buffer(archive, entry.bytes.constData(), zip_uint64_t(entry.bytes.size()), 0);
    // No overwrite flag is given, so a path that occurs twice fails with ZIP_ER_EXISTS. A source
    // that could not be made takes the same failure branch through -1.
    const zip_int64_t index =
        data ? zip->zip_file_add(archive, entry.path.toUtf8().constData(), data, ZIP_FL_ENC_UTF_8) : -1;
    if (index < 0) {
      // Only a successful add takes ownership of `data`.
      if (data) zip->zip_source_free(data);
      const QString why = zipFailureText(*zip, archive, "add");
      zip->zip_discard(archive);
      return fail(AppLocalizations::current().exportPolishZipAddFailed(entry.path, why));
    }
    // The upper 16 bits hold the Unix mode: 0100644 is 0x81A4, stored as 0x81A40000. The cast
    // makes the shift unsigned, as the top bit gets set.
    zip->zip_file_set_external_attributes(archive, zip_uint64_t(index), 0, ZIP_OPSYS_UNIX,
                                          zip_uint32_t(S_IFREG | 0644) << 16);
  }
  if (zip->zip_close(archive) < 0) {
    const QString why = zipFailureText(*zip, archive, "close");
    // A failed close leaves the archive open, while a successful one has already freed it.
    zip->zip_discard(archive);
    return fail(why);
  }
  zip_stat_t stat;
  if (zip->zip_source_stat(memory, &stat) < 0 || zip->zip_source_open(memory) < 0)
    return fail(AppLocalizations::current().exportPolishZipReadBackFailed());
  QByteArray bytes(qsizetype(stat.size), Qt::Uninitialized);
  const zip_int64_t read = zip->zip_source_read(memory, bytes.data(), stat.size);
  zip->zip_source_close(memory);
  // The buffer started out uninitialized, so a short read must not be returned as an archive.
  if (read != zip_int64_t(stat.size)) return fail(AppLocalizations::current().exportPolishZipReadBackFailed());
  return bytes;
}

}  // namespace corvelle::app
