#include "export/code_file_export.h"

#include "export/zip_api.h"
#include "l10n/localization.h"

#include <sys/stat.h>

#include <memory>

namespace corvelle::app {

qint64 totalExportBytes(const std::vector<InferredFile>& files) {
  qint64 total = 0;
  for (const auto& f : files) total += f.content.toUtf8().size();
  return total;
}

bool exceedsExportCap(const std::vector<InferredFile>& files) { return totalExportBytes(files) > kCodeExportCapBytes; }

std::optional<QByteArray> buildZipBytes(const std::vector<InferredFile>& files, QString* error) {
  auto fail = [error](const QString& why) -> std::optional<QByteArray> {
    if (error) *error = why;
    return std::nullopt;
  };
  QString loadError;
  const ZipApi* zip = zipApi(&loadError);
  if (!zip) return fail(loadError);
  zip_error_t zerr;
  zip->zip_error_init(&zerr);
  zip_source_t* memory = zip->zip_source_buffer_create(nullptr, 0, 0, &zerr);
  if (!memory) return fail(zipFailureText(*zip, &zerr, "buffer"));
  std::unique_ptr<zip_source_t, void (*)(zip_source_t*)> source(memory, zip->zip_source_free);
  zip_t* archive = zip->zip_open_from_source(memory, ZIP_TRUNCATE, &zerr);
  if (!archive) return fail(zipFailureText(*zip, &zerr, "open"));
  zip->zip_source_keep(memory);  // read back after the archive is closed

  // The contents must outlive zip_close, which is when libzip reads them.
  std::vector<QByteArray> contents;
  contents.reserve(files.size());
  QSet<QString> taken;
  int position = 0;
  for (const auto& file : files) {
    ++position;
    const QString name =
        dedupeFileName(sanitizeFileName(file.name, extensionForLanguage(file.language), position), taken);
    contents.push_back(file.content.toUtf8());
    zip_source_t* data =
        zip->zip_source_buffer(archive, contents.back().constData(), zip_uint64_t(contents.back().size()), 0);
    if (!data) {
      const QString why = zipFailureText(*zip, archive, "add");
      zip->zip_discard(archive);
      return fail(AppLocalizations::current().exportPolishZipAddFailed(name, why));
    }
    const zip_int64_t index = zip->zip_file_add(archive, name.toUtf8().constData(), data, ZIP_FL_ENC_UTF_8);
    if (index < 0) {
      zip->zip_source_free(data);
      const QString why = zipFailureText(*zip, archive, "add");
      zip->zip_discard(archive);
      return fail(AppLocalizations::current().exportPolishZipAddFailed(name, why));
    }
    zip->zip_file_set_external_attributes(archive, zip_uint64_t(index), 0, ZIP_OPSYS_UNIX,
                                          zip_uint32_t(S_IFREG | 0644) << 16);
  }
  if (zip->zip_close(archive) < 0) {
    const QString why = zipFailureText(*zip, archive, "close");
    zip->zip_discard(archive);
    return fail(why);
  }
  zip_stat_t stat;
  if (zip->zip_source_stat(memory, &stat) < 0 || zip->zip_source_open(memory) < 0)
    return fail(AppLocalizations::current().exportPolishZipReadBackFailed());
  QByteArray bytes(qsizetype(stat.size), Qt::Uninitialized);
  const zip_int64_t read = zip->zip_source_read(memory, bytes.data(), stat.size);
  zip->zip_source_close(memory);
  if (read != zip_int64_t(stat.size)) return fail(AppLocalizations::current().exportPolishZipReadBackFailed());
  return bytes;
}

std::optional<CodeExportPlan> planCodeExport(const std::vector<InferredFile>& files, QString* error) {
  if (files.empty()) return std::nullopt;
  CodeExportPlan plan;
  plan.fileCount = int(files.size());
  if (files.size() > 1) {
    auto zip = buildZipBytes(files, error);
    if (!zip) return std::nullopt;
    plan.bytes = std::move(*zip);
    plan.suggestedName = QStringLiteral("code.zip");
    plan.type = QStringLiteral("zip");
    return plan;
  }
  plan.bytes = files.front().content.toUtf8();
  plan.suggestedName = files.front().name.section(QLatin1Char('/'), -1);
  const qsizetype dot = plan.suggestedName.lastIndexOf(QLatin1Char('.'));
  plan.type = dot > 0 ? plan.suggestedName.mid(dot + 1) : QStringLiteral("txt");
  return plan;
}

QString codeExportSavedNotice(const CodeExportPlan& plan) {
  const auto& l = AppLocalizations::current();
  if (plan.fileCount > 1) return l.exportPolishSavedFiles(plan.fileCount);
  return l.exportPolishSavedFile(plan.suggestedName);
}

}  // namespace corvelle::app
