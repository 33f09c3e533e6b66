/*
 * Picks the model that is active now and wraps it in a function that takes a prompt and gives back
 * the whole reply. The factory resolves the inference mode, checks that the mode can serve, and
 * returns a closure over the matching backend: the local engine, the cloud, an OpenAI-compatible
 * server or Ollama. Each backend reads its stream to the end and trims the collected text, so
 * callers never see partial output. The label for the active model follows the same choice of
 * mode.
 */
#include "notes/note_generator.h"

#include "chat_turns/online_server_client.h"
#include "cloud_providers/cloud_inference.h"
#include "l10n/localization.h"
#include "local_inference/generation_queue.h"
#include "local_inference/inference_manager.h"
#include "local_inference/local_inference.h"
#include "platform/preferences.h"
#include "servers/ollama_profiles.h"
#include "servers/openai_compatible_client.h"

#include <nlohmann/json.hpp>

namespace corvelle::app {

namespace {

const AppLocalizations& generatorTexts() { return AppLocalizations::current(); }

QString selectedOnlineModel() {
  // Checked before the instance is used. Closed preferences give an empty name, which create()
  // treats as no model chosen.
  if (!platform::Preferences::isOpen()) return {};
  return platform::Preferences::instance().getString(QStringLiteral("model"), QString());
}

nlohmann::ordered_json oneUserMessage(const QString& prompt) {
  return nlohmann::ordered_json::array({{{"role", "user"}, {"content", prompt.toStdString()}}});
}

// In one turn of the model's generation queue, so it never interleaves with a chat reply
// or a local API request.
QCoro::Task<QString> generateLocally(QString prompt, qint64 maxTokens) {
  auto& local = LocalInference::instance();
  auto acquiring = local.generationQueue()->acquire(nullptr);
  // Held in a local for the whole stream: the turn has to last until the final piece is read, not
  // just until generation starts.
  const auto turn = co_await std::move(acquiring);
  QString reply;
  auto records = local.completeStream(std::move(prompt), maxTokens, NoteGeneratorFactory::kTemperature);
  // Awaiting begin() waits for the first piece and awaiting ++it for the next, so the thread stays
  // free between pieces.
  auto it = co_await records.begin();
  while (it != records.end()) {
    reply += (*it).content;
    co_await ++it;
  }
  co_return reply.trimmed();
}

QCoro::Task<QString> generateInCloud(QString prompt, qint64 maxTokens) {
  QList<CloudJson> messages;
  messages << CloudJson{{"role", "user"}, {"content", prompt.toStdString()}};
  CloudStreamRequest request;
  // The token limit is the only setting made on this request; unlike the other backends, no
  // temperature is passed.
  request.maxTokensOverride = maxTokens;
  QString reply;
  auto stream = CloudInference::instance().completeStream(std::move(messages), std::move(request));
  auto it = co_await stream.begin();
  while (it != stream.end()) {
    reply += (*it).content;
    co_await ++it;
  }
  co_return reply.trimmed();
}

QCoro::Task<QString> generateOnOpenAiServer(QString prompt, QString host, HeaderMap headers, QString model,
                                            qint64 maxTokens) {
  QString reply;
  auto stream =
      OpenAICompatibleClient::streamChat(std::move(host), std::move(headers), std::move(model), oneUserMessage(prompt),
                                         int(maxTokens), NoteGeneratorFactory::kTemperature);
  auto it = co_await stream.begin();
  while (it != stream.end()) {
    reply += *it;
    co_await ++it;
  }
  co_return reply.trimmed();
}

// Takes no token limit, so the one given to create() has no effect on this backend.
QCoro::Task<QString> generateOnOllama(QString prompt, QString host, HeaderMap headers, QString model) {
  OnlineChatTarget target;
  target.baseUrl = std::move(host);
  target.headers = std::move(headers);
  // Turning "think" off asks the model to answer without a separate reasoning stage.
  const nlohmann::ordered_json options = {{"think", false}, {"temperature", NoteGeneratorFactory::kTemperature}};
  QString reply;
  auto stream = online_server_client::chatStream(
      std::move(target), online_server_client::chatBody(model, oneUserMessage(prompt), true, options, std::nullopt));
  auto it = co_await stream.begin();
  while (it != stream.end()) {
    reply += (*it).content;
    co_await ++it;
  }
  co_return reply.trimmed();
}

QCoro::Task<InferenceMode> effectiveMode() {
  auto& manager = InferenceManager::instance();
  // The manager is initialised on demand, before the mode is read, so a note flow may be the first
  // to use it.
  if (!manager.isInitialized()) {
    auto initializing = manager.initialize();
    co_await std::move(initializing);
  }
  auto resolving = manager.getActiveMode();
  co_return co_await std::move(resolving);
}

}  // namespace

QCoro::Task<NoteGenerator> NoteGeneratorFactory::create(qint64 maxTokens) {
  auto resolving = effectiveMode();
  // The mode is settled once, here. A generator already handed out keeps its backend when the mode
  // is switched later; a new one has to be created to follow the switch.
  const InferenceMode mode = co_await std::move(resolving);
  if (mode == InferenceMode::Offline) {
    if (!LocalInference::instance().isModelLoaded())
      throw NoteGeneratorUnavailable(generatorTexts().notesAiLoadLocalModel());
    // The lambda is no coroutine itself: it passes its captures by value to one, so a running task
    // does not depend on the closure staying alive.
    co_return [maxTokens](QString prompt) { return generateLocally(std::move(prompt), maxTokens); };
  }
  if (mode == InferenceMode::Cloud)
    co_return [maxTokens](QString prompt) { return generateInCloud(std::move(prompt), maxTokens); };
  const auto profile = OllamaProfileManager::getActiveProfile();
  const QString model = selectedOnlineModel();
  // Both a server profile and a model name are needed, so a missing one fails here and not at the
  // first prompt.
  if (!profile || model.isEmpty()) throw NoteGeneratorUnavailable(generatorTexts().notesAiNoOnlineModel());
  const HeaderMap headers = OllamaProfileManager::getActiveHeaders();
  const QString host = profile->host;
  if (profile->backendType == OnlineBackendType::openaiCompatible) {
    // The profile's own limit wins over the caller's: with 512 in the profile and 2048 asked for,
    // 512 is sent.
    const qint64 limit = profile->maxTokens ? qint64(*profile->maxTokens) : maxTokens;
    co_return [host, headers, model, limit](QString prompt) {
      return generateOnOpenAiServer(std::move(prompt), host, headers, model, limit);
    };
  }
  co_return
      [host, headers, model](QString prompt) { return generateOnOllama(std::move(prompt), host, headers, model); };
}

// Looks at the local engine alone, whatever mode is active. With no model loaded it gives none,
// for which budgetChars falls back to 6000 characters.
std::optional<qint64> NoteGeneratorFactory::loadedContextSize() {
  const auto& local = LocalInference::instance();
  if (!local.isModelLoaded()) return std::nullopt;
  return local.loadedContextSize();
}

QCoro::Task<QString> NoteGeneratorFactory::describeActiveModel() {
  try {
    auto resolving = effectiveMode();
    const InferenceMode mode = co_await std::move(resolving);
    if (mode == InferenceMode::Offline) {
      const auto& local = LocalInference::instance();
      if (!local.isModelLoaded()) co_return generatorTexts().notesAiNoLocalModel();
      const auto& id = local.loadedModelId();
      // A loaded model without an id, or with an empty one, gets a general name so that the label
      // is not blank.
      co_return id && !id->isEmpty() ? *id : generatorTexts().notesAiLocalModel();
    }
    if (mode == InferenceMode::Cloud) {
      const QString provider = platform::Preferences::isOpen() ? platform::Preferences::instance().getString(
                                                                     QStringLiteral("cloud_active_provider"), QString())
                                                               : QString();
      co_return provider.isEmpty() ? generatorTexts().notesAiCloudProvider() : provider;
    }
    const auto profile = OllamaProfileManager::getActiveProfile();
    const QString model = selectedOnlineModel();
    // The same two conditions as in create(), so a server model is named only when a generator
    // could be made for it.
    if (profile && !model.isEmpty()) co_return generatorTexts().notesAiModelOnServer(model, profile->name);
    co_return generatorTexts().notesAiNoOnlineServer();
  } catch (...) {
    co_return generatorTexts().notesAiUnknown();
  }
}

}  // namespace corvelle::app
