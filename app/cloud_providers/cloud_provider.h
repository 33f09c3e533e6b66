#pragma once

#include "app_services/cancel_token.h"

#include <QCoroAsyncGenerator>
#include <QCoroTask>
#include <QList>
#include <QString>
#include <QStringList>

#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace corvelle::app {

using CloudJson = nlohmann::ordered_json;

// Base64 bytes (no "data:" prefix) and their MIME type.
struct CloudMessageImage {
  QString base64Data;
  QString mimeType = QStringLiteral("image/png");
  CloudJson toJson() const;
};

struct CloudMessageAudio {
  QString base64Data;
  QString mimeType;
  CloudJson toJson() const;
};

struct CloudToolCall {
  QString id;  // empty when the service sent none
  QString name;
  CloudJson arguments = CloudJson::object();
};

struct CloudToolResult {
  QString callId;
  QString name;
  QString content;
  bool isError = false;
};

// One provider-neutral chat message.
struct CloudMessage {
  QString role;
  QString content;
  std::optional<QList<CloudMessageImage>> images;
  std::optional<QList<CloudMessageAudio>> audio;
  std::optional<QList<CloudToolCall>> toolCalls;
  std::optional<QList<CloudToolResult>> toolResults;

  // "role", "content", then "images" and "audio" when set; tool fields are not part of it.
  CloudJson toJson() const;
};

// What a request asks for. A field that is none is never sent.
struct CloudCompletionOptions {
  QString model;
  double temperature = 0.7;
  qint64 maxTokens = 4096;
  std::optional<double> topP;
  std::optional<QStringList> stopSequences;
  std::optional<double> frequencyPenalty;
  std::optional<double> presencePenalty;
  // Cancelling it ends the request, also while it waits on a quiet server.
  std::shared_ptr<CancelToken> cancel;
};

// One piece of a streamed answer; the last one has isDone set and empty content.
struct CloudStreamChunk {
  QString content;
  bool isDone = false;
  std::optional<qint64> promptTokens;
  std::optional<qint64> completionTokens;
  std::optional<QString> finishReason;
  std::optional<QStringList> imageDataUrls;
};

struct CloudModel {
  QString id;
  QString name;
  std::optional<QString> description;
  bool supportsVision = false;
  bool supportsAudio = false;
  bool supportsToolCalling = false;
  std::optional<qint64> contextWindow;
  std::optional<QString> inputPricing;
  std::optional<QString> outputPricing;
  std::optional<double> inputPricePerMillion;
  std::optional<double> outputPricePerMillion;

  CloudJson toJson() const;
};

struct CloudToolTurn {
  QString content;
  QList<CloudToolCall> toolCalls;
};

struct ApiKeyValidationResult {
  bool isValid = false;
  std::optional<QString> message;
  std::optional<QString> errorType;

  static ApiKeyValidationResult valid(const std::optional<QString>& message) { return {true, message, std::nullopt}; }
  static ApiKeyValidationResult invalid(const QString& message, const std::optional<QString>& errorType) {
    return {false, message, errorType};
  }
};

// Values are in this order on purpose: their names are what analytics records.
enum class CloudProviderErrorType {
  invalidApiKey,
  rateLimited,
  networkError,
  serverError,
  contentPolicy,
  modelNotFound,
  quotaExceeded,
  unknown,
};

// "CloudProviderErrorType." followed by the value's name.
QString cloudErrorTypeText(CloudProviderErrorType type);

// The only way a provider failure reaches its callers.
class CloudProviderException : public std::exception {
 public:
  CloudProviderException(CloudProviderErrorType type, QString message, std::optional<int> statusCode = std::nullopt,
                         std::optional<QString> responseBody = std::nullopt,
                         std::optional<int> retryAfter = std::nullopt);

  CloudProviderErrorType type;
  QString message;
  std::optional<int> statusCode;
  std::optional<QString> responseBody;
  std::optional<int> retryAfter;  // seconds
  // Sent by the provider inside a reply stream: its message is the provider's own reason.
  bool fromStream = false;

  // "CloudProviderException: <message> (type: <type>, status: <status or null>)"
  QString toString() const;
  const char* what() const noexcept override { return _what.c_str(); }

  // The one mapping from an HTTP status to an error type.
  static CloudProviderException fromStatusCode(int statusCode, const QString& message,
                                               const std::optional<QString>& responseBody,
                                               const std::optional<int>& retryAfter);
  // A whole positive number of seconds, else none (an HTTP date or zero gives none).
  static std::optional<int> parseRetryAfter(const std::optional<QString>& headerValue);

 private:
  std::string _what;
};

// An operation a provider does not offer.
class CloudUnsupportedOperation : public std::runtime_error {
 public:
  explicit CloudUnsupportedOperation(const QString& message) : std::runtime_error(message.toStdString()) {}
};

// A caller passed something the registry does not know ("Unknown provider: x").
class CloudArgumentError : public std::invalid_argument {
 public:
  explicit CloudArgumentError(const QString& message)
      : std::invalid_argument(("Invalid argument(s): " + message).toStdString()), text(message) {}
  QString text;
};

// A reply past one of the wire's size limits (cloud_http.h): the request is aborted, and the
// text, from the catalogue, is what the person sees.
CloudProviderException cloudReplyTooLarge();
// What the used-up free chat tells the person to set up instead, from the catalogue.
QString cloudFreeChatUsedUpText();

// One cloud chat service. Providers keep no state between requests: every call receives the
// key, the messages and the options it needs, and each request owns its HTTP client.
class CloudProvider {
 public:
  virtual ~CloudProvider() = default;

  virtual QString providerId() const = 0;
  virtual QString providerName() const = 0;
  virtual QString providerIcon() const = 0;
  virtual QString apiKeyUrl() const = 0;
  virtual bool isKeyOptional() const { return false; }
  virtual bool usesServerAddress() const { return false; }
  // The first row is the provider's default model.
  virtual QList<CloudModel> getKnownModels() const = 0;

  // Zero or more pieces with text or images, then exactly one piece with isDone, then the
  // end. Errors arrive as CloudProviderException. Dropping the stream closes the connection.
  virtual QCoro::AsyncGenerator<CloudStreamChunk> completeStream(QString apiKey, QList<CloudMessage> messages,
                                                                 CloudCompletionOptions options) = 0;
  // The whole answer in one chunk, collected from completeStream.
  QCoro::Task<CloudStreamChunk> complete(QString apiKey, QList<CloudMessage> messages, CloudCompletionOptions options);
  // One non-streamed turn offering the enabled tools. The default fails at once with
  // CloudUnsupportedOperation.
  virtual QCoro::Task<CloudToolTurn> completeWithTools(QString apiKey, QList<CloudMessage> messages,
                                                       CloudCompletionOptions options);
  // Never fails: every outcome is a result.
  virtual QCoro::Task<ApiKeyValidationResult> validateApiKey(QString apiKey) = 0;
  virtual QString getErrorMessage(CloudProviderErrorType type) const;
  virtual QStringList supportedAdvancedSettings() const;
};

}  // namespace corvelle::app
