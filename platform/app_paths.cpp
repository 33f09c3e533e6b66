#include "app_paths.h"

#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

namespace corvelle::platform {

namespace {
QString home() { return qEnvironmentVariable("CORVELLE_HOME"); }
}  // namespace

QString AppPaths::ensure(const QString& path) {
  QDir().mkpath(path);
  return path;
}

QString AppPaths::dataDir() {
  const QString h = home();
  if (!h.isEmpty()) return ensure(QDir(h).absolutePath());
  QString dir = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
  if (dir.isEmpty()) dir = QDir::homePath() + QStringLiteral("/.local/share/Corvelle");
  return ensure(dir);
}

QString AppPaths::documentsDir() {
  const QString h = home();
  if (!h.isEmpty()) return ensure(QDir(h).absoluteFilePath(QStringLiteral("documents")));
  return ensure(QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation));
}

QString AppPaths::cacheDir() {
  const QString h = home();
  if (!h.isEmpty()) return ensure(QDir(h).absoluteFilePath(QStringLiteral("cache")));
  QString dir = QStandardPaths::writableLocation(QStandardPaths::CacheLocation);
  if (dir.isEmpty()) dir = QDir::homePath() + QStringLiteral("/.cache/Corvelle");
  return ensure(dir);
}

QString AppPaths::tempDir() {
  const QString h = home();
  if (!h.isEmpty()) return ensure(QDir(h).absoluteFilePath(QStringLiteral("tmp")));
  return ensure(QDir(QDir::tempPath()).absoluteFilePath(QStringLiteral("corvelle")));
}

QString AppPaths::dataFile(const QString& relative) {
  const QString path = QDir(dataDir()).absoluteFilePath(relative);
  ensure(QFileInfo(path).absolutePath());
  return path;
}

}  // namespace corvelle::platform
