#pragma once

#include <QCoroTask>
#include <QString>

namespace corvelle::app {

// Engine-state files per chat (".llmstate" in "llm_kv_sessions" under the app data folder)
// and the meta preference that ties each file to its model and context size. Every
// operation swallows its own failures. UI thread only.
class LocalLlmKvCache {
 public:
  static constexpr const char* kFolder = "llm_kv_sessions";
  static constexpr const char* kExtension = ".llmstate";
  static constexpr const char* kMetaPrefix = "llm_kv_meta_v1_";
  static constexpr int kKeep = 3;

  // The chat key with every character but ASCII letters, digits, "_" and "-" replaced by "_".
  static QString fileNameFor(const QString& chatKey);
  // The state file of the chat; creates the folder when missing.
  static QCoro::Task<QString> stateFilePath(QString chatKey);
  // "<context size>|<model path>" under the meta key of the unchanged chat key.
  static void writeMeta(const QString& chatKey, const QString& modelPath, qint64 contextSize);
  static QCoro::Task<bool> metaMatches(QString chatKey, QString modelPath, qint64 contextSize);
  // Keeps the three newest state files; deletes the others and their meta keys.
  static QCoro::Task<int> prune();
  static QString folderPath();
};

}  // namespace corvelle::app
