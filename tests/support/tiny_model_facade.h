#pragma once

// The local inference facade on a tiny GGUF model, for app tests that generate for real.
// Header-only: it needs the app's headers, which the test support library leaves out.

#include "common/temp_home.h"
#include "local_inference/inference_environment.h"
#include "local_inference/inference_manager.h"
#include "local_inference/local_inference.h"
#include "local_inference/runtimes/runtime_registry.h"
#include "tiny_gguf.h"

#include <QString>
#include <QTemporaryDir>

#include <map>
#include <optional>
#include <stdexcept>
#include <string>

namespace corvelle::test {

// A tiny model just over the facade's 1 MiB floor, written once per process under
// `fileName`; the name picks the chat template.
inline QString tinyChatModel(const QString& fileName, int contextLength = 512) {
  static QTemporaryDir dir;
  static std::map<QString, QString> written;
  if (const auto it = written.find(fileName); it != written.end()) return it->second;
  const QString path = dir.filePath(fileName);
  TinyGgufOptions opts;
  opts.embeddingWidth = 128;
  opts.feedForwardWidth = 512;
  opts.contextLength = contextLength;
  std::string error;
  if (!writeTinyGguf(path.toStdString(), opts, &error)) throw std::runtime_error(error);
  written.emplace(fileName, path);
  return path;
}

// Like tinyChatModel, but the model recites `bytes`, one byte token each, then ends
// (the bytes must differ from each other; see TinyGgufOptions::script).
inline QString tinyRecitingChatModel(const QString& fileName, const std::string& bytes) {
  static QTemporaryDir dir;
  const QString path = dir.filePath(fileName);
  TinyGgufOptions opts;
  opts.embeddingWidth = 128;
  opts.feedForwardWidth = 512;
  for (const unsigned char b : bytes) opts.script.push_back(kTinyFirstByteToken + b);
  std::string error;
  if (!writeTinyGguf(path.toStdString(), opts, &error)) throw std::runtime_error(error);
  return path;
}

// Two threads and no cache compression, so that a load takes little memory and time.
inline app::InferenceConfig tinyModelConfig(qint64 contextSize = 512) {
  app::InferenceConfig config;
  config.contextSize = contextSize;
  config.threads = 2;
  config.kvCacheCompression = QStringLiteral("off");
  return config;
}

// The facade as a fresh process has it: the default runtimes, no model, default settings.
inline void resetLocalInference() {
  app::InferenceEnvironment::instance().reset();
  app::RuntimeRegistry::instance().clearForTesting();
  app::registerDefaultRuntimes(app::RuntimeRegistry::instance());
  app::LocalInference::instance().resetForTesting();
  app::InferenceManager::instance().resetForTesting();
}

// Loads `path` into the facade: the load's error, or none.
inline std::optional<QString> loadIntoFacade(const QString& path, const app::InferenceConfig& config, int timeoutMs) {
  std::optional<QString> error;
  const bool finished = runTask(
      [](QString p, app::InferenceConfig c, std::optional<QString>* e) -> QCoro::Task<> {
        try {
          auto loading = app::LocalInference::instance().loadModel(p, c);
          co_await std::move(loading);
        } catch (const app::InferenceError& failure) {
          *e = failure.message();
        }
      }(path, config, &error),
      timeoutMs);
  if (!finished) return QStringLiteral("the load did not finish in time");
  return error;
}

}  // namespace corvelle::test
