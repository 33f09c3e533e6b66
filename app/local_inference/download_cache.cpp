#include "local_inference/download_cache.h"

#include "local_inference/inference_environment.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace corvelle::app {

namespace {
constexpr QLatin1String kPart(".part");
constexpr QLatin1String kValidator(".part.validator");
}  // namespace

StalePartFiles findStalePartFiles() {
  StalePartFiles found;
  auto& env = InferenceEnvironment::instance();
  const QDir folder(env.modelsDirectory());
  if (!folder.exists()) return found;
  QStringList running;
  for (const QString& path : env.runningDownloadFiles()) running << QFileInfo(path).absoluteFilePath();
  for (const QFileInfo& entry :
       folder.entryInfoList(QDir::Files | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot)) {
    // A part's validator goes with it; one whose part is gone is listed on its own.
    QString part = entry.absoluteFilePath();
    if (part.endsWith(kValidator)) {
      part.chop(kValidator.size() - kPart.size());
      if (QFileInfo::exists(part) || running.contains(part)) {
        if (!running.contains(part)) found.bytes += entry.size();
        continue;
      }
    } else if (!part.endsWith(kPart) || running.contains(part)) {
      continue;
    }
    found.paths << entry.absoluteFilePath();
    found.bytes += entry.size();
  }
  return found;
}

bool removeStalePartFiles() {
  // Listed again now: the running downloads may have changed since the count was shown.
  for (const QString& path : findStalePartFiles().paths) {
    if (!QFile::remove(path)) return false;
    if (path.endsWith(kPart)) {
      const QString validator = path + QLatin1String(".validator");
      if (QFileInfo::exists(validator) && !QFile::remove(validator)) return false;
    }
  }
  return true;
}

}  // namespace corvelle::app
