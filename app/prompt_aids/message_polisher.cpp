/*
 * Rewrites a user's draft message with the model of the active mode. buildPrompt joins a preset's
 * instruction and the message; rewrite takes the finished prompt, makes sure the inference manager
 * is initialised, and picks the local model or the cloud. Both paths collect a streamed answer
 * into one text, which is returned trimmed.
 */
#include "prompt_aids/message_polisher.h"

#include "cloud_providers/cloud_inference.h"
#include "local_inference/inference_manager.h"
#include "local_inference/local_inference.h"

#include <stdexcept>

namespace corvelle::app {

namespace {

// In one turn of the model's generation queue, so it never interleaves with a chat reply or
// a local API request.
QCoro::Task<QString> polishLocally(QString prompt) {
  auto& local = LocalInference::instance();
  // No cancel token is passed, so the wait for a turn cannot be cancelled from here.
  auto acquiring = local.generationQueue()->acquire(nullptr);
  // Held until the coroutine ends, which keeps the turn for the whole stream.
  const auto turn = co_await std::move(acquiring);
  // rewrite checked this before the wait, but the model can be unloaded while the request is
  // queued. The exception reaches the caller of rewrite.
  if (!local.isModelLoaded()) throw std::runtime_error("The local model was unloaded");
  CompleteStreamOptions options;
  options.maxTokens = MessagePolisher::kMaxTokens;
  options.temperature = MessagePolisher::kLocalTemperature;
  QString text;
  auto records =
      local.completeStream(std::move(prompt), MessagePolisher::kMaxTokens, MessagePolisher::kLocalTemperature, options);
  auto it = co_await records.begin();
  while (it != records.end()) {
    text += (*it).content;
    co_await ++it;
  }
  co_return text;
}

QCoro::Task<QString> polishInCloud(QString prompt) {
  QList<CloudJson> messages;
  messages << CloudJson{{"role", "user"}, {"content", prompt.toStdString()}};
  CloudStreamRequest request;
  // Only the length is overridden; the temperature is left alone, unlike on the local path.
  request.maxTokensOverride = MessagePolisher::kMaxTokens;
  QString text;
  auto stream = CloudInference::instance().completeStream(std::move(messages), std::move(request));
  auto it = co_await stream.begin();
  while (it != stream.end()) {
    text += (*it).content;
    co_await ++it;
  }
  co_return text;
}

}  // namespace

const QList<MessagePolisher::Preset>& MessagePolisher::presets() {
  static const QList<Preset> list = {
      {QStringLiteral("clearer"),
       QStringLiteral("Rewrite this message to be clearer and more specific. Output ONLY the rewritten message, no "
                      "explanation:")},
      {QStringLiteral("professional"),
       QStringLiteral("Rewrite this message in a professional, formal tone. Output ONLY the rewritten message, no "
                      "explanation:")},
      {QStringLiteral("shorter"),
       QStringLiteral("Rewrite this message to be more concise, roughly half the length. Output ONLY the rewritten "
                      "message, no explanation:")},
      {QStringLiteral("fix_typos"),
       QStringLiteral("Fix any grammar and spelling errors in this message. Output ONLY the corrected message, no "
                      "explanation:")},
  };
  return list;
}

// An unknown key gives an empty string instead of a prompt without an instruction.
QString MessagePolisher::buildPrompt(const QString& presetKey, const QString& message) {
  for (const auto& preset : presets())
    if (preset.key == presetKey) return preset.instruction + QStringLiteral("\n\n") + message;
  return {};
}

// nullopt means no model could be asked: Offline without a loaded model, or a mode other than
// Offline and Cloud. Failures during a rewrite are not caught here and arrive as exceptions.
QCoro::Task<std::optional<QString>> MessagePolisher::rewrite(QString prompt) {
  auto& manager = InferenceManager::instance();
  if (!manager.isInitialized()) {
    auto initializing = manager.initialize();
    co_await std::move(initializing);
  }
  auto resolving = manager.getActiveMode();
  const InferenceMode mode = co_await std::move(resolving);
  if (mode == InferenceMode::Offline && LocalInference::instance().isModelLoaded()) {
    auto polishing = polishLocally(std::move(prompt));
    co_return (co_await std::move(polishing)).trimmed();
  }
  if (mode == InferenceMode::Cloud) {
    auto polishing = polishInCloud(std::move(prompt));
    co_return (co_await std::move(polishing)).trimmed();
  }
  co_return std::nullopt;
}

}  // namespace corvelle::app
