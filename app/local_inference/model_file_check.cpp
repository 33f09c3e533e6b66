/*
 * Checks a GGUF model file before it is loaded and turns the checker's finding into localized
 * text. modelFileRefusal does the check and returns the message, refuseDamagedModelFile throws
 * that message as an InferenceError, and ggufModelName separately reads a displayable name from
 * the file.
 */
#include "local_inference/model_file_check.h"

#include "l10n/gen/app_localizations.h"
#include "local_inference/runtimes/inference_runtime.h"
#include "shared/gguf_check.h"

#include <QDebug>
#include <QFile>

namespace corvelle::app {

namespace gc = corvelle::gguf_check;

namespace {

QString reasonText(const gc::Result& r) {
  const AppLocalizations& l = AppLocalizations::current();
  const auto q = [](const std::string& s) { return QString::fromStdString(s); };
  // The fields a to d carry the details of a finding, and how many are used depends on the
  // problem. With no default case, compilers can warn when a new problem has no text here.
  switch (r.problem) {
    case gc::Problem::None:
      return {};
    case gc::Problem::Unreadable:
      return l.modelFileUnreadable();
    case gc::Problem::NotGguf:
      return l.modelFileNotGguf();
    case gc::Problem::Version:
      return l.modelFileVersion(q(r.a));
    case gc::Problem::Truncated:
      return l.modelFileTruncated();
    case gc::Problem::TooLong:
      return l.modelFileTooLong();
    case gc::Problem::BadType:
      return l.modelFileBadType(q(r.a));
    case gc::Problem::OutOfRange:
      // The second detail may be empty; a dash then fills its place in the sentence.
      return l.modelFileOutOfRange(q(r.a), r.b.empty() ? QStringLiteral("—") : q(r.b));
    case gc::Problem::Mismatch:
      return l.modelFileMismatch(q(r.a), q(r.b), q(r.c), q(r.d));
    case gc::Problem::Layers:
      return l.modelFileLayers(q(r.a), q(r.b));
    case gc::Problem::TensorShape:
      return l.modelFileTensorShape(q(r.a));
    case gc::Problem::TensorData:
      return l.modelFileTensorData(q(r.a));
    case gc::Problem::Duplicate:
      return l.modelFileDuplicate(q(r.a));
  }
  return {};
}

}  // namespace

// An empty result means no objection, not a proven model: files that can't be opened or don't
// start with "GGUF" get it too, so other formats pass through.
std::optional<QString> modelFileRefusal(const QString& path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return std::nullopt;  // the load says the file is missing
  if (f.read(4) != "GGUF") return std::nullopt;
  f.close();
  const gc::Result r = gc::checkFile(QFile::encodeName(path).toStdString());
  if (r.ok()) return std::nullopt;
  // The log gets the checker's own description, the user the localized one.
  qWarning().noquote() << "Model file refused:" << path << "-" << QString::fromStdString(gc::describe(r));
  return AppLocalizations::current().modelFileDamaged(reasonText(r));
}

void refuseDamagedModelFile(const QString& path) {
  if (auto refusal = modelFileRefusal(path)) throw InferenceError(*refusal);
}

std::optional<QString> ggufModelName(const QString& path) {
  const auto name = gc::modelName(QFile::encodeName(path).toStdString());
  if (!name) return std::nullopt;
  QString text = QString::fromUtf8(*name);
  // A name is shown in one line as written: no controls that reorder or hide what follows.
  text.removeIf([](QChar c) { return c.category() == QChar::Other_Format || c.category() == QChar::Other_Control; });
  // Runs after the removal, so spaces left around deleted characters collapse too; a name made up
  // of nothing else ends empty and counts as missing.
  text = text.simplified();
  if (text.isEmpty()) return std::nullopt;
  return text;
}

}  // namespace corvelle::app
