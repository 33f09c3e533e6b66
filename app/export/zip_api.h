#pragma once

#include <QByteArray>
#include <QString>

#include <optional>
#include <vector>

#include <zip.h>

namespace corvelle::app {

// The libzip functions the exports call. The library is opened on the first archive built,
// not with the app, so a start does not map it.
struct ZipApi {
  decltype(&::zip_error_init) zip_error_init = nullptr;
  decltype(&::zip_error_fini) zip_error_fini = nullptr;
  decltype(&::zip_source_buffer_create) zip_source_buffer_create = nullptr;
  decltype(&::zip_error_strerror) zip_error_strerror = nullptr;
  decltype(&::zip_open_from_source) zip_open_from_source = nullptr;
  decltype(&::zip_source_keep) zip_source_keep = nullptr;
  decltype(&::zip_source_buffer) zip_source_buffer = nullptr;
  decltype(&::zip_discard) zip_discard = nullptr;
  decltype(&::zip_file_add) zip_file_add = nullptr;
  decltype(&::zip_source_free) zip_source_free = nullptr;
  decltype(&::zip_strerror) zip_strerror = nullptr;
  decltype(&::zip_file_set_external_attributes) zip_file_set_external_attributes = nullptr;
  decltype(&::zip_close) zip_close = nullptr;
  decltype(&::zip_source_stat) zip_source_stat = nullptr;
  decltype(&::zip_source_open) zip_source_open = nullptr;
  decltype(&::zip_source_read) zip_source_read = nullptr;
  decltype(&::zip_source_close) zip_source_close = nullptr;
  decltype(&::zip_get_error) zip_get_error = nullptr;
};

// The library, or null with "the ZIP library could not be loaded: …" in `error`.
const ZipApi* zipApi(QString* error = nullptr);

// What a person reads when libzip fails with `zipCode` (ZIP_ER_…), in the interface language.
QString zipErrorText(int zipCode);
// The same for a failed call's error, or the archive's last one; the log keeps libzip's code,
// the system's and libzip's own words, tagged with `step` ("open", "add", "close").
QString zipFailureText(const ZipApi& zip, zip_error_t* error, const char* step);
QString zipFailureText(const ZipApi& zip, zip_t* archive, const char* step);

// One file of an archive: its path inside the archive (UTF-8) and its bytes.
struct ZipEntry {
  QString path;
  QByteArray bytes;
};

// A ZIP archive built in memory holding `entries` as regular files (mode 0644). Null, with the
// reason in the interface language in `error`, when libzip is missing or any step fails.
std::optional<QByteArray> buildZipArchive(const std::vector<ZipEntry>& entries, QString* error);

}  // namespace corvelle::app
