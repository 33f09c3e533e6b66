/*
 * Turns a model reference into a callable that gives a whole reply, a text stream or a gate reply
 * with raw JSON. References of a remote kind go to AgentRemoteInvoker, downloaded models run in
 * the local engine, and other names fall to the cloud or the online server according to the
 * inference mode. The local paths share one engine and keep one order: take the queue's turn, load
 * the model, format the prompt, check its length, generate. A host, headers and limits found while
 * building are captured, so a later profile change needs a new build.
 */
#include "agents/model/agent_invoker_factory.h"

#include "agents/model/agent_remote_invoker.h"
#include "chat_turns/online_server_client.h"
#include "cloud_providers/cloud_inference.h"
#include "local_inference/decision/logprob_parser.h"
#include "local_inference/inference_manager.h"
#include "local_inference/local_inference.h"
#include "local_inference/runtimes/runtime_registry.h"
#include "model_library/local_model.h"
#include "model_library/local_model_manager.h"
#include "platform/preferences.h"
#include "servers/ollama_profiles.h"
#include "servers/openai_compatible_client.h"
#include "tamsel/binding/io/tamsel_io_tokenize.h"
#include "tools/tool_http.h"

#include <QHash>
#include <QScopeGuard>

#include <algorithm>
#include <exception>
#include <memory>

