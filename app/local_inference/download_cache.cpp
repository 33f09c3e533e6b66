#include "local_inference/download_cache.h"

#include "local_inference/inference_environment.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace corvelle::app {

StalePartFiles findStalePartFiles() {
  StalePartFiles found;
  auto& env = InferenceEnvironment::instance();
  const QDir folder(env.modelsDirectory());
  if (!folder.exists()) return found;
  QStringList running;
  for (const QString& path : env.runningDownloadFiles()) running << QFileInfo(path).absoluteFilePath();
  for (const QFileInfo& entry :
       folder.entryInfoList(QDir::Files | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot)) {
    if (!entry.fileName().endsWith(QLatin1String(".part"))) continue;
    if (running.contains(entry.absoluteFilePath())) continue;
    found.paths << entry.absoluteFilePath();
    found.bytes += entry.size();
  }
  return found;
}

bool removeStalePartFiles() {
  // Listed again now: the running downloads may have changed since the count was shown.
  for (const QString& path : findStalePartFiles().paths) {
    if (!QFile::remove(path)) return false;
  }
  return true;
}

}  // namespace corvelle::app
