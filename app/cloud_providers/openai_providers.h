/*
 * Declares a chat provider for the OpenAI-style wire in which the base class does the requests and
 * the subclasses supply constants. The base joins a subclass's address parts and field name into
 * each call, so another service of this kind needs its identity strings, a model table and the
 * four protected overrides. None of the classes holds data, so one object can serve requests with
 * different keys.
 */
#pragma once

#include "cloud_providers/cloud_provider.h"

namespace corvelle::app {

// A constant model row with display prices "$<in> / 1M tokens" and "$<out> / 1M tokens".
CloudModel cloudModelRow(const char* id, const char* name, const char* description, bool vision, bool audio, bool tools,
                         std::optional<qint64> context, const char* inputPrice, const char* outputPrice);

// OpenAI and Groq: the OpenAI-style wire at their own addresses.
class OpenAIStyleProvider : public CloudProvider {
 public:
  QCoro::AsyncGenerator<CloudStreamChunk> completeStream(QString apiKey, QList<CloudMessage> messages,
                                                         CloudCompletionOptions options) override;
  QCoro::Task<CloudToolTurn> completeWithTools(QString apiKey, QList<CloudMessage> messages,
                                               CloudCompletionOptions options) override;
  QCoro::Task<ApiKeyValidationResult> validateApiKey(QString apiKey) override;

  // The request body of a streamed chat, in wire order.
  CloudJson streamBody(const QList<CloudMessage>& messages, const CloudCompletionOptions& options) const;
  // Full address for both the streamed chat and the tool turn; the key check builds its own from
  // modelsPath().
  QString chatUrl() const;

 protected:
  // Scheme and host without a closing slash, since both paths begin with one.
  virtual QString defaultBaseUrl() const = 0;
  virtual QString chatPath() const = 0;
  virtual QString modelsPath() const = 0;
  // JSON member under which streamBody sends options.maxTokens.
  virtual const char* lengthField() const = 0;
};

class OpenAIProvider : public OpenAIStyleProvider {
 public:
  // Also passed to cloudBaseUrl when an address is built, so it is more than a label: changing it
  // changes what the base address is looked up by.
  QString providerId() const override { return QStringLiteral("openai"); }
  QString providerName() const override { return QStringLiteral("OpenAI"); }
  QString providerIcon() const override { return QStringLiteral("\U0001F7E2"); }
  QString apiKeyUrl() const override { return QStringLiteral("https://platform.openai.com/api-keys"); }
  QList<CloudModel> getKnownModels() const override;

 protected:
  QString defaultBaseUrl() const override { return QStringLiteral("https://api.openai.com"); }
  QString chatPath() const override { return QStringLiteral("/v1/chat/completions"); }
  QString modelsPath() const override { return QStringLiteral("/v1/models"); }
  const char* lengthField() const override { return "max_completion_tokens"; }
};

class GroqProvider : public OpenAIStyleProvider {
 public:
  QString providerId() const override { return QStringLiteral("groq"); }
  QString providerName() const override { return QStringLiteral("Groq"); }
  QString providerIcon() const override { return QStringLiteral("\u26A1"); }
  QString apiKeyUrl() const override { return QStringLiteral("https://console.groq.com/keys"); }
  QList<CloudModel> getKnownModels() const override;

 protected:
  QString defaultBaseUrl() const override { return QStringLiteral("https://api.groq.com"); }
  // Groq keeps its OpenAI-compatible interface below "/openai", so the prefix belongs in this path
  // and in modelsPath() alike.
  QString chatPath() const override { return QStringLiteral("/openai/v1/chat/completions"); }
  QString modelsPath() const override { return QStringLiteral("/openai/v1/models"); }
  const char* lengthField() const override { return "max_tokens"; }
};

}  // namespace corvelle::app
