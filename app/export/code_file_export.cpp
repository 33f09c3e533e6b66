/*
 * Turns named code files into the bytes, name and type of one saved file: a single file as it
 * stands, several as a ZIP archive. planCodeExport makes that choice and does not test the size
 * cap, which exceedsExportCap answers separately.
 */
#include "export/code_file_export.h"

#include "export/zip_api.h"
#include "l10n/localization.h"

#include <QSet>

namespace corvelle::app {

qint64 totalExportBytes(const std::vector<InferredFile>& files) {
  qint64 total = 0;
  // Counts encoded bytes, not QString units: "é" adds 2.
  for (const auto& f : files) total += f.content.toUtf8().size();
  return total;
}

bool exceedsExportCap(const std::vector<InferredFile>& files) { return totalExportBytes(files) > kCodeExportCapBytes; }

std::optional<QByteArray> buildZipBytes(const std::vector<InferredFile>& files, QString* error) {
  std::vector<ZipEntry> entries;
  entries.reserve(files.size());
  QSet<QString> taken;
  int position = 0;
  for (const auto& file : files) {
    ++position;
    // Names are deduplicated after sanitizing, since that can make two equal: "a/../b.py" and
    // "a/b.py" become "a/b.py" and "a/b-2.py".
    entries.push_back(
        {dedupeFileName(sanitizeFileName(file.name, extensionForLanguage(file.language), position), taken),
         file.content.toUtf8()});
  }
  return buildZipArchive(entries, error);
}

std::optional<CodeExportPlan> planCodeExport(const std::vector<InferredFile>& files, QString* error) {
  // An empty list gives no plan and leaves `error` untouched.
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
  // A leading dot starts no extension: ".env" is typed "txt", "main.py" is typed "py".
  plan.type = dot > 0 ? plan.suggestedName.mid(dot + 1) : QStringLiteral("txt");
  return plan;
}

QString codeExportSavedNotice(const CodeExportPlan& plan) {
  const auto& l = AppLocalizations::current();
  if (plan.fileCount > 1) return l.exportPolishSavedFiles(plan.fileCount);
  return l.exportPolishSavedFile(plan.suggestedName);
}

}  // namespace corvelle::app
