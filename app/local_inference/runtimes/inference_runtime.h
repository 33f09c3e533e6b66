#pragma once

#include "local_inference/model_format.h"

#include <QByteArray>
#include <QCoroAsyncGenerator>
#include <QCoroTask>
#include <QList>
#include <QString>
#include <QVariantMap>

#include <optional>
#include <stdexcept>

namespace corvelle::app {

// Whether a runtime accepts a GBNF grammar that constrains its output.
enum class ConstraintMode { None, Gbnf };

// Progress of the facade's current or last load.
enum class ModelLoadingState { Unloaded, Validating, Loading, WarmingUp, Ready, Error };
// "ModelLoadingState." followed by the name.
QString modelLoadingStateText(ModelLoadingState state);

// The per-model expert-streaming choice; stored by name ("auto", "on", "off").
enum class MoeStreamMode { Auto, On, Off };

// What the loaded engine offers. `extras` is descriptive only.
struct RuntimeCapabilities {
  bool visionInput = false;
  // The chat pipeline may run its post-turn generations on this runtime.
  bool backgroundWork = true;
  ConstraintMode constraintMode = ConstraintMode::None;
  QVariantMap extras;
};

// What a runtime loads with. Option keys are set by the facade; runtimes read the
// keys they understand and use their own defaults for absent (or null) ones.
struct RuntimeConfig {
  qint64 contextSize = 0;
  qint64 threads = 0;
  qint64 gpuLayers = 0;
  QVariantMap options;
};

// Sampling values of one generation: the one record every layer passes on (the
// facade's options, the local API's requests and the runtimes all carry it).
struct InferenceParams {
  qint64 maxTokens = 0;
  double temperature = 0.7;
  double topP = 0.95;
  qint64 topK = 40;
  double minP = 0.05;
  double penaltyRepeat = 1.1;
  double penaltyFrequency = 0.0;
};

// What a generation takes besides its prompt and sampling values. Each runtime uses
// what its engine offers: media where it has vision or audio input, a grammar where its
// constraint mode is gbnf, log-probabilities where the engine reports them.
struct GenerationInputs {
  QList<QByteArray> images;
  QList<QByteArray> audio;
  // GBNF; empty for none.
  QString grammar;
  // Top candidates whose log-probabilities the completion's JSON reports; 0 for none.
  qint64 nProbs = 0;
  // Comma-separated candidate texts whose log-probabilities are reported.
  QString probsCandidates;
};

// One record of a runtime's stream: the new piece only, and how many pieces or
// tokens the stream has produced so far.
struct RuntimeStreamRecord {
  QString content;
  qint64 cumulativeTokenCount = 0;
  // The tokens this piece is, when the engine knows; otherwise the facade estimates.
  std::optional<qint64> pieceTokens;
  // The prompt's tokens, when the engine reports them.
  std::optional<qint64> promptTokens;
};

// A finished one-shot generation: its text, and the engine's JSON reply (with the
// log-probabilities when they were asked for; empty when the engine has none).
struct Completion {
  QString text;
  QString json;
};

// An error of loading or generating. `code` is set when the engine or plug-in gave
// one (a channel error code, a library status); its text form is "Exception: " + message.
class InferenceError : public std::runtime_error {
 public:
  explicit InferenceError(const QString& message, QString code = {})
      : std::runtime_error(message.toStdString()), _message(message), _code(std::move(code)) {}
  const QString& message() const { return _message; }
  const QString& code() const { return _code; }
  QString text() const { return QStringLiteral("Exception: ") + _message; }

 private:
  QString _message;
  QString _code;
};

// The message of any exception as the facade reports it: an InferenceError's
// message, else what() decoded as UTF-8.
QString errorMessageOf(const std::exception& e);

// One engine. One instance per engine lives for the whole process and is used on
// the UI thread only; heavy work happens in the engine's own workers.
//
// Coroutines take their arguments by value: a reference would dangle across a suspension.
class InferenceRuntime {
 public:
  virtual ~InferenceRuntime() = default;

  // Stable id, the registry key.
  virtual QString runtimeId() const = 0;
  virtual QString displayName() const = 0;
  // The first one is the runtime's primary format.
  virtual QList<ModelFormat> supportedFormats() const = 0;
  virtual bool isAvailableOnCurrentPlatform() = 0;
  // May depend on the loaded configuration.
  virtual RuntimeCapabilities capabilities() const = 0;

  // True when the model is loaded and ready; false or an InferenceError otherwise.
  // Loading the path already loaded may answer true at once.
  virtual QCoro::Task<bool> loadModel(QString path, RuntimeConfig config) = 0;
  // One record per non-empty piece; ends when the generation ends; every engine
  // failure, also one after some text, is thrown from the iteration. Destroying the
  // generator before its end stops the generation at its next token.
  virtual QCoro::AsyncGenerator<RuntimeStreamRecord> inferStream(QString prompt, InferenceParams params,
                                                                 GenerationInputs inputs = {}) = 0;
  // The whole generated text; an engine failure is thrown, never returned as text.
  virtual QCoro::Task<Completion> complete(QString prompt, InferenceParams params, GenerationInputs inputs = {}) = 0;
  // Stops the running generation or completion of this runtime at its next token;
  // nothing when none runs.
  virtual void stop() {}
  // Frees the model; a later loadModel starts afresh.
  virtual QCoro::Task<> unloadModel() = 0;

  // The token ids of `text` under the loaded model's tokenizer, without the
  // beginning-of-text token. The default fails: the engine offers no tokenizer.
  virtual QCoro::Task<QList<int>> tokenize(QString text);
  // A vision projector attached to the loaded model after its load; later requests
  // use it. The default ignores it.
  virtual void attachProjector(const QString& path);

  // Writes the engine state of the current conversation to `path`. The default
  // writes nothing and answers false.
  virtual QCoro::Task<bool> saveState(QString path);
  // Restores such a file; the default does nothing and answers 0.
  virtual QCoro::Task<qint64> loadState(QString path);
};

}  // namespace corvelle::app
