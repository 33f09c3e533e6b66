#pragma once

#include "cloud_providers/cloud_provider.h"

namespace corvelle::app {

// Many vendors' models behind one OpenAI-style API, plus image generation for image models
// and a live model list.
class OpenRouterProvider : public CloudProvider {
 public:
  QString providerId() const override { return QStringLiteral("openrouter"); }
  QString providerName() const override { return QStringLiteral("OpenRouter"); }
  QString providerIcon() const override { return QStringLiteral("\U0001F310"); }
  QString apiKeyUrl() const override { return QStringLiteral("https://openrouter.ai/keys"); }
  QStringList supportedAdvancedSettings() const override;
  // The live list when one was fetched, else the fallback table.
  QList<CloudModel> getKnownModels() const override;
  static QList<CloudModel> fallbackModels();

  QCoro::AsyncGenerator<CloudStreamChunk> completeStream(QString apiKey, QList<CloudMessage> messages,
                                                         CloudCompletionOptions options) override;
  QCoro::Task<CloudToolTurn> completeWithTools(QString apiKey, QList<CloudMessage> messages,
                                               CloudCompletionOptions options) override;
  QCoro::Task<ApiKeyValidationResult> validateApiKey(QString apiKey) override;
  // Never fails: every failure gives the fallback table and keeps the live list.
  QCoro::Task<QList<CloudModel>> fetchModelsFromApi(QString apiKey);

  static bool isImageModel(const QString& modelId);
  static CloudJson streamBody(const QList<CloudMessage>& messages, const CloudCompletionOptions& options);
  static CloudJson imageBody(const QList<CloudMessage>& messages, const CloudCompletionOptions& options);
  // "$" + price per token × 1,000,000 with two decimals + " / 1M tokens"; none when unreadable.
  static std::optional<QString> priceText(const CloudJson& value);

 private:
  QCoro::AsyncGenerator<CloudStreamChunk> completeImageGeneration(QString apiKey, QList<CloudMessage> messages,
                                                                  CloudCompletionOptions options);
  QString baseUrl() const;

  std::optional<QList<CloudModel>> _liveModels;
};

}  // namespace corvelle::app
