#pragma once

#include "cloud_providers/cloud_provider.h"
#include "cloud_providers/cloud_tool_host.h"

#include <QCoroAsyncGenerator>
#include <QCoroTask>

#include <chrono>

namespace corvelle::app {

// One item of the facade's stream.
struct CloudInferenceItem {
  QString content;
  std::optional<QString> finishReason;  // only in the closing item
  std::optional<QStringList> imageDataUrls;
  qint64 tokenCount = 0;  // ceil(length / 4) of this item's text
};

// What the chat pipeline may add to a request besides the messages.
struct CloudStreamRequest {
  QList<CloudMessageImage> currentImages;
  QList<CloudMessageAudio> currentAudio;
  std::optional<QString> modelOverride;
  std::optional<double> temperatureOverride;
  std::optional<double> topPOverride;
  std::optional<qint64> maxTokensOverride;
  // Cancelling it ends the request at once, also on a server that has gone quiet.
  std::shared_ptr<CancelToken> cancel;
};

// The four analytics events of cloud chat.
namespace cloud_analytics {
void logCloudMessageSent(bool hasImage, qint64 messageLength, const std::optional<QString>& model,
                         const QString& provider);
void logCloudMessageReceived(qint64 latencyMs, const QString& model, const QString& provider, qint64 responseTokens);
void logCloudError(const std::optional<QString>& errorReason, const QString& errorType, const QString& provider,
                   std::optional<int> statusCode = std::nullopt);
void logCloudProviderConfigured(const QString& provider);
}  // namespace cloud_analytics

// The one entry through which the app sends a chat to the active cloud provider: converts
// the messages, builds the options from the cloud settings, streams, retries a failed
// request while nothing has reached the consumer, and logs each completed answer.
class CloudInference {
 public:
  static CloudInference& instance();

  QCoro::Task<> initialize();
  QCoro::Task<bool> isReady();
  CloudProvider* activeProvider() const;

  // Input messages: objects with "role" ("user" when absent), "content" and optionally
  // "images" (base64 texts). Errors arrive from the stream as CloudProviderException.
  // Dropping the stream cancels the provider's request.
  QCoro::AsyncGenerator<CloudInferenceItem> completeStream(QList<CloudJson> messages, CloudStreamRequest request = {});
  // One turn with tools: complete turns, the tools run between them; not retried or logged.
  // Of `sampling` only the temperature and top-p overrides count.
  QCoro::AsyncGenerator<CloudInferenceItem> completeStreamWithTools(QList<CloudJson> messages,
                                                                    QList<CloudMessageImage> currentImages = {},
                                                                    QList<CloudMessageAudio> currentAudio = {},
                                                                    CloudToolConfirmation confirm = {},
                                                                    CloudStreamRequest sampling = {});
  QString getErrorMessage(const CloudProviderException& error) const;

  // A wait before the next attempt, or none: never once something was emitted, at most
  // three attempts, Retry-After (capped at 30 s) for rate limits, 2^attempt s + jitter for
  // network and server errors.
  static std::optional<std::chrono::milliseconds> retryDelayFor(const CloudProviderException& error, int attempt,
                                                                bool emitted);
  static QList<CloudMessage> convertMessages(const QList<CloudJson>& messages,
                                             const QList<CloudMessageImage>& currentImages,
                                             const QList<CloudMessageAudio>& currentAudio);
  static qint64 estimateTokens(const QString& text) { return (qint64(text.size()) + 3) / 4; }
  static qint64 estimateInputTokens(const QList<CloudMessage>& messages);

  void resetForTesting() { _initialized = false; }

 private:
  CloudInference() = default;
  CloudCompletionOptions buildOptions(const QString& model, const CloudStreamRequest& request) const;
  bool _initialized = false;
};

}  // namespace corvelle::app
