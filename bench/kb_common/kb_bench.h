#pragma once

// What the knowledge-base benches share: running a task to its end on the event loop, and a
// tiny embedding model written into the run's home and made the one the bases use.

#include "knowledge/rag_embedding_manager.h"
#include "tiny_gguf.h"

#include <QCoreApplication>
#include <QCoroTask>
#include <QEventLoop>

#include <cstdio>
#include <optional>
#include <string>

namespace corvelle::bench {

template <typename T>
T run(QCoro::Task<T> task) {
  std::optional<T> out;
  auto wrapper = [](QCoro::Task<T> t, std::optional<T>& o) -> QCoro::Task<> { o = co_await std::move(t); };
  auto running = wrapper(std::move(task), out);
  while (!out) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
  return std::move(*out);
}

inline void run(QCoro::Task<> task) {
  bool done = false;
  auto wrapper = [](QCoro::Task<> t, bool& d) -> QCoro::Task<> {
    co_await std::move(t);
    d = true;
  };
  auto running = wrapper(std::move(task), done);
  while (!done) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
}

// False, with the reason on stderr, when the model cannot be written.
inline bool useTinyEmbeddingModel(const QString& path, const corvelle::test::TinyGgufOptions& options) {
  std::string error;
  if (!corvelle::test::writeTinyGguf(path.toStdString(), options, &error)) {
    std::fprintf(stderr, "model: %s\n", error.c_str());
    return false;
  }
  corvelle::app::RagEmbeddingManager::setModelPath(path);
  return true;
}

}  // namespace corvelle::bench
