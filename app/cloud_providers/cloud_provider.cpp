/*
 * Turns provider-neutral chat messages and model records into JSON, classifies failed requests,
 * and supplies the default behaviour a concrete provider inherits. An HTTP status goes through
 * fromStatusCode, which picks an error type and builds the exception; getErrorMessage maps such a
 * type to localized text. complete makes no request of its own but drains the provider's
 * completeStream. Nothing here keeps state between calls, and localized texts are fetched from
 * AppLocalizations::current() each time.
 */
#include "cloud_providers/cloud_provider.h"

#include "l10n/gen/app_localizations.h"

namespace corvelle::app {

namespace {
// An unset value becomes JSON null. QString needs its own branch because the JSON library has no
// conversion for it; numbers pass through unchanged.
template <typename T>
CloudJson optionalJson(const std::optional<T>& value) {
  if (!value) return nullptr;
  if constexpr (std::is_same_v<T, QString>)
    return value->toStdString();
  else
    return *value;
}
}  // namespace

CloudJson CloudMessageImage::toJson() const {
  return CloudJson{{"base64Data", base64Data.toStdString()}, {"mimeType", mimeType.toStdString()}};
}

CloudJson CloudMessageAudio::toJson() const {
  return CloudJson{{"base64Data", base64Data.toStdString()}, {"mimeType", mimeType.toStdString()}};
}

// An unset list leaves its key out, while a list that is set but empty is written as [], because
// the array is created before the loop.
CloudJson CloudMessage::toJson() const {
  CloudJson json = CloudJson::object();
  json["role"] = role.toStdString();
  json["content"] = content.toStdString();
  if (images) {
    json["images"] = CloudJson::array();
    for (const auto& image : *images) json["images"].push_back(image.toJson());
  }
  if (audio) {
    json["audio"] = CloudJson::array();
    for (const auto& clip : *audio) json["audio"].push_back(clip.toJson());
  }
  return json;
}

// Unlike CloudMessage::toJson, every key is written even when its value is unset, so a reader
// finds null rather than a missing key. Keys keep the order of these assignments.
CloudJson CloudModel::toJson() const {
  CloudJson json = CloudJson::object();
  json["id"] = id.toStdString();
  json["name"] = name.toStdString();
  json["description"] = optionalJson(description);
  json["supportsVision"] = supportsVision;
  json["supportsAudio"] = supportsAudio;
  json["supportsToolCalling"] = supportsToolCalling;
  json["contextWindow"] = optionalJson(contextWindow);
  json["inputPricing"] = optionalJson(inputPricing);
  json["outputPricing"] = optionalJson(outputPricing);
  json["inputPricePerMillion"] = optionalJson(inputPricePerMillion);
  json["outputPricePerMillion"] = optionalJson(outputPricePerMillion);
  return json;
}

QString cloudErrorTypeText(CloudProviderErrorType type) {
  // Indexed by the enum's numeric value, so the names must match CloudProviderErrorType in order
  // and number: rateLimited is 1 and gives "CloudProviderErrorType.rateLimited".
  static const char* const names[] = {"invalidApiKey", "rateLimited",   "networkError",  "serverError",
                                      "contentPolicy", "modelNotFound", "quotaExceeded", "unknown"};
  return QStringLiteral("CloudProviderErrorType.") + QLatin1String(names[int(type)]);
}

CloudProviderException::CloudProviderException(CloudProviderErrorType type, QString message,
                                               std::optional<int> statusCode, std::optional<QString> responseBody,
                                               std::optional<int> retryAfter)
    : type(type),
      message(std::move(message)),
      statusCode(statusCode),
      responseBody(std::move(responseBody)),
      retryAfter(retryAfter) {
  // The message and body come from the peer, which chooses their length: the message is shown
  // in a snack bar and kept with the failed reply, the body only read for a fingerprint.
  constexpr qsizetype kMessageChars = 2000;
  constexpr qsizetype kBodyChars = 64 * 1024;
  // The message and responseBody parameters hide the members and are already moved from, so this->
  // is needed to reach the stored text. A 2500-character message keeps its first 2000 plus an
  // ellipsis; a body is cut without a mark.
  if (this->message.size() > kMessageChars) this->message = this->message.first(kMessageChars) + QChar(0x2026);
  if (this->responseBody && this->responseBody->size() > kBodyChars) this->responseBody->truncate(kBodyChars);
  // Built after the cuts so that what() is bounded too. It is a snapshot: changing the public
  // fields later alters toString() but not what().
  _what = toString().toStdString();
}

QString CloudProviderException::toString() const {
  // The three-argument arg() substitutes in one pass, so a "%2" inside the peer's message stays
  // literal.
  return QStringLiteral("CloudProviderException: %1 (type: %2, status: %3)")
      .arg(message, cloudErrorTypeText(type), statusCode ? QString::number(*statusCode) : QStringLiteral("null"));
}

CloudProviderException CloudProviderException::fromStatusCode(int statusCode, const QString& message,
                                                              const std::optional<QString>& responseBody,
                                                              const std::optional<int>& retryAfter) {
  using T = CloudProviderErrorType;
  T type = T::unknown;
  if (statusCode == 401 || statusCode == 403) {
    type = T::invalidApiKey;
  } else if (statusCode == 402) {
    type = T::quotaExceeded;
  } else if (statusCode == 429) {
    type = T::rateLimited;
  } else if (statusCode == 400) {
    // A 400 is told apart only by its message, ignoring case: "Blocked by safety filter" gives
    // contentPolicy, while one without these words stays unknown.
    const QString lower = message.toLower();
    if (lower.contains(QLatin1String("content")) || lower.contains(QLatin1String("policy")) ||
        lower.contains(QLatin1String("safety")))
      type = T::contentPolicy;
  } else if (statusCode == 404) {
    type = T::modelNotFound;
  } else if (statusCode == 408 || statusCode == 504) {
    // Must come before the >= 500 test, which would otherwise class 504 as serverError.
    type = T::networkError;
  } else if (statusCode >= 500) {
    type = T::serverError;
  }
  return CloudProviderException(type, message, statusCode, responseBody, retryAfter);
}

std::optional<int> CloudProviderException::parseRetryAfter(const std::optional<QString>& headerValue) {
  if (!headerValue) return std::nullopt;
  bool ok = false;
  // Surrounding spaces are accepted, so " 30 " gives 30; a negative number or one too large for
  // int gives none.
  const int seconds = headerValue->trimmed().toInt(&ok, 10);
  if (!ok || seconds <= 0) return std::nullopt;
  return seconds;
}

// Joins the text of all pieces in order. An exception from the stream passes through to the
// awaiting caller, and the text gathered so far is lost.
QCoro::Task<CloudStreamChunk> CloudProvider::complete(QString apiKey, QList<CloudMessage> messages,
                                                      CloudCompletionOptions options) {
  auto stream = completeStream(std::move(apiKey), std::move(messages), std::move(options));
  QString text;
  std::optional<CloudStreamChunk> last;
  auto it = co_await stream.begin();
  for (; it != stream.end(); co_await ++it) {
    text += (*it).content;
    // Overwritten by each piece, so the token counts and finish reason below come from the closing
    // one.
    last = *it;
  }
  CloudStreamChunk whole;
  whole.content = text;
  whole.isDone = true;
  // A stream that yields nothing still gives a finished chunk, with empty text and no counts.
  if (last) {
    whole.promptTokens = last->promptTokens;
    whole.completionTokens = last->completionTokens;
    whole.finishReason = last->finishReason;
    whole.imageDataUrls = last->imageDataUrls;
  }
  co_return whole;
}

QCoro::Task<CloudToolTurn> CloudProvider::completeWithTools(QString, QList<CloudMessage>, CloudCompletionOptions) {
  throw CloudUnsupportedOperation(AppLocalizations::current().cloudProviderNoTools(providerName()));
  // Never reached, but co_return makes this function a coroutine, so the exception is delivered
  // when the task is awaited instead of escaping from the call itself.
  co_return CloudToolTurn{};
}

QString CloudProvider::getErrorMessage(CloudProviderErrorType type) const {
  const QString name = providerName();
  const AppLocalizations& l = AppLocalizations::current();
  switch (type) {
    case CloudProviderErrorType::invalidApiKey:
      return l.cloudProviderInvalidKey(name);
    case CloudProviderErrorType::rateLimited:
      return l.cloudProviderRateLimited();
    case CloudProviderErrorType::networkError:
      return l.cloudProviderNetwork();
    case CloudProviderErrorType::serverError:
      return l.cloudProviderServer(name);
    case CloudProviderErrorType::contentPolicy:
      return l.cloudProviderContentPolicy(name);
    case CloudProviderErrorType::modelNotFound:
      return l.cloudProviderModelUnavailable();
    case CloudProviderErrorType::quotaExceeded:
      return l.cloudProviderQuota(name);
    // Leaves the switch for the general text below, which also serves any value outside the enum.
    case CloudProviderErrorType::unknown:
      break;
  }
  return l.cloudProviderUnknown(name);
}

CloudProviderException cloudReplyTooLarge() {
  return CloudProviderException(CloudProviderErrorType::unknown, AppLocalizations::current().cloudReplyTooLarge());
}

QString cloudFreeChatUsedUpText() { return AppLocalizations::current().cloudFreeChatUsedUp(); }

QStringList CloudProvider::supportedAdvancedSettings() const {
  // The default list; frequency and presence penalties are absent although CloudCompletionOptions
  // has fields for them, so a provider offering them must override this.
  return {QStringLiteral("topP"), QStringLiteral("stopSequences"), QStringLiteral("customSystemPrompt")};
}

}  // namespace corvelle::app