namespace corvelle::app {

namespace {

using Json = nlohmann::ordered_json;

// The downloaded model a local-kind reference names, with where and how to load it.
struct LocalTarget {
  QString id;
  // Always set in a target that findLocal returns, since a library entry without a file gives no
  // target.
  QString path;
  ModelFormat format = ModelFormat::Gguf;
  std::optional<QDateTime> downloadedAt;
  bool litert() const { return format == ModelFormat::Litertlm; }
};

// Matches the reference against a model's id or its file path. The library is initialized first
// because its list is read right after. The first match decides: if it has no file, the search
// ends with nothing.
QCoro::Task<std::optional<LocalTarget>> findLocal(QString ref) {
  auto& library = LocalModelManager::instance();
  auto starting = library.initialize();
  co_await std::move(starting);
  for (const LocalModel& model : library.downloadedModels()) {
    if (model.id != ref && model.filePath != ref) continue;
    if (!model.filePath) co_return std::nullopt;
    // A format the user selected wins over the one recorded for the model.
    co_return LocalTarget{model.id, *model.filePath, model.selectedFormat.value_or(model.modelFormat),
                          model.downloadedAt};
  }
  co_return std::nullopt;
}

// Gives nothing when the parameters are not an object or the key is missing or not a number, so
// the caller's default applies. A text such as "0.2" is not converted.
std::optional<double> numberParam(const Json& params, const char* key) {
  if (!params.is_object()) return std::nullopt;
  const auto it = params.find(key);
  if (it == params.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

QList<ChatPromptMessage> promptMessages(const AgentMessages& messages) {
  QList<ChatPromptMessage> out;
  for (const auto& message : messages) out.append({agentRoleOf(message), message.content});
  return out;
}

qint64 contextOfLoaded() {
  const auto& config = LocalInference::instance().loadedConfig();
  // 4096 stands in when the engine reports no loaded configuration.
  return config ? config->contextSize : 4096;
}

// Loads the target when the engine holds another model (or none).
QCoro::Task<> ensureLoaded(LocalTarget target) {
  auto& engine = LocalInference::instance();
  // Only the path is compared. Callers hold the generation turn when they get here, because a load
  // replaces the model that a running generation would be using.
  if (engine.loadedModelPath() == target.path) co_return;
  LoadModelOptions options;
  options.format = target.format;
  options.downloadedAt = target.downloadedAt;
  auto loading = engine.loadModel(target.path, InferenceManager::instance().config(), options);
  co_await std::move(loading);
}

// The caller keeps the returned turn in a local until its generation is over; the rule of one
// generation at a time rests on that.
QCoro::Task<std::shared_ptr<GenerationQueue::Turn>> takeTurn() {
  auto acquiring = LocalInference::instance().generationQueue()->acquire(nullptr);
  co_return co_await std::move(acquiring);
}

QCoro::Task<QString> localCall(LocalTarget target, LocalTurnParams params, qint64 outputTokens, AgentMessages messages,
                               std::optional<QString> grammar, std::shared_ptr<ToolCancelToken> cancel) {
  // One generation at a time on the loaded model, shared with chat turns and the local API.
  auto waiting = takeTurn();
  const auto turn = co_await std::move(waiting);
  // A call cancelled while it waited for its turn never loads a model (which would replace the
  // chat's) and never starts generating.
  if (cancel && cancel->isCancelled()) throw AgentInvokerError(QStringLiteral("Cancelled"));
  auto loading = ensureLoaded(target);
  co_await std::move(loading);
  // Loading suspends this call, so the token may have been cancelled in the meantime.
  if (cancel && cancel->isCancelled()) throw AgentInvokerError(QStringLiteral("Cancelled"));
  auto& engine = LocalInference::instance();
  auto formatting = engine.formatChatPrompt(promptMessages(messages), params.thinking);
  const QString prompt = co_await std::move(formatting);
  // Read only after the load, so it describes the model that will answer and not the one before
  // it.
  const qint64 context = contextOfLoaded();
  const qint64 reserve = AgentInvokerFactory::reserveFor(context, outputTokens);
  if (!target.litert()) {
    // Counts about four characters as one token. With a context of 4096 and a reserve of 1024,
    // 3072 tokens are left: a prompt of 12000 characters is estimated at 3000 and passes, one of
    // 12400 at 3100 and throws. A Litertlm target skips this estimate.
    const qint64 available = std::max<qint64>(0, context - reserve);
    const qint64 estimate = prompt.size() / 4;
    if (available < estimate)
      throw AgentInvokerError(
          QStringLiteral("Context too long: ~%1 tokens estimated but model only has %2 tokens available (context=%3, "
                         "reserved=%4 for output). Use a model with a larger context window.")
              .arg(estimate)
              .arg(available)
              .arg(context)
              .arg(reserve));
  }
  CompleteOptions options;
  // The same number that was held back from the prompt above, so that prompt and reply share the
  // context without the reply claiming more than its part.
  options.maxTokens = reserve;
  options.temperature = params.temperature;
  options.penaltyRepeat = params.penaltyRepeat;
  options.stopSequences = params.stopSequences;
  options.grammar = grammar.value_or(QString());
  // This call holds the turn, so the engine's generation is this call's: a cancel stops it,
  // and nothing else.
  QMetaObject::Connection stopping;
  if (cancel)
    stopping = QObject::connect(cancel.get(), &ToolCancelToken::cancelled, cancel.get(),
                                [] { LocalInference::instance().stopActiveInference(); });
  // Declared after the turn and so destroyed before it: the link is cut while this call still
  // holds the turn. A later cancel of the same token then cannot stop the next caller's
  // generation.
  const auto disconnect = qScopeGuard([&stopping] { QObject::disconnect(stopping); });
  auto completing = engine.complete(prompt, reserve, options);
  co_return co_await std::move(completing);
}

// The turn lives in the generator's frame, so it stays held between the yielded pieces. Other
// generations wait until the consumer has read to the end or dropped the generator.
QCoro::AsyncGenerator<QString> localStream(LocalTarget target, LocalTurnParams params, qint64 outputTokens,
                                           AgentMessages messages) {
  auto waiting = takeTurn();
  const auto turn = co_await std::move(waiting);
  auto loading = ensureLoaded(target);
  co_await std::move(loading);
  auto& engine = LocalInference::instance();
  auto formatting = engine.formatChatPrompt(promptMessages(messages), false);
  const QString prompt = co_await std::move(formatting);
  // Here the full output limit is held back, without the reduction reserveFor makes: a context of
  // 4096 with 1024 output tokens leaves 3072 for the prompt.
  const qint64 available = std::max<qint64>(0, contextOfLoaded() - outputTokens);
  const qint64 estimate = prompt.size() / 4;
  if (available < estimate)
    throw AgentInvokerError(QStringLiteral("Context too long for a streamed turn: ~%1 tokens estimated, %2 available.")
                                .arg(estimate)
                                .arg(available));
  CompleteStreamOptions options;
  options.maxTokens = outputTokens;
  options.temperature = params.temperature;
  options.penaltyRepeat = params.penaltyRepeat;
  auto records = engine.completeStream(prompt, outputTokens, params.temperature, options);
  auto it = co_await records.begin();
  while (it != records.end()) {
    co_yield (*it).content;
    co_await ++it;
  }
}

// Runs a short local completion that asks the engine for token probabilities of the candidates "T"
// and "N", and returns the raw response JSON next to the text. It relies on gateProbeOk having
// found that each candidate is a single token.
QCoro::Task<GateReply> gateCall(LocalTarget target, LocalTurnParams params, qint64 outputTokens,
                                AgentMessages messages) {
  auto waiting = takeTurn();
  const auto turn = co_await std::move(waiting);
  auto loading = ensureLoaded(target);
  co_await std::move(loading);
  auto& engine = LocalInference::instance();
  auto formatting = engine.formatChatPrompt(promptMessages(messages), false);
  const QString prompt = co_await std::move(formatting);
  const qint64 available = std::max<qint64>(0, contextOfLoaded() - outputTokens);
  const qint64 estimate = prompt.size() / 4;
  if (available < estimate)
    throw AgentInvokerError(
        QStringLiteral("Context too long: ~%1 tokens estimated but model only has %2 tokens available.")
            .arg(estimate)
            .arg(available));
  // Shared with the callback below, so the text it writes to stays alive for as long as either
  // side holds it.
  auto json = std::make_shared<QString>();
  CompleteOptions options;
  options.maxTokens = outputTokens;
  options.temperature = params.temperature;
  options.penaltyRepeat = params.penaltyRepeat;
  options.stopSequences = params.stopSequences;
  options.nProbs = 2;
  options.probsCandidates = QStringLiteral("T,N");
  options.onResponseJson = [json](const QString& raw) { *json = raw; };
  auto completing = engine.complete(prompt, outputTokens, options);
  const QString text = co_await std::move(completing);
  co_return GateReply{*json, text};
}

QCoro::Task<QString> ollamaCall(QString host, std::optional<HeaderMap> headers, QString model, qint64 outputTokens,
                                AgentMessages messages, std::shared_ptr<ToolCancelToken> cancel) {
  OnlineChatTarget target = AgentRemoteInvoker::chatTarget(host, headers);
  // Passing the token into the target leaves stopping to the stream itself; the loop below does
  // not look at it.
  target.cancel = std::move(cancel);
  // The server is held to the call's output limit, as the other back ends are.
  const nlohmann::ordered_json options = {{"num_predict", outputTokens}};
  const QByteArray body = online_server_client::chatBody(
      model, agentMessagesToJson(AgentRemoteInvoker::ensureUserTurn(messages)), true, options, std::nullopt);
  // Only a stream that runs to its end gives a reply. An exception on the way drops the text
  // gathered so far.
  QString reply;
  auto stream = online_server_client::chatStream(target, body);
  auto it = co_await stream.begin();
  while (it != stream.end()) {
    reply += (*it).content;
    co_await ++it;
  }
  co_return reply;
}

QCoro::Task<QString> compatCall(QString host, HeaderMap headers, QString model, int maxTokens, AgentMessages messages) {
  auto completing = OpenAICompatibleClient::chatCompletion(
      host, headers, model, agentMessagesToJson(AgentRemoteInvoker::ensureUserTurn(messages)), maxTokens);
  const Json reply = co_await std::move(completing);
  const auto choices = reply.find("choices");
  // Each level is tested before it is read, because operator[] on a const JSON object is undefined
  // for a missing key. A reply of another shape gives an empty text and not an error.
  if (choices == reply.end() || !choices->is_array() || choices->empty()) co_return QString();
  const auto& first = choices->front();
  if (!first.is_object() || !first.contains("message") || !first["message"].is_object()) co_return QString();
  const auto& message = first["message"];
  if (!message.contains("content") || !message["content"].is_string()) co_return QString();
  co_return QString::fromStdString(message["content"].get<std::string>());
}

QCoro::Task<QString> cloudCall(QString model, qint64 outputTokens, AgentMessages messages,
                               std::shared_ptr<ToolCancelToken> cancel) {
  QList<CloudJson> wire;
  for (const auto& message : AgentRemoteInvoker::ensureUserTurn(messages)) {
    wire.append(CloudJson{{"role", agentRoleOf(message).toStdString()}, {"content", message.content.toStdString()}});
  }
  CloudStreamRequest request;
  request.modelOverride = model;
  request.maxTokensOverride = outputTokens;
  QString reply;
  auto stream = CloudInference::instance().completeStream(std::move(wire), std::move(request));
  auto it = co_await stream.begin();
  while (it != stream.end()) {
    // The cancel check follows each piece, so a cancelled call throws and its partial text is
    // never taken for a full answer.
    reply += (*it).content;
    // Leaving the loop drops the stream, which ends the provider's request.
    if (cancel && cancel->isCancelled()) throw AgentInvokerError(QStringLiteral("Cancelled"));
    co_await ++it;
  }
  co_return reply;
}

QCoro::Task<QString> remoteCall(QString ref, AgentMessages messages, qint64 outputTokens,
                                std::shared_ptr<ToolCancelToken> cancel) {
  auto calling =
      AgentRemoteInvoker::invoke(AgentModelRef::parse(ref), std::move(messages), outputTokens, std::move(cancel));
  co_return co_await std::move(calling);
}

// One table for the whole process, from model path to probe result, shared by gateProbeOk and the
// reset. It has no lock, so its users must stay on one thread.
QHash<QString, bool>& gateProbeCache() {
  static QHash<QString, bool> cache;
  return cache;
}

QCoro::Task<qint64> tokenCount(QString text, QString path) {
  auto counting = tamsel::tamselTokenize(tamsel::TamselTokenizeRequest{text, path});
  co_return co_await std::move(counting);
}

}  // namespace

// Caps the output share at a quarter of the context, but not below 128. A context of 4096 with
// 2048 wanted gives 1024, 8192 with 1024 wanted gives 1024, and 400 with 512 wanted gives 128,
// since a quarter would be only 100.
qint64 AgentInvokerFactory::reserveFor(qint64 contextSize, qint64 outputTokens) {
  if (contextSize / 4 < outputTokens) return std::max<qint64>(contextSize / 4, 128);
  return outputTokens;
}

LocalTurnParams AgentInvokerFactory::localTurnParams(bool toolLoop, const Json& modelParams) {
  // Outside a tool loop the given model parameters are not used; the struct's own defaults hold.
  if (!toolLoop) return LocalTurnParams{};
  LocalTurnParams params;
  params.temperature = numberParam(modelParams, "temperature").value_or(0.7);
  params.penaltyRepeat = numberParam(modelParams, "penaltyRepeat").value_or(1.1);
  // Stops the model before it writes an observation of its own. In the agent loop observations
  // come from the tools that really ran, and the model may only name the action.
  params.stopSequences = QStringList{QStringLiteral("\nObservation:"), QStringLiteral("\nObservation ")};
  params.thinking = false;
  return params;
}

// Picks the back end once and returns a callable bound to it, or nothing when no back end can
// serve the reference. A downloaded model is preferred over the inference mode, which is read only
// if none is found.
QCoro::Task<std::optional<AgentInvoker>> AgentInvokerFactory::build(QString ref, Json modelParams, qint64 outputTokens,
                                                                    bool toolLoop,
                                                                    std::shared_ptr<ToolCancelToken> cancel) {
  if (AgentModelRef::parse(ref).kind != AgentModelKind::local) {
    // Uses the reference passed with each call, unlike the invokers further down, which ignore
    // theirs and stay with the model found here. The grammar is dropped, as it is for the cloud
    // and server invokers.
    co_return AgentInvoker([outputTokens, cancel](QString modelRef, AgentMessages messages, std::optional<QString>) {
      return remoteCall(std::move(modelRef), std::move(messages), outputTokens, cancel);
    });
  }
  auto finding = findLocal(ref);
  if (const std::optional<LocalTarget> target = co_await std::move(finding)) {
    // A Litertlm model gets the default parameters even in a tool loop, so the stop sequences and
    // penalties are not set for it.
    const LocalTurnParams params = localTurnParams(toolLoop && !target->litert(), modelParams);
    co_return AgentInvoker([target = *target, params, outputTokens, cancel](QString, AgentMessages messages,
                                                                            std::optional<QString> grammar) {
      return localCall(target, params, outputTokens, std::move(messages), std::move(grammar), cancel);
    });
  }

  bool cloudReady = false;
  // A cloud that fails to start counts as not ready instead of failing the build, so Auto mode can
  // still go on to the online server.
  try {
    auto& cloud = CloudInference::instance();
    auto starting = cloud.initialize();
    co_await std::move(starting);
    auto asking = cloud.isReady();
    cloudReady = co_await std::move(asking);
  } catch (const std::exception&) {
    cloudReady = false;
  }
  auto& prefs = platform::Preferences::instance();
  qint64 mode = prefs.getInt(QStringLiteral("inference_mode"), 0);
  // Brings a stored number outside the known modes back to 0 before it is cast to the enum.
  if (mode < 0 || mode > 3) mode = 0;
  const auto profile = OllamaProfileManager::getActiveProfile();
  // An active profile decides the host even when its own is empty; the plain preference is read
  // only if there is no profile.
  const QString host = profile ? profile->host : prefs.getString(QStringLiteral("host"), QString());
  const bool hostSet = !host.isEmpty();

  std::optional<AgentBackend> backend;
  switch (static_cast<InferenceMode>(mode)) {
    case InferenceMode::Cloud:
      if (cloudReady) backend = AgentBackend::cloud;
      break;
    // Cloud comes first and the server second. With the cloud not ready and a host set the server
    // is used; with neither, backend stays empty and the caller gets nothing.
    case InferenceMode::Auto:
      if (cloudReady)
        backend = AgentBackend::cloud;
      else if (hostSet)
        backend = AgentBackend::online;
      break;
    case InferenceMode::Online:
      if (hostSet) backend = AgentBackend::online;
      break;
    // No fallback here: offline, only a downloaded model can answer, and that was ruled out above.
    case InferenceMode::Offline:
      break;
  }
  if (!backend) co_return std::nullopt;

  if (*backend == AgentBackend::cloud) {
    co_return AgentInvoker(
        [model = ref, outputTokens, cancel](QString, AgentMessages messages, std::optional<QString>) {
          return cloudCall(model, outputTokens, std::move(messages), cancel);
        });
  }
  const HeaderMap active = OllamaProfileManager::getActiveHeaders();
  if (profile && profile->backendType == OnlineBackendType::openaiCompatible) {
    // A limit set in the profile replaces the caller's output limit, and the server call below
    // follows the same rule.
    const int limit = profile->maxTokens.value_or(int(outputTokens));
    co_return AgentInvoker([host, active, limit, model = ref](QString, AgentMessages messages, std::optional<QString>) {
      return compatCall(host, active, model, limit, std::move(messages));
    });
  }
  const std::optional<HeaderMap> headers = active.isEmpty() ? std::nullopt : std::optional<HeaderMap>(active);
  const qint64 limit = profile && profile->maxTokens ? qint64(*profile->maxTokens) : outputTokens;
  co_return AgentInvoker(
      [host, headers, limit, cancel, model = ref](QString, AgentMessages messages, std::optional<QString>) {
        return ollamaCall(host, headers, model, limit, std::move(messages), cancel);
      });
}

QCoro::Task<std::optional<AgentStreamInvoker>> AgentInvokerFactory::buildStream(QString ref, Json modelParams,
                                                                                qint64 outputTokens) {
  // Streaming is offered for downloaded models outside the Litertlm format; for the rest the
  // caller gets nothing and has to use the invoker from build.
  if (AgentModelRef::parse(ref).kind != AgentModelKind::local) co_return std::nullopt;
  auto finding = findLocal(ref);
  const std::optional<LocalTarget> target = co_await std::move(finding);
  if (!target || target->litert()) co_return std::nullopt;
  const LocalTurnParams params = localTurnParams(true, modelParams);
  co_return AgentStreamInvoker([target = *target, params, outputTokens](QString, AgentMessages messages) {
    return localStream(target, params, outputTokens, std::move(messages));
  });
}

// Offers the gate call only when each condition holds: the preference is on, the model is
// downloaded in Gguf format, decisionReadAllowed accepts its id, and the probe passes. The probe
// tokenizes with the model and so comes last. Any exception also means "not offered", so callers
// need a path without it.
QCoro::Task<std::optional<AgentGateInvoker>> AgentInvokerFactory::buildGateJson(QString ref, Json modelParams,
                                                                                qint64 outputTokens) {
  try {
    if (!platform::Preferences::instance().getBool(QStringLiteral("decision_engine_enabled"), false))
      co_return std::nullopt;
    if (AgentModelRef::parse(ref).kind != AgentModelKind::local) co_return std::nullopt;
    auto finding = findLocal(ref);
    const std::optional<LocalTarget> target = co_await std::move(finding);
    if (!target || target->format != ModelFormat::Gguf || !decisionReadAllowed(target->id)) co_return std::nullopt;
    auto probing = gateProbeOk(target->path);
    if (!co_await std::move(probing)) co_return std::nullopt;
    const LocalTurnParams params = localTurnParams(true, modelParams);
    co_return AgentGateInvoker([target = *target, params, outputTokens](AgentMessages messages) {
      return gateCall(target, params, outputTokens, std::move(messages));
    });
  } catch (const std::exception&) {
    co_return std::nullopt;
  }
}

QCoro::Task<bool> AgentInvokerFactory::gateProbeOk(QString modelPath) {
  auto& cache = gateProbeCache();
  // A stored false is an answer too, so a model that failed is not probed again until the cache is
  // cleared.
  if (const auto it = cache.constFind(modelPath); it != cache.constEnd()) co_return *it;
  bool ok = false;
  try {
    // Empty text gives the tokens the tokenizer adds by itself, which are subtracted below. If
    // empty text counts 1 and "T" counts 2, the candidate is one token and passes; a count of 3
    // means two tokens and fails. A negative count leaves the probe failed.
    auto counting = tokenCount(QString(), modelPath);
    const qint64 empty = co_await std::move(counting);
    if (empty >= 0) {
      ok = true;
      for (const QString& candidate : {QStringLiteral("T"), QStringLiteral("N")}) {
        auto countingCandidate = tokenCount(candidate, modelPath);
        const qint64 count = co_await std::move(countingCandidate);
        if (std::max<qint64>(0, count - empty) != 1) {
          ok = false;
          break;
        }
      }
    }
  } catch (const std::exception&) {
    ok = false;
  }
  cache.insert(modelPath, ok);
  co_return ok;
}

void AgentInvokerFactory::resetGateProbeCacheForTesting() { gateProbeCache().clear(); }

// An empty id covers three cases: the reference is not local, the model is not downloaded, or no
// runtime takes its format.
QCoro::Task<QString> AgentInvokerFactory::runtimeIdFor(QString ref) {
  if (AgentModelRef::parse(ref).kind != AgentModelKind::local) co_return QString();
  auto finding = findLocal(ref);
  const std::optional<LocalTarget> target = co_await std::move(finding);
  if (!target) co_return QString();
  const auto runtime = RuntimeRegistry::instance().selectRuntime(target->format);
  co_return runtime ? runtime->runtimeId() : QString();
}

// Builds an invoker for a single call and uses it at once, with the default output limit and
// without tool loop settings. Where build returns nothing, this throws an error that can be shown
// to the user.
QCoro::Task<QString> AgentInvokerFactory::dispatching(QString ref, AgentMessages messages,
                                                      std::optional<QString> grammarJson,
                                                      std::shared_ptr<ToolCancelToken> cancel) {
  auto building = build(ref, {}, kDefaultOutputTokens, false, cancel);
  const std::optional<AgentInvoker> invoker = co_await std::move(building);
  if (!invoker)
    throw AgentInvokerError(QStringLiteral("No backend available for model \"") + ref +
                            QStringLiteral("\". Check the model is downloaded, or that the selected inference mode has "
                                           "a configured cloud provider or online server."));
  // Building may wait for the model library and the cloud to start, so a cancel during that time
  // is caught before a request goes out.
  if (cancel && cancel->isCancelled()) throw AgentInvokerError(QStringLiteral("Cancelled"));
  auto calling = (*invoker)(ref, std::move(messages), std::move(grammarJson));
  co_return co_await std::move(calling);
}

// The same call for messages held as JSON. The conversion skips elements that are not objects, so
// a list without any object reaches the model call as an empty conversation.
QCoro::Task<QString> AgentInvokerFactory::dispatchingJson(QString ref, Json messages,
                                                          std::optional<QString> grammarJson,
                                                          std::shared_ptr<ToolCancelToken> cancel) {
  auto calling =
      dispatching(std::move(ref), agentMessagesFromJson(messages), std::move(grammarJson), std::move(cancel));
  co_return co_await std::move(calling);
}

}  // namespace corvelle::app
