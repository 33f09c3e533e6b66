/*
 * Declares the provider that CloudInference can drive through the CloudProvider interface for
 * Anthropic. It holds no state of its own: the key, the messages and the options come with each
 * call, and the address is worked out anew every time.
 */
#pragma once

#include "cloud_providers/cloud_provider.h"

namespace corvelle::app {

// The Messages API: streamed chat, one tool turn, a key check.
class AnthropicProvider : public CloudProvider {
 public:
  // Part of stored preference names, for example "cloud.anthropic_base_url"; a changed id would no
  // longer find them.
  QString providerId() const override { return QStringLiteral("anthropic"); }
  QString providerName() const override { return QStringLiteral("Anthropic"); }
  QString providerIcon() const override { return QStringLiteral("\U0001F7E0"); }
  QString apiKeyUrl() const override { return QStringLiteral("https://console.anthropic.com/settings/keys"); }
  QList<CloudModel> getKnownModels() const override;

  QCoro::AsyncGenerator<CloudStreamChunk> completeStream(QString apiKey, QList<CloudMessage> messages,
                                                         CloudCompletionOptions options) override;
  QCoro::Task<CloudToolTurn> completeWithTools(QString apiKey, QList<CloudMessage> messages,
                                               CloudCompletionOptions options) override;
  QCoro::Task<ApiKeyValidationResult> validateApiKey(QString apiKey) override;

  // The body builders are static and send nothing, so their JSON can be checked without a network.
  static CloudJson formatMessage(const CloudMessage& message);
  // The last system message's text; none without one.
  static std::optional<QString> systemText(const QList<CloudMessage>& messages);
  static CloudJson streamBody(const QList<CloudMessage>& messages, const CloudCompletionOptions& options);
  static CloudJson toolBody(const QList<CloudMessage>& messages, const CloudCompletionOptions& options);

 private:
  QString messagesUrl() const;
};

}  // namespace corvelle::app
