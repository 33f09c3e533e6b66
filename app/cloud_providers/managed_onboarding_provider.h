#pragma once

#include "cloud_providers/cloud_provider.h"

#include <functional>
#include <memory>

namespace corvelle::app {

// The hosted-onboarding configuration the managed provider reads on every request. The
// onboarding service supplies it through setSource; until then the defaults hold. It holds
// no key: requests go to the maker's proxy (`proxyUrl`), which adds the hosted service's
// credentials on its side, so no install ever carries them.
struct HostedOnboardingConfig {
  QString backend = QStringLiteral("firebase_ai");
  QString provider = QStringLiteral("google");
  QString modelId = QStringLiteral("gemini-2.5-flash-lite");
  bool appCheck = true;
  QString proxyUrl;  // empty: no proxy, the hosted chat cannot be reached
  // The daily or lifetime cap is used up (or the onboarding is over): no request goes out.
  bool capReached = false;

  static HostedOnboardingConfig current();
  static void setSource(std::function<HostedOnboardingConfig()> source);
};

// The free onboarding assistant: no network work of its own, it streams through a delegate
// chosen from the configuration on every request. The key it is handed is never passed on.
class ManagedOnboardingProvider : public CloudProvider {
 public:
  QString providerId() const override { return QStringLiteral("managed"); }
  QString providerName() const override { return QStringLiteral("Corvelle (free)"); }
  QString providerIcon() const override { return QStringLiteral("\u2728"); }
  QString apiKeyUrl() const override { return QString(); }
  bool isKeyOptional() const override { return true; }
  QList<CloudModel> getKnownModels() const override;

  QCoro::AsyncGenerator<CloudStreamChunk> completeStream(QString apiKey, QList<CloudMessage> messages,
                                                         CloudCompletionOptions options) override;
  QCoro::Task<ApiKeyValidationResult> validateApiKey(QString apiKey) override;
  // A used-up free chat has no billing to check: it names what the person can set up instead.
  QString getErrorMessage(CloudProviderErrorType type) const override;

  // A new delegate for the current configuration.
  static std::unique_ptr<CloudProvider> delegate();

 private:
  static QCoro::AsyncGenerator<CloudStreamChunk> streamThrough(std::shared_ptr<CloudProvider> provider, QString apiKey,
                                                               QList<CloudMessage> messages,
                                                               CloudCompletionOptions options);
};

// The maker's proxy of the hosted chat: the OpenAI-style chat wire at
// <proxy>/v1/chat/completions, with the routing choice (`provider`) in a header and no
// credentials of any kind.
class HostedProxyProvider : public CloudProvider {
 public:
  HostedProxyProvider(QString proxyUrl, QString routedProvider);
  QString providerId() const override { return QStringLiteral("managed"); }
  QString providerName() const override { return QStringLiteral("Corvelle (free)"); }
  QString providerIcon() const override { return QString(); }
  QString apiKeyUrl() const override { return QString(); }
  bool isKeyOptional() const override { return true; }
  QList<CloudModel> getKnownModels() const override { return {}; }

  QCoro::AsyncGenerator<CloudStreamChunk> completeStream(QString apiKey, QList<CloudMessage> messages,
                                                         CloudCompletionOptions options) override;
  QCoro::Task<ApiKeyValidationResult> validateApiKey(QString apiKey) override;

  QString chatUrl() const;

 private:
  QString _proxyUrl;
  QString _routedProvider;
};

// The onboarding chat mapped for the hosted endpoint: system text and user/model turns.
struct OnboardingTurn {
  QString role;  // "user" or "model"
  QString text;
};
struct OnboardingChat {
  std::optional<QString> systemText;
  QList<OnboardingTurn> turns;
};
namespace onboarding_chat_mapper {
OnboardingChat map(const QList<CloudMessage>& messages);
}

// The hosted endpoint's delegate. This build has no hosted AI client, so creating one fails
// at once with a plain "not available" error that reaches the caller unchanged.
class FirebaseAiProvider : public CloudProvider {
 public:
  QString providerId() const override { return QStringLiteral("firebase_ai"); }
  QString providerName() const override { return QStringLiteral("Firebase AI"); }
  QString providerIcon() const override { return QString(); }
  QString apiKeyUrl() const override { return QString(); }
  QList<CloudModel> getKnownModels() const override;

  QCoro::AsyncGenerator<CloudStreamChunk> completeStream(QString apiKey, QList<CloudMessage> messages,
                                                         CloudCompletionOptions options) override;
  QCoro::Task<ApiKeyValidationResult> validateApiKey(QString apiKey) override;

  static CloudProviderErrorType classifyStreamError(const QString& failureText);
};

// Thrown when a hosted service this build cannot reach is asked for.
class HostedServiceUnavailable : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace corvelle::app
