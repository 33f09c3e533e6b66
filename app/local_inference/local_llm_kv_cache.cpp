/*
 * Maps a chat key to a state file path, records which model and context size the state belongs to,
 * and deletes older states. The record lives in the preferences, apart from the file: writeMeta
 * stores it and metaMatches compares it field by field, without looking at the file itself.
 * Nothing is cached between calls, so folder and preferences are read anew.
 */
#include "local_inference/local_llm_kv_cache.h"

#include "platform/app_paths.h"
#include "platform/preferences.h"

#include <QDebug>
#include <QDir>
#include <QFileInfo>

#include <algorithm>

namespace corvelle::app {

QString LocalLlmKvCache::folderPath() {
  return QDir(platform::AppPaths::dataDir()).filePath(QString::fromLatin1(kFolder));
}

QString LocalLlmKvCache::fileNameFor(const QString& chatKey) {
  QString name;
  name.reserve(chatKey.size());
  for (const QChar c : chatKey) {
    const ushort u = c.unicode();
    const bool keep =
        (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '_' || u == '-';
    // One replacement per UTF-16 unit keeps the length: "a/b:1" becomes "a_b_1".
    name += keep ? c : QLatin1Char('_');
  }
  return name + QString::fromLatin1(kExtension);
}

QCoro::Task<QString> LocalLlmKvCache::stateFilePath(QString chatKey) {
  const QString folder = folderPath();
  QDir().mkpath(folder);
  co_return QDir(folder).filePath(fileNameFor(chatKey));
}

void LocalLlmKvCache::writeMeta(const QString& chatKey, const QString& modelPath, qint64 contextSize) {
  platform::Preferences::instance().setString(QString::fromLatin1(kMetaPrefix) + chatKey,
                                              QString::number(contextSize) + QLatin1Char('|') + modelPath);
}

QCoro::Task<bool> LocalLlmKvCache::metaMatches(QString chatKey, QString modelPath, qint64 contextSize) {
  const auto meta = platform::Preferences::instance().getString(QString::fromLatin1(kMetaPrefix) + chatKey);
  if (!meta) co_return false;
  // The first bar ends the size, so a path may contain bars itself: "4096|/m/a|b.gguf" splits at
  // index 4 into 4096 and "/m/a|b.gguf".
  const qsizetype bar = meta->indexOf(QLatin1Char('|'));
  // An empty size or an empty path counts as no match.
  if (bar <= 0 || bar == meta->size() - 1) co_return false;
  bool ok = false;
  const qint64 size = meta->left(bar).toLongLong(&ok);
  // An unreadable size becomes -1, which equals no real context size.
  if ((ok ? size : -1) != contextSize) co_return false;
  co_return meta->mid(bar + 1) == modelPath;
}

QCoro::Task<int> LocalLlmKvCache::prune() {
  int deleted = 0;
  try {
    const QDir dir(folderPath());
    if (!dir.exists()) co_return 0;
    QFileInfoList files;
    for (const QFileInfo& info : dir.entryInfoList(QDir::Files | QDir::Hidden)) {
      if (info.fileName().endsWith(QLatin1String(kExtension))) files.append(info);
    }
    if (files.size() <= kKeep) co_return 0;
    std::sort(files.begin(), files.end(),
              [](const QFileInfo& a, const QFileInfo& b) { return a.lastModified() > b.lastModified(); });
    // Newest come first, so with five files indexes 3 and 4 go.
    for (qsizetype i = kKeep; i < files.size(); ++i) {
      // A file that can't be removed keeps its meta key and isn't counted.
      if (!QFile::remove(files[i].absoluteFilePath())) continue;
      const QString name = files[i].fileName();
      platform::Preferences::instance().remove(QString::fromLatin1(kMetaPrefix) +
                                               name.left(name.size() - qsizetype(std::strlen(kExtension))));
      ++deleted;
    }
  } catch (const std::exception& e) {
    qDebug().noquote() << "LocalLlmKvCache: prune failed:" << e.what();
  }
  co_return deleted;
}

}  // namespace corvelle::app
