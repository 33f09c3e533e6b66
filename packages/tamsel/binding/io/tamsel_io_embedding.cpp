/*
 * Computes text embeddings on one dedicated worker so that the caller's thread does not wait for
 * the native call. tamselEmbedding queues a job and awaits it, the job copies the texts into C
 * strings and calls the library, and the floats come back as doubles. The release of the model is
 * posted to the same worker. Failures are logged and end as an empty optional.
 */
#include "tamsel_io_embedding.h"

#include "tamsel_bindings_generated.h"
#include "tamsel_io_helpers.h"

#include "platform/worker_thread.h"

#include <QCoreApplication>
#include <QDebug>

#include <algorithm>
#include <vector>

namespace corvelle::tamsel {

namespace {

constexpr int kMaxValues = 4096;
// Unit-length vectors.
constexpr int kNormalize = 2;

// Created once on first use and never deleted, so no destructor runs for it at process exit.
platform::WorkerThread& worker() {
  static auto* thread = [] {
    auto* t = new platform::WorkerThread(QStringLiteral("tamsel-embedding"));
    // The worker binds both of its functions when it starts.
    t->post([] {
      auto& bindings = TamselBindings::forThisThread();
      bindings.resolve("tamsel_embedding");
      bindings.resolve("tamsel_embedding_free");
    });
    return t;
  }();
  return *thread;
}

std::optional<QVector<double>> embedOnWorker(const QString& modelPath, const QString& text) {
  char* path = stringToPointerChar(modelPath);
  char* input = stringToPointerChar(text);
  std::vector<float> output(kMaxValues, 0.0f);
  std::optional<QVector<double>> result;
  try {
    const int32_t n =
        TamselBindings::forThisThread().tamsel_embedding(path, input, kNormalize, output.data(), kMaxValues);
    // A result of 768 gives 768 values; 5000 is cut to the 4096 the buffer holds; 0 or a negative
    // number leaves the result empty.
    if (n >= 1) {
      const int count = std::min(n, kMaxValues);
      result = QVector<double>(output.begin(), output.begin() + count);
    }
  } catch (const std::exception& e) {
    qDebug().noquote() << "[tamsel] embedding failed:" << e.what();
  }
  freePointerChar(path);
  freePointerChar(input);
  return result;
}

}  // namespace

QCoro::Task<std::optional<QVector<double>>> tamselEmbedding(QString modelPath, QString text) {
  auto task = worker().run<std::optional<QVector<double>>>(
      [modelPath, text]() { return embedOnWorker(modelPath, text); }, QCoreApplication::instance());
  auto result = co_await std::move(task);
  if (!result.ok()) co_return std::nullopt;
  co_return *result.value;
}

// Returns at once; the model may still be loaded when the caller goes on.
void tamselEmbeddingFree() {
  worker().post([] {
    try {
      TamselBindings::forThisThread().tamsel_embedding_free();
    } catch (const std::exception& e) {
      qDebug().noquote() << "[tamsel] embedding free failed:" << e.what();
    }
  });
}

}  // namespace corvelle::tamsel
