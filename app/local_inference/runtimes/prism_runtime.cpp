/*
 * Loads prism models into a PrismEngine session and streams or collects the text it generates.
 * loadModel() closes the old session, probes the file, weighs its size against the machine's
 * memory and only then opens it. _loadedPath is set after a successful load and cleared by
 * unloadModel(), while the engine's handle decides whether inferStream() may run. complete() is
 * built on inferStream(), so both share the same checks and error handling.
 */
#include "local_inference/runtimes/prism_runtime.h"
#include "local_inference/model_file_check.h"

#include "local_inference/inference_environment.h"
#include "local_inference/runtimes/runtime_registry.h"
#include "quarrow/binding/prism_bindings.h"

#include <QFileInfo>

namespace corvelle::app {

PrismRuntime::PrismRuntime(std::shared_ptr<PrismEngine> engine) : _engine(std::move(engine)) {}

bool PrismRuntime::isAvailableOnCurrentPlatform() { return PrismEngine::isAvailable(); }

RuntimeCapabilities PrismRuntime::capabilities() const {
  RuntimeCapabilities c;
  c.visionInput = false;
  c.backgroundWork = false;  // no post-turn generations on this runtime
  c.constraintMode = ConstraintMode::None;
  c.extras = {{QStringLiteral("engineVersion"), PrismEngine::engineVersion()}, {QStringLiteral("rotatedBasis"), true}};
  return c;
}

QCoro::Task<bool> PrismRuntime::loadModel(QString path, RuntimeConfig config) {
  if (!PrismEngine::isAvailable())
    throw InferenceError(QStringLiteral("PrismML engine unavailable: ") +
                         PrismEngine::unavailableReason().value_or(QStringLiteral("not present")));
  // Asking again for the open file succeeds at once without comparing config, so a new context
  // size or projector takes effect only after unloadModel().
  if (_engine->handle() > 0 && _loadedPath == path) co_return true;
  // This check runs while the old session is still open; the probe and the memory check run after
  // it has closed.
  refuseDamagedModelFile(path);

  // The old session goes before the new file is probed, so a refused file leaves nothing loaded.
  auto unloading = unloadModel();
  co_await std::move(unloading);

  auto probing = _engine->probe(path);
  const PrismProbe probe = co_await std::move(probing);
  if (!probe.isPrism)
    throw InferenceError(
        QStringLiteral("Not a PrismML model: %1 (arch \"%2\"). Loading it here would produce plausible-looking "
                       "nonsense rather than an error — route it to the GGUF runtime instead.")
            .arg(path, probe.arch));

  // The reason is kept in a variable and thrown after the try, out of reach of the catch that
  // forgives unreadable figures.
  std::optional<QString> refusal;
  try {
    const qint64 memoryMB = InferenceEnvironment::instance().deviceProfile().totalMemoryMB;
    const QFileInfo file(path);
    refusal = quarrow::prismUnavailableReason(file.size(), memoryMB);
  } catch (const std::exception&) {
    // a profile or size that cannot be read does not block the load
    refusal.reset();
  }
  if (refusal) throw InferenceError(*refusal);

  const QVariant projector = config.options.value(QStringLiteral("mmprojPath"));
  // Only a missing or null option counts as no projector; an empty string is still handed to the
  // engine.
  const std::optional<QString> mmproj =
      projector.isValid() && !projector.isNull() ? std::optional<QString>(projector.toString()) : std::nullopt;
  // A missing option reads as false here, whereas TamselRuntime takes a missing "flashAttn" as
  // true.
  const bool flashAttn = config.options.value(QStringLiteral("flashAttn")).toBool();
  auto loading = _engine->load(path, config.contextSize, config.threads, config.gpuLayers, flashAttn, mmproj);
  const bool loaded = co_await std::move(loading);
  if (!loaded) {
    _loadedPath.reset();
    co_return false;
  }
  _loadedPath = path;
  co_return true;
}

QCoro::AsyncGenerator<RuntimeStreamRecord> PrismRuntime::inferStream(QString prompt, InferenceParams params,
                                                                     GenerationInputs) {
  // The body of a generator starts at its first advance, so this error appears when the caller
  // awaits begin(), not when it calls inferStream().
  if (_engine->handle() <= 0)
    throw InferenceError(QStringLiteral("PrismRuntime.inferStream called with no model loaded"));
  auto stream = _engine->generate(prompt, params.maxTokens, params.temperature, params.topP, params.topK, params.minP,
                                  params.penaltyRepeat, params.penaltyFrequency);
  try {
    auto beginning = stream.begin();
    auto it = co_await std::move(beginning);
    while (it != stream.end()) {
      const PrismDelta delta = *it;
      // A delta without text yields no record, so the consumer never gets an empty piece.
      if (!delta.text.isEmpty()) {
        RuntimeStreamRecord record{delta.text, delta.tokenCount};
        co_yield record;
      }
      auto advancing = ++it;
      co_await std::move(advancing);
    }
  } catch (const PrismException& e) {
    // Only this code is turned into an InferenceError; any other PrismException goes on unchanged.
    if (e.code() == -6) throw InferenceError(QStringLiteral("Prism context overflow: ") + e.message());
    throw;
  }
}

void PrismRuntime::stop() { _engine->cancel(); }

// Joins the pieces of the stream in order. An error in the stream is thrown from the awaits here,
// so the text gathered so far is lost. The second field of the result stays empty.
QCoro::Task<Completion> PrismRuntime::complete(QString prompt, InferenceParams params, GenerationInputs) {
  QString text;
  auto stream = inferStream(prompt, params);
  auto beginning = stream.begin();
  auto it = co_await std::move(beginning);
  while (it != stream.end()) {
    text += (*it).content;
    auto advancing = ++it;
    co_await std::move(advancing);
  }
  co_return Completion{text, QString()};
}

// The path is cleared only after the engine has finished; if unloading throws, it stays set.
QCoro::Task<> PrismRuntime::unloadModel() {
  auto unloading = _engine->unload();
  co_await std::move(unloading);
  _loadedPath.reset();
}

// This ordinary definition takes the place of the weak one in runtime_registry.cpp when both are
// linked.
std::shared_ptr<InferenceRuntime> makePrismRuntime() { return std::make_shared<PrismRuntime>(); }

}  // namespace corvelle::app
