/*
 * Runs chat turns against the active cloud provider and reports them to analytics and the usage
 * log. Both streaming calls initialize first, then settle the provider, the key and the model,
 * merge the request with the stored settings and convert the loose JSON history to typed messages.
 * completeStream passes on the provider's chunks as they come and tries again after some failures,
 * but only while the consumer has received nothing. completeStreamWithTools hands the turn to
 * CloudToolLoop, which works through two callbacks, one asking the model and one running a tool.
 * Failures reach the caller as exceptions that getErrorMessage can put into words.
 */
#include "cloud_providers/cloud_inference.h"

#include "cloud_providers/cloud_http.h"
#include "cloud_providers/cloud_provider_manager.h"
#include "cloud_providers/cloud_tool_loop.h"
#include "cloud_providers/cloud_usage_tracker.h"
#include "cloud_providers/image_mime.h"
#include "l10n/gen/app_localizations.h"
#include "local_inference/inference_manager.h"
#include "telemetry/firebase_analytics_manager.h"

#include <QCoroTimer>
#include <QElapsedTimer>
#include <QRandomGenerator>
#include <QTimer>

#include <cmath>
#include <random>

namespace corvelle::app {

namespace cloud_analytics {

namespace {
void send(const char* name, const AnalyticsParams& params) {
  FirebaseAnalyticsManager::instance().logEvent(QString::fromLatin1(name), params);
}
}  // namespace

void logCloudMessageSent(bool hasImage, qint64 messageLength, const std::optional<QString>& model,
                         const QString& provider) {
  AnalyticsParams p = AnalyticsParams::object();
  p["provider"] = provider.toStdString();
  p["model"] = model.value_or(QStringLiteral("unknown")).toStdString();
  p["has_image"] = hasImage;
  p["message_length"] = messageLength;
  send("cloud_message_sent", p);
}

void logCloudMessageReceived(qint64 latencyMs, const QString& model, const QString& provider, qint64 responseTokens) {
  AnalyticsParams p = AnalyticsParams::object();
  p["provider"] = provider.toStdString();
  p["model"] = model.toStdString();
  p["response_tokens"] = responseTokens;
  p["latency_ms"] = latencyMs;
  p["tokens_per_second"] =
      latencyMs < 1 ? qint64(0) : qint64(std::llround(double(responseTokens) / (double(latencyMs) / 1000.0)));
  send("cloud_message_received", p);
}

void logCloudError(const std::optional<QString>& errorReason, const QString& errorType, const QString& provider,
                   std::optional<int> statusCode) {
  AnalyticsParams p = AnalyticsParams::object();
  p["provider"] = provider.toStdString();
  p["error_type"] = errorType.toStdString();
  if (errorReason) p["error_reason"] = errorReason->toStdString();
  // Left out unless positive, so a failure without an HTTP answer does not show up as status 0.
  if (statusCode && *statusCode > 0) p["status_code"] = QString::number(*statusCode).toStdString();
  send("cloud_error", p);
}

void logCloudProviderConfigured(const QString& provider) {
  AnalyticsParams p = AnalyticsParams::object();
  p["provider"] = provider.toStdString();
  send("cloud_provider_configured", p);
}

}  // namespace cloud_analytics

CloudInference& CloudInference::instance() {
  static CloudInference facade;
  return facade;
}

// The flag is set last, so when a step throws, the next call starts over. The inference settings
// are loaded here because buildOptions reads them without waiting.
QCoro::Task<> CloudInference::initialize() {
  if (_initialized) co_return;
  CloudProviderManager::instance().initialize();
  if (!InferenceManager::instance().isInitialized()) {
    auto settings = InferenceManager::instance().initialize();
    co_await std::move(settings);
  }
  _initialized = true;
}

QCoro::Task<bool> CloudInference::isReady() {
  auto init = initialize();
  co_await std::move(init);
  co_return CloudProviderManager::instance().isCloudReady();
}

CloudProvider* CloudInference::activeProvider() const { return CloudProviderManager::instance().activeProvider(); }

// The wait before the next try, or none to give up. `attempt` counts from zero, so attempts 0 and
// 1 may be followed by another and a request is sent three times at most. Once something was
// emitted there is no retry, as the consumer would get the start of the answer twice.
std::optional<std::chrono::milliseconds> CloudInference::retryDelayFor(const CloudProviderException& error, int attempt,
                                                                       bool emitted) {
  using namespace std::chrono;
  if (emitted || attempt >= 2) return std::nullopt;
  if (error.type == CloudProviderErrorType::rateLimited && error.retryAfter)
    return milliseconds(std::min(*error.retryAfter, 30) * 1000);
  if (error.type == CloudProviderErrorType::networkError || error.type == CloudProviderErrorType::serverError) {
    std::mt19937 random(std::random_device{}());
    std::uniform_int_distribution<int> jitter(0, 499);
    // The wait doubles with each attempt: 1000 to 1499 ms after the first, 2000 to 2499 ms after
    // the second. The random part keeps clients that failed together from returning together.
    return milliseconds((1 << attempt) * 1000 + jitter(random));
  }
  return std::nullopt;
}

// Reads the history leniently: a missing or non-string role becomes "user", non-string content
// stays empty, and images that are not strings are dropped. The current attachments are not part
// of the JSON and join the last message afterwards.
QList<CloudMessage> CloudInference::convertMessages(const QList<CloudJson>& messages,
                                                    const QList<CloudMessageImage>& currentImages,
                                                    const QList<CloudMessageAudio>& currentAudio) {
  QList<CloudMessage> converted;
  for (const auto& input : messages) {
    CloudMessage message;
    message.role = input.contains("role") && input["role"].is_string()
                       ? QString::fromStdString(input["role"].get<std::string>())
                       : QStringLiteral("user");
    if (input.contains("content") && input["content"].is_string())
      message.content = QString::fromStdString(input["content"].get<std::string>());
    if (input.contains("images") && input["images"].is_array()) {
      QList<CloudMessageImage> images;
      for (const auto& element : input["images"]) {
        if (!element.is_string()) continue;
        const QString data = QString::fromStdString(element.get<std::string>());
        // The history stores only the base64 text, so the MIME type is derived from the data
        // itself.
        images.append({data, imageMimeTypeOfBase64(data)});
      }
      if (!images.isEmpty()) message.images = images;
    }
    converted.append(message);
  }
  // Attachments belong to the turn being sent, so they are added only when the history ends with a
  // user message. Images are appended, one stored and two current making three, while audio
  // replaces what was there.
  if (!converted.isEmpty() && converted.last().role == QLatin1String("user")) {
    CloudMessage& last = converted.last();
    if (!currentImages.isEmpty()) {
      QList<CloudMessageImage> images = last.images.value_or(QList<CloudMessageImage>{});
      images += currentImages;
      last.images = images;
    }
    if (!currentAudio.isEmpty()) last.audio = currentAudio;
  }
  return converted;
}

// Assumes four characters to a token and rounds up once over the whole sum: 10 characters give (10
// + 3) / 4 = 3, none give 0. Only text counts, not images or audio.
qint64 CloudInference::estimateInputTokens(const QList<CloudMessage>& messages) {
  qint64 length = 0;
  for (const auto& message : messages) length += message.content.size();
  return (length + 3) / 4;
}

// An override in the request wins over the stored setting. Top-p may be missing from both and then
// stays unset, which providers can take as "do not send"; stop sequences and penalties come from
// the settings alone.
CloudCompletionOptions CloudInference::buildOptions(const QString& model, const CloudStreamRequest& request) const {
  const auto& config = InferenceManager::instance().config();
  CloudCompletionOptions options;
  options.model = model;
  options.temperature = request.temperatureOverride.value_or(config.cloudTemperature);
  options.maxTokens = request.maxTokensOverride.value_or(config.cloudMaxTokens);
  options.topP = request.topPOverride ? request.topPOverride : config.cloudTopP;
  options.stopSequences = config.cloudStopSequences;
  options.frequencyPenalty = config.cloudFrequencyPenalty;
  options.presencePenalty = config.cloudPresencePenalty;
  options.cancel = request.cancel;
  return options;
}

namespace {
CloudInferenceItem itemOf(const QString& content, const std::optional<QStringList>& images = std::nullopt) {
  CloudInferenceItem item;
  item.content = content;
  item.imageDataUrls = images;
  // An estimate for this piece alone; completeStream adds the pieces up in case the provider
  // reports no usable count.
  item.tokenCount = CloudInference::estimateTokens(content);
  return item;
}

// A reply's own token count only when it could be one: a broken or hostile reply's negative
// or enormous figure would otherwise go into the usage log, whose sums then overflow.
std::optional<qint64> plausibleCount(std::optional<qint64> reported) {
  constexpr qint64 kMost = qint64(1) << 31;
  // Accepts 0 to 2147483647. For -1 or 2147483648 the answer is none, and the caller uses its own
  // estimate.
  if (reported && *reported >= 0 && *reported < kMost) return reported;
  return std::nullopt;
}

void logFailure(const CloudProviderException& error, const QString& providerId) {
  // The response body says more than the message, so it is preferred; what goes to analytics is a
  // fingerprint of it.
  const QString detail = error.responseBody ? *error.responseBody : error.message;
  cloud_analytics::logCloudError(FirebaseAnalyticsManager::errorReasonFingerprint(detail, error.statusCode),
                                 cloudErrorTypeText(error.type), providerId, error.statusCode);
}
}  // namespace

// Yields the reply piece by piece and, after the provider's final chunk, one item without text
// that carries the finish reason. A missing provider, key or model throws before any request is
// made. The arguments are taken by value because the coroutine outlives the call that created it.
QCoro::AsyncGenerator<CloudInferenceItem> CloudInference::completeStream(QList<CloudJson> messages,
                                                                         CloudStreamRequest request) {
  using T = CloudProviderErrorType;
  auto init = initialize();
  co_await std::move(init);
  auto& manager = CloudProviderManager::instance();
  CloudProvider* provider = manager.activeProvider();
  if (!provider) throw CloudProviderException(T::unknown, AppLocalizations::current().cloudErrorNoProvider());
  const QString providerId = provider->providerId();
  const QString providerName = provider->providerName();
  const QString apiKey = manager.getApiKey(providerId).value_or(QString());
  // An absent key was turned into an empty one above, and that is an error only for a provider
  // that insists on a key.
  if (apiKey.isEmpty() && !provider->isKeyOptional())
    throw CloudProviderException(T::invalidApiKey, AppLocalizations::current().cloudErrorNoApiKey(providerName));
  // The model is the request's own, else the stored selection, else the first one the provider
  // lists.
  std::optional<QString> model = request.modelOverride;
  if (!model) model = manager.getSelectedModel(providerId);
  if (!model) {
    const auto known = provider->getKnownModels();
    if (!known.isEmpty()) model = known.first().id;
  }
  if (!model)
    throw CloudProviderException(T::modelNotFound, AppLocalizations::current().cloudErrorNoModel(providerName));
  const CloudCompletionOptions options = buildOptions(*model, request);
  const QList<CloudMessage> converted = convertMessages(messages, request.currentImages, request.currentAudio);

  // Started once, outside the retry loop, so the reported latency includes failed attempts and the
  // waits between them.
  QElapsedTimer started;
  started.start();
  bool emitted = false;
  qint64 estimate = 0;
  qsizetype received = 0;
  // Has no end condition: each pass returns, throws or sleeps before the next attempt.
  for (int attempt = 0;; ++attempt) {
    std::optional<std::chrono::milliseconds> delay;
    try {
      auto stream = provider->completeStream(apiKey, converted, options);
      auto it = co_await stream.begin();
      for (; it != stream.end(); co_await ++it) {
        // The provider's chunk, read in place: a copy per piece costs more than the rest of it.
        const CloudStreamChunk& chunk = *it;
        if (chunk.isDone) {
          const qint64 latency = started.elapsed();
          // The provider's own figures win when they are plausible; otherwise the sum of the
          // per-piece estimates and the estimate from the history stand in.
          const qint64 output = plausibleCount(chunk.completionTokens).value_or(estimate);
          const qint64 input = plausibleCount(chunk.promptTokens).value_or(estimateInputTokens(converted));
          cloud_analytics::logCloudMessageReceived(latency, *model, providerId, output);
          const QString modelId = *model;
          // The log never holds up the answer, and its failures never reach it.
          QTimer::singleShot(0, [providerId, modelId, input, output, latency]() {
            try {
              CloudUsageTracker::instance().logUsage(providerId, modelId, input, output, latency);
            } catch (const std::exception& e) {
              qWarning().noquote() << "cloud usage log failed:" << e.what();
            }
          });
          CloudInferenceItem closing;
          closing.finishReason = chunk.finishReason.value_or(QStringLiteral("stop"));
          co_yield closing;
          co_return;
        }
        // Skipped before `emitted` is set, so a failure after nothing but empty chunks can still
        // be retried.
        if (chunk.content.isEmpty() && !chunk.imageDataUrls) continue;
        // Dropping the stream aborts its request; what came before stays with the caller.
        received += chunk.content.size();
        // Checked before the yield: the piece that crosses the limit is not delivered.
        if (received > cloudWireLimits().replyChars) throw cloudReplyTooLarge();
        CloudInferenceItem item = itemOf(chunk.content, chunk.imageDataUrls);
        estimate += item.tokenCount;
        emitted = true;
        co_yield item;
      }
      co_return;
    } catch (const CloudProviderException& e) {
      // Decided inside the handler: an exception thrown after it, once this generator has
      // yielded, does not reach the consumer with g++ 12.
      // A request the caller cancelled is not tried again.
      const bool cancelled = request.cancel && request.cancel->isCancelled();
      delay = cancelled ? std::nullopt : retryDelayFor(e, attempt, emitted);
      if (!delay) {
        logFailure(e, providerId);
        throw;
      }
    } catch (const std::exception& e) {
      cloud_analytics::logCloudError(FirebaseAnalyticsManager::errorReasonFingerprint(QString::fromUtf8(e.what())),
                                     QStringLiteral("unknown"), providerId);
      throw CloudProviderException(
          T::unknown, AppLocalizations::current().cloudErrorProviderFailed(providerName, QString::fromUtf8(e.what())));
    }
    // Waits outside the handler because C++ does not allow co_await in a catch block. `delay`
    // holds a value here, since the handler rethrows without one.
    co_await QCoro::sleepFor(*delay);
  }
}

// The tool variant: each model answer arrives whole, so items follow the records of the loop
// instead of single tokens. The retry logic of completeStream does not apply here.
QCoro::AsyncGenerator<CloudInferenceItem> CloudInference::completeStreamWithTools(
    QList<CloudJson> messages, QList<CloudMessageImage> currentImages, QList<CloudMessageAudio> currentAudio,
    CloudToolConfirmation confirm, CloudStreamRequest sampling) {
  using T = CloudProviderErrorType;
  auto init = initialize();
  co_await std::move(init);
  auto& manager = CloudProviderManager::instance();
  CloudProvider* provider = manager.activeProvider();
  if (!provider) throw CloudProviderException(T::unknown, AppLocalizations::current().cloudErrorNoProviderShort());
  const QString providerId = provider->providerId();
  const QString apiKey = manager.getApiKey(providerId).value_or(QString());
  std::optional<QString> model = manager.getSelectedModel(providerId);
  if (!model) {
    const auto known = provider->getKnownModels();
    if (!known.isEmpty()) model = known.first().id;
  }
  if (!model)
    throw CloudProviderException(T::modelNotFound,
                                 AppLocalizations::current().cloudErrorNoModel(provider->providerName()));
  CloudStreamRequest overrides;
  overrides.temperatureOverride = sampling.temperatureOverride;
  overrides.topPOverride = sampling.topPOverride;
  const CloudCompletionOptions options = buildOptions(*model, overrides);
  const QList<CloudMessage> converted = convertMessages(messages, currentImages, currentAudio);

  // The first callback sends the history as the loop has it in that round and returns the model's
  // answer, the second executes one requested tool. Key and options are copied into the lambda, so
  // every round uses the same settings.
  CloudToolLoop loop(
      [provider, apiKey, options](QList<CloudMessage> history) -> QCoro::Task<CloudToolTurn> {
        auto asking = provider->completeWithTools(apiKey, std::move(history), options);
        CloudToolTurn turn = co_await std::move(asking);
        // A whole answer in one body gets the streamed reply's limit: its text is shown and
        // stored, its arguments run a tool and go back with every later round.
        qsizetype size = turn.content.size();
        // Arguments count in their serialized form: 10 characters of text plus a call of "calc"
        // with {"x":1} make 10 + 4 + 7 = 21.
        for (const auto& call : turn.toolCalls) size += call.name.size() + qsizetype(call.arguments.dump().size());
        if (size > cloudWireLimits().replyChars) throw cloudReplyTooLarge();
        co_return turn;
      },
      [confirm](CloudToolCall call) -> QCoro::Task<CloudToolResult> {
        // Looked up for each call rather than once per turn, so a host that has gone away in the
        // meantime is noticed before it is used.
        auto* host = CloudToolHost::instance();
        if (!host) throw std::runtime_error("No tools are available");
        auto running = host->executeTool(call.name, call.arguments, confirm);
        const CloudToolOutcome outcome = co_await std::move(running);
        // The call's id goes back with the result so that the model can match the two. A tool that
        // reports failure still yields a result, with its last field set, instead of an exception.
        co_return CloudToolResult{call.id, call.name, outcome.result, !outcome.success};
      });
  auto records = loop.run(converted);
  auto it = co_await records.begin();
  for (; it != records.end(); co_await ++it) {
    CloudInferenceItem item = itemOf((*it).content);
    item.finishReason = (*it).finishReason;
    co_yield item;
  }
}

QString CloudInference::getErrorMessage(const CloudProviderException& error) const {
  // An unknown error has no standard wording, so its own message is shown. For the other types the
  // active provider's wording comes first, and the texts below serve only when no provider is
  // active.
  if (error.type == CloudProviderErrorType::unknown) return error.message;
  if (const auto* provider = activeProvider()) return provider->getErrorMessage(error.type);
  const AppLocalizations& l = AppLocalizations::current();
  switch (error.type) {
    case CloudProviderErrorType::invalidApiKey:
      return l.cloudErrorInvalidKey();
    case CloudProviderErrorType::rateLimited:
      return l.cloudErrorRateLimited();
    case CloudProviderErrorType::networkError:
      return l.cloudErrorNetwork();
    case CloudProviderErrorType::serverError:
      return l.cloudErrorServer();
    case CloudProviderErrorType::contentPolicy:
      return l.cloudErrorContentPolicy();
    case CloudProviderErrorType::modelNotFound:
      return l.cloudErrorModelUnavailable();
    case CloudProviderErrorType::quotaExceeded:
      return l.cloudErrorQuota();
    // Already answered at the top; listed so that the switch names each type without a default,
    // which lets the compiler warn when a new one is added.
    case CloudProviderErrorType::unknown:
      break;
  }
  return error.message;
}

}  // namespace corvelle::app
