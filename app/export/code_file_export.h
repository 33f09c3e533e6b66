#pragma once

#include "export/code_file_naming.h"

#include <QByteArray>
#include <QString>

#include <optional>
#include <vector>

namespace corvelle::app {

// One export may hold at most 25 MiB of file contents (UTF-8); exactly 25 MiB is allowed.
constexpr qint64 kCodeExportCapBytes = 26214400;

qint64 totalExportBytes(const std::vector<InferredFile>& files);
bool exceedsExportCap(const std::vector<InferredFile>& files);

// A ZIP archive with one entry per file in order: names made safe and unique again, contents
// in UTF-8, mode 644, names stored as UTF-8. None (with the reason) when the writer fails.
std::optional<QByteArray> buildZipBytes(const std::vector<InferredFile>& files, QString* error = nullptr);

// What saving the files writes: several files as "code.zip", one file under the last part of
// its name, typed by its extension ("txt" when it has none).
struct CodeExportPlan {
  QByteArray bytes;
  QString suggestedName;
  QString type;
  int fileCount = 0;
};
std::optional<CodeExportPlan> planCodeExport(const std::vector<InferredFile>& files, QString* error = nullptr);

// "Saved 3 files to code.zip" or "Saved main.py".
QString codeExportSavedNotice(const CodeExportPlan& plan);

}  // namespace corvelle::app
