#pragma once

// The prism engine's one command worker. Every session call of libquarrow runs on a
// thread of its own that binds the library itself and shares no memory with the UI
// thread: commands go to it as messages, replies come back as messages. Commands run
// one after another in the order they were issued; only a cancel overtakes them, and
// a generation gives way between tokens so that the cancel is seen before the next one.

#include <QCoroAsyncGenerator>
#include <QCoroTask>
#include <QString>
#include <QVariant>

#include <memory>
#include <stdexcept>
#include <utility>

namespace corvelle::app {

// One piece of generated text: never empty; the tokens of this turn so far.
struct PrismDelta {
  QString text;
  qint64 tokenCount = 0;
};

// A failure of the prism engine: the library's status code and its last-error text
// (or the code's name). Code -1: the worker could not bind the library or start;
// -2 also when a command's arguments were unusable; -4 for a generation without a model.
class PrismException : public std::runtime_error {
 public:
  PrismException(QString message, int code);
  const QString& message() const { return _message; }
  int code() const { return _code; }
  // "PrismException(<code>): <message>"
  QString text() const;

 private:
  QString _message;
  int _code;
};

class PrismEngineWorker {
 public:
  PrismEngineWorker();
  ~PrismEngineWorker();
  PrismEngineWorker(const PrismEngineWorker&) = delete;
  PrismEngineWorker& operator=(const PrismEngineWorker&) = delete;

  // Starts the worker thread on the first call; every later call gives the same answer.
  bool start();

  // Queues one command behind the earlier ones and answers its reply value (invalid
  // for a reply without one). Throws PrismException for an error reply, and
  // InferenceError when the worker has not started.
  QCoro::Task<QVariant> send(QString name, QVariantList args);

  // (architecture, is a prism model)
  QCoro::Task<std::pair<QString, bool>> probe(QString path);
  QCoro::Task<qint64> open(QString modelPath, QVariant mmprojPath, qint64 contextSize, qint64 threads, qint64 gpuLayers,
                           bool flashAttn, bool useMmap);
  QCoro::Task<qint64> nCtx(qint64 id);
  QCoro::Task<> close(qint64 id);

  // A generation of the session, queued now; its stream has one consumer. Stopping to
  // listen cancels it (before its turn it is never sent). The reset flag is always 0.
  QCoro::AsyncGenerator<PrismDelta> generate(qint64 id, QString prompt, qint64 maxTokens, double temperature,
                                             double topP, qint64 topK, double minP, double repeatPenalty,
                                             double frequencyPenalty);

  // Sets the session's cancel flag at once, outside the queue; nothing when the worker
  // has not started.
  void cancel(qint64 id);

  // Tests only: every token step of every worker waits this long first, so that a
  // test can stop a generation while its worker is busy.
  static void setStepDelayForTesting(int milliseconds);

  struct State;

 private:
  std::shared_ptr<State> _state;
};

}  // namespace corvelle::app
