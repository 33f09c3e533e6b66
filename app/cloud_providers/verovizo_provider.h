#pragma once

#include "cloud_providers/cloud_provider.h"

namespace corvelle::app {

// A self-hosted gateway with an OpenAI-style endpoint. Its agents stand in for models: the
// chosen one travels in a header and the body's model is always "verovizo". The key is an
// optional gateway token.
class VeroVizoProvider : public CloudProvider {
 public:
  static constexpr const char* kBaseUrlKey = "cloud.verovizo_base_url";
  static constexpr const char* kAgentIdsKey = "cloud.verovizo_agent_ids";

  QString providerId() const override { return QStringLiteral("verovizo"); }
  QString providerName() const override { return QStringLiteral("VeroVizo"); }
  QString providerIcon() const override { return QStringLiteral("\U0001F43E"); }
  QString apiKeyUrl() const override { return QStringLiteral("https://docs.verovizo.dev"); }
  bool isKeyOptional() const override { return true; }
  bool usesServerAddress() const override { return true; }
  // The agent models, empty until loadAgents or setAgentIds built them.
  QList<CloudModel> getKnownModels() const override { return _agentModels.value_or(QList<CloudModel>{}); }
  QString getErrorMessage(CloudProviderErrorType type) const override;

  QCoro::AsyncGenerator<CloudStreamChunk> completeStream(QString apiKey, QList<CloudMessage> messages,
                                                         CloudCompletionOptions options) override;
  QCoro::Task<CloudToolTurn> completeWithTools(QString apiKey, QList<CloudMessage> messages,
                                               CloudCompletionOptions options) override;
  QCoro::Task<ApiKeyValidationResult> validateApiKey(QString apiKey) override;
  // The same check against the given address, which is not stored (a dialog checks what
  // was typed before it is saved).
  QCoro::Task<ApiKeyValidationResult> validateApiKeyAt(QString baseUrl, QString apiKey);

  std::optional<QString> getBaseUrl() const;
  // Trimmed, one trailing "/" dropped; not checked.
  void setBaseUrl(const QString& text);
  static QString normalizedBaseUrl(const QString& text);
  static bool isValidBaseUrl(const QString& text);

  QStringList getAgentIds() const;
  void setAgentIds(const QStringList& ids);
  void addAgentId(const QString& id);
  void removeAgentId(const QString& id);
  QList<CloudModel> loadAgents();
  void clearModelCache() { _agentModels.reset(); }

  static CloudJson streamBody(const QList<CloudMessage>& messages, const CloudCompletionOptions& options);

 private:
  void buildModelsFromAgentIds(const QStringList& ids);
  std::optional<QList<CloudModel>> _agentModels;
};

}  // namespace corvelle::app
