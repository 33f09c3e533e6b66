#pragma once

#include "cloud_providers/cloud_provider.h"

namespace corvelle::app {

// The Gemini API over its REST methods: streamed generation as server-sent events, one
// tool turn, a key check. The key travels only in the "x-goog-api-key" header.
class GoogleProvider : public CloudProvider {
 public:
  QString providerId() const override { return QStringLiteral("google"); }
  QString providerName() const override { return QStringLiteral("Google"); }
  QString providerIcon() const override { return QStringLiteral("\U0001F535"); }
  QString apiKeyUrl() const override { return QStringLiteral("https://aistudio.google.com/app/apikey"); }
  QList<CloudModel> getKnownModels() const override;

  QCoro::AsyncGenerator<CloudStreamChunk> completeStream(QString apiKey, QList<CloudMessage> messages,
                                                         CloudCompletionOptions options) override;
  QCoro::Task<CloudToolTurn> completeWithTools(QString apiKey, QList<CloudMessage> messages,
                                               CloudCompletionOptions options) override;
  QCoro::Task<ApiKeyValidationResult> validateApiKey(QString apiKey) override;

  // The first system message's text.
  static std::optional<QString> extractSystemPrompt(const QList<CloudMessage>& messages);
  static CloudJson convertMessages(const QList<CloudMessage>& messages);
  static CloudJson streamBody(const QList<CloudMessage>& messages, const CloudCompletionOptions& options);
  static CloudJson toolBody(const QList<CloudMessage>& messages, const CloudCompletionOptions& options);
  // A failure of a streamed request as the error the caller sees.
  static CloudProviderException classifyFailure(const QString& failureText, const QString& modelId,
                                                std::optional<int> status = std::nullopt,
                                                std::optional<QString> body = std::nullopt,
                                                std::optional<int> retryAfter = std::nullopt);
  static QString mapFinishReason(const QString& reason);

 private:
  QString modelUrl(const QString& model, const char* method) const;
};

}  // namespace corvelle::app
