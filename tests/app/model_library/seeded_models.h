#pragma once

#include "common/await_result.h"
#include "model_library/local_model_manager.h"
#include "platform/preferences.h"

#include <QDateTime>
#include <QFile>
#include <QStringList>

#include <nlohmann/json.hpp>

namespace corvelle::test {

// Puts catalogue models on disk as downloaded, with tiny files of the right magic, and leaves
// the model library to read them at its next start.
inline void seedDownloadedModels(const QStringList& ids) {
  auto& manager = app::LocalModelManager::instance();
  finish(manager.initialize());
  QStringList stored;
  for (const auto& id : ids) {
    const app::LocalModel entry = *manager.catalogueEntry(id);
    const QString path = manager.modelFilePath(entry, entry.modelFormat);
    QFile f(path);
    f.open(QIODevice::WriteOnly);
    f.write("GGUF" + QByteArray(4096, '\0'));
    const app::LocalModel done = entry.copyWith({.filePath = path,
                                                 .isDownloaded = true,
                                                 .downloadedAt = QDateTime::currentDateTime(),
                                                 .downloadProgress = 100,
                                                 .downloadStatus = app::DownloadTaskStatus::Complete});
    stored << QString::fromStdString(done.toJson().dump());
  }
  platform::Preferences::instance().setStringList(QStringLiteral("downloaded_models"), stored);
  manager.resetForTesting();
}

}  // namespace corvelle::test
