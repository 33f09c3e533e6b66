/*
 * Provides the free assistant that works without a user's key. ManagedOnboardingProvider reads the
 * current HostedOnboardingConfig, checks the message cap and passes each chat to a delegate: the
 * Firebase provider or an OpenAI-style proxy. The configuration comes from a replaceable source
 * function and is read anew on each use, so changes apply from the next call.
 */
#include "cloud_providers/managed_onboarding_provider.h"

#include "cloud_providers/openai_wire.h"

namespace corvelle::app {

namespace {
// The function-local static is built on first use, which avoids initialization-order trouble
// between source files. It is returned by reference so that setSource can replace it.
std::function<HostedOnboardingConfig()>& sourceSlot() {
  static std::function<HostedOnboardingConfig()> source;
  return source;
}
}  // namespace

HostedOnboardingConfig HostedOnboardingConfig::current() {
  // Before setSource is called, or after it was given an empty function, the default configuration
  // applies.
  return sourceSlot() ? sourceSlot()() : HostedOnboardingConfig{};
}

void HostedOnboardingConfig::setSource(std::function<HostedOnboardingConfig()> source) {
  sourceSlot() = std::move(source);
}

QList<CloudModel> ManagedOnboardingProvider::getKnownModels() const {
  CloudModel model;
  // The id follows the configuration at the time of the call, so callers should not assume it
  // stays the same.
  model.id = HostedOnboardingConfig::current().modelId;
  model.name = QStringLiteral("Free assistant");
  return {model};
}

std::unique_ptr<CloudProvider> ManagedOnboardingProvider::delegate() {
  const auto config = HostedOnboardingConfig::current();
  // Checked before the proxy address, because this backend does not need one.
  if (config.backend == QLatin1String("firebase_ai")) return std::make_unique<FirebaseAiProvider>();
  // A null result means no service is configured; completeStream turns it into an error.
  if (config.proxyUrl.isEmpty()) return nullptr;
  return std::make_unique<HostedProxyProvider>(config.proxyUrl, config.provider);
}

// Exists to keep the delegate alive: the shared_ptr lies in this coroutine's frame, so the
// provider lasts as long as the inner generator that runs on it.
QCoro::AsyncGenerator<CloudStreamChunk> ManagedOnboardingProvider::streamThrough(
    std::shared_ptr<CloudProvider> provider, QString apiKey, QList<CloudMessage> messages,
    CloudCompletionOptions options) {
  auto inner = provider->completeStream(std::move(apiKey), std::move(messages), std::move(options));
  auto it = co_await inner.begin();
  for (; it != inner.end(); co_await ++it) {
    // The chunk is copied out of the inner generator before it is handed on; errors thrown by the
    // inner generator pass through unchanged.
    CloudStreamChunk chunk = *it;
    co_yield chunk;
  }
}

// A plain function, not a coroutine, so the cap and the missing address throw at the call itself,
// before any iteration. The key argument is ignored and the delegate receives an empty one.
QCoro::AsyncGenerator<CloudStreamChunk> ManagedOnboardingProvider::completeStream(QString, QList<CloudMessage> messages,
                                                                                  CloudCompletionOptions options) {
  const HostedOnboardingConfig config = HostedOnboardingConfig::current();
  // The caps hold for every message, not only for the choice at the start.
  if (config.capReached)
    throw CloudProviderException(CloudProviderErrorType::quotaExceeded,
                                 QStringLiteral("The free chat's message allowance is used up."));
  // Only these four settings get through. The model always comes from the configuration, whatever
  // the caller chose, and other options such as topP or stop sequences keep their defaults.
  CloudCompletionOptions only;
  only.model = config.modelId;
  only.temperature = options.temperature;
  only.maxTokens = options.maxTokens;
  only.cancel = options.cancel;
  std::shared_ptr<CloudProvider> provider = delegate();
  if (!provider)
    throw CloudProviderException(CloudProviderErrorType::networkError,
                                 QStringLiteral("The free chat service has no address in this install."));
  return streamThrough(std::move(provider), QString(), std::move(messages), only);
}

HostedProxyProvider::HostedProxyProvider(QString proxyUrl, QString routedProvider)
    : _proxyUrl(std::move(proxyUrl)), _routedProvider(std::move(routedProvider)) {}

QString HostedProxyProvider::chatUrl() const {
  // Trailing slashes are removed so that the joined path has no double slash, whether the address
  // ends in none, one or several.
  QString base = _proxyUrl;
  while (base.endsWith(QLatin1Char('/'))) base.chop(1);
  return base + QStringLiteral("/v1/chat/completions");
}

QCoro::AsyncGenerator<CloudStreamChunk> HostedProxyProvider::completeStream(QString, QList<CloudMessage> messages,
                                                                            CloudCompletionOptions options) {
  CloudJson body = CloudJson::object();
  body["model"] = options.model.toStdString();
  body["messages"] = openai_wire::formatMessages(messages);
  body["max_tokens"] = options.maxTokens;
  body["stream"] = true;
  openai_wire::addSamplingFields(body, options, false);
  // No key is sent; the header tells the proxy which provider to route to.
  CloudHeaders headers{{"Content-Type", "application/json"}, {"X-Onboarding-Provider", _routedProvider.toUtf8()}};
  // Chats go to the proxy address that was checked and nowhere else: a redirect could send
  // them in the clear to any host.
  return openai_wire::stream(QUrl(chatUrl()), std::move(headers), openai_wire::jsonBytes(body),
                             openai_wire::readPayload, options.cancel, true);
}

// There is no user key to check, so any input is accepted without a request.
QCoro::Task<ApiKeyValidationResult> HostedProxyProvider::validateApiKey(QString) {
  co_return ApiKeyValidationResult::valid(std::nullopt);
}

QCoro::Task<ApiKeyValidationResult> ManagedOnboardingProvider::validateApiKey(QString) {
  co_return ApiKeyValidationResult::valid(std::nullopt);
}

QString ManagedOnboardingProvider::getErrorMessage(CloudProviderErrorType type) const {
  // Only the used-up allowance has its own wording; all other types share the base class text.
  if (type == CloudProviderErrorType::quotaExceeded) return cloudFreeChatUsedUpText();
  return CloudProvider::getErrorMessage(type);
}

namespace onboarding_chat_mapper {
// Separates system text from the turns. Empty system messages are dropped and the others joined by
// line breaks, so "A", "" and "B" give "A" and "B" on two lines. Roles other than system,
// "assistant" and "model" become user turns, and turns with empty content are kept.
OnboardingChat map(const QList<CloudMessage>& messages) {
  OnboardingChat chat;
  QStringList system;
  for (const auto& message : messages) {
    if (message.role == QLatin1String("system")) {
      if (!message.content.isEmpty()) system.append(message.content);
    } else if (message.role == QLatin1String("assistant") || message.role == QLatin1String("model")) {
      chat.turns.append({QStringLiteral("model"), message.content});
    } else {
      chat.turns.append({QStringLiteral("user"), message.content});
    }
  }
  // Left untouched when no system text remains, so its absence differs from an empty text.
  if (!system.isEmpty()) chat.systemText = system.join(QLatin1Char('\n'));
  return chat;
}
}  // namespace onboarding_chat_mapper

QList<CloudModel> FirebaseAiProvider::getKnownModels() const {
  CloudModel model;
  // This id is fixed and does not follow the configuration, unlike the list of
  // ManagedOnboardingProvider.
  model.id = QStringLiteral("gemini-2.5-flash-lite");
  model.name = QStringLiteral("Free assistant");
  return {model};
}

QCoro::AsyncGenerator<CloudStreamChunk> FirebaseAiProvider::completeStream(QString, QList<CloudMessage> messages,
                                                                           CloudCompletionOptions) {
  const OnboardingChat chat = onboarding_chat_mapper::map(messages);
  Q_UNUSED(chat);
  // No hosted AI client exists in this build: creating it fails, and that failure reaches
  // the caller unchanged.
  throw HostedServiceUnavailable("The free hosted assistant is not available in this build.");
  // Never reached, but it makes this function a coroutine. The exception therefore appears when
  // the caller starts iterating, not at the call, and travels through streamThrough.
  co_return;
}

QCoro::Task<ApiKeyValidationResult> FirebaseAiProvider::validateApiKey(QString) {
  co_return ApiKeyValidationResult::valid(std::nullopt);
}

// Looks for fragments in the lower-cased text, and the order of the checks decides when several
// match. "503 connection reset" becomes networkError because "connection" is tested before "503",
// while "429 Too Many Requests" is already caught as quotaExceeded. The numbers match anywhere in
// the text, not only as a status code.
CloudProviderErrorType FirebaseAiProvider::classifyStreamError(const QString& failureText) {
  const QString lower = failureText.toLower();
  auto any = [&](std::initializer_list<const char*> words) {
    for (const char* word : words)
      if (lower.contains(QLatin1String(word))) return true;
    return false;
  };
  using T = CloudProviderErrorType;
  if (any({"app check", "attestation", "permission_denied", "permission denied", "unregistered", "403"}))
    return T::invalidApiKey;
  if (any({"resource_exhausted", "quota", "exhausted", "429", "rate limit", "too many requests", "prepayment",
           "credits are depleted"}))
    return T::quotaExceeded;
  // "unsupported" alone is too general, so it counts only together with "location", in either
  // order.
  if (any({"user location", "location is not supported", "not available in your country"}) ||
      (lower.contains(QLatin1String("unsupported")) && lower.contains(QLatin1String("location"))))
    return T::modelNotFound;
  if (any({"safety", "blocked", "prohibited", "content policy"})) return T::contentPolicy;
  if (any({"socket", "failed host lookup", "unable to resolve host", "no address associated", "failed to connect",
           "connection", "network", "timed out", "timeout"}))
    return T::networkError;
  if (any({"500", "503", "internal error", "server error", "unavailable", "overloaded"})) return T::serverError;
  // Unlike GoogleProvider::classifyFailure, which falls back to networkError, an unmatched text
  // stays unknown here.
  return T::unknown;
}

}  // namespace corvelle::app
