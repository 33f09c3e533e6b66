/*
 * Creates the folder on demand and remembers its path for the whole process. A remembered path
 * counts only while it is still a directory, so a deleted folder is made and announced again.
 * Listeners have to be added before the first request, because a later one hears nothing until the
 * folder is next made.
 */
#include "agents/tools/orvik_workspace.h"

#include "platform/app_paths.h"

#include <QDir>
#include <QFileInfo>
#include <QList>

namespace corvelle::app {

namespace {
QString& cachedFolder() {
  static QString folder;
  return folder;
}

QList<std::function<void(const QString&)>>& listeners() {
  static QList<std::function<void(const QString&)>> list;
  return list;
}
}  // namespace

QCoro::Task<QString> OrvikWorkspace::directory() {
  QString& cached = cachedFolder();
  if (!cached.isEmpty() && QFileInfo(cached).isDir()) co_return cached;
  const QString folder = QDir(platform::AppPaths::documentsDir()).filePath(QStringLiteral("orvik_workspace"));
  // mkpath also succeeds when the folder already exists, so the first call after start-up reaches
  // the listeners too.
  if (!QDir().mkpath(folder)) throw std::runtime_error("could not create the workspace folder");
  cached = folder;
  for (const auto& listener : listeners()) listener(folder);
  co_return folder;
}

QCoro::Task<FsScope> OrvikWorkspace::scope() {
  auto dir = directory();
  const QString folder = co_await std::move(dir);
  co_return FsScope({folder}, {}, false, FsScope::standardDenied());
}

void OrvikWorkspace::addCreatedListener(std::function<void(const QString& folder)> listener) {
  listeners().append(std::move(listener));
}

void OrvikWorkspace::resetForTesting() {
  cachedFolder().clear();
  listeners().clear();
}

}  // namespace corvelle::app
