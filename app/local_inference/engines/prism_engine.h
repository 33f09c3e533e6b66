#pragma once

// The facade of the prism engine: load a model into a session, probe a file, stream
// a generation, unload. All of it runs on the UI thread; the session calls themselves
// run on the prism engine worker.

#include "local_inference/engines/prism_engine_worker.h"

#include <QCoroAsyncGenerator>
#include <QCoroTask>
#include <QString>

#include <optional>

namespace corvelle::app {

struct PrismProbe {
  bool isPrism = false;  // the file is a prism-format model
  QString arch;          // its architecture name, as the library reports it
};

class PrismEngine {
 public:
  PrismEngine() = default;

  // Whether libquarrow binds on the calling thread.
  static bool isAvailable();
  // The library's engine version text; "" when it does not bind.
  static QString engineVersion();
  // Why it does not bind on the calling thread; nullopt when it does.
  static std::optional<QString> unavailableReason();

  // True when a session is open on the model. Closes the previous session first; a
  // session that does not open answers false (no session is left).
  QCoro::Task<bool> load(QString path, qint64 contextSize, qint64 threads, qint64 gpuLayers, bool flashAttn,
                         std::optional<QString> mmprojPath);
  // Throws PrismException (code -1 when the worker cannot start).
  QCoro::Task<PrismProbe> probe(QString path);
  // A generation on the open session; without one the stream fails at once with
  // PrismException("generate with no model loaded", -4).
  QCoro::AsyncGenerator<PrismDelta> generate(QString prompt, qint64 maxTokens, double temperature, double topP,
                                             qint64 topK, double minP, double repeatPenalty, double frequencyPenalty);
  QCoro::Task<> unload();
  // Stops the open session's running generation at its next token.
  void cancel();

  // The open session's id, -1 when none.
  qint64 handle() const { return _handle; }

 private:
  PrismEngineWorker _worker;
  qint64 _handle = -1;
};

}  // namespace corvelle::app
