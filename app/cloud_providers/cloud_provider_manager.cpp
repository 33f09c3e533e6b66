/*
 * Owns one object per cloud provider for the life of the process and answers which one is active,
 * whether it can be used and what is stored for it. Keys go through SecureStorageManager; the
 * active id, model, enabled flag, server address and unchecked flag go through Preferences. Of
 * these only the active id is cached in memory, so initialize() must run before activeProvider()
 * or isCloudReady() can see a choice saved by an earlier run. The id "managed" is handled apart in
 * the key methods, because it has no credential name.
 */
#include "cloud_providers/cloud_provider_manager.h"

#include "app_services/secure_storage_manager.h"
#include "cloud_providers/anthropic_provider.h"
#include "cloud_providers/google_provider.h"
#include "cloud_providers/managed_onboarding_provider.h"
#include "cloud_providers/openai_providers.h"
#include "cloud_providers/openrouter_provider.h"
#include "cloud_providers/verovizo_provider.h"
#include "platform/preferences.h"

namespace corvelle::app {

using platform::Preferences;

namespace cloud_api_key_storage {
// Builds the credential name from a fixed list, so "openai" gives "cloud.openai_api_key". This
// list is separate from the providers registered in the constructor: a new provider with a key
// must be added to both, or reading its key throws here.
QString getKeyForProvider(const QString& providerId) {
  static const QStringList known = {QStringLiteral("anthropic"),  QStringLiteral("openai"),   QStringLiteral("google"),
                                    QStringLiteral("openrouter"), QStringLiteral("verovizo"), QStringLiteral("groq")};
  if (!known.contains(providerId)) throw CloudArgumentError(QStringLiteral("Unknown provider: ") + providerId);
  return QStringLiteral("cloud.") + providerId + QStringLiteral("_api_key");
}
}  // namespace cloud_api_key_storage

CloudJson CloudProviderConfig::toJson() const {
  CloudJson json = CloudJson::object();
  json["providerId"] = providerId.toStdString();
  json["isEnabled"] = isEnabled;
  json["hasApiKey"] = hasApiKey;
  // An unset model is written as null rather than left out, so the object has the same four keys
  // each time.
  json["selectedModel"] = selectedModel ? CloudJson(selectedModel->toStdString()) : CloudJson(nullptr);
  return json;
}

// Built on the first call and kept until the program exits, so the raw provider pointers handed
// out by the lookups stay valid meanwhile.
CloudProviderManager& CloudProviderManager::instance() {
  static CloudProviderManager manager;
  return manager;
}

// The order here is the order that providers() and byokProviders() return. getProvider() stops at
// the first match, so each id has to be distinct.
CloudProviderManager::CloudProviderManager() {
  _providers.push_back(std::make_unique<AnthropicProvider>());
  _providers.push_back(std::make_unique<OpenAIProvider>());
  _providers.push_back(std::make_unique<GoogleProvider>());
  _providers.push_back(std::make_unique<OpenRouterProvider>());
  _providers.push_back(std::make_unique<VeroVizoProvider>());
  _providers.push_back(std::make_unique<GroqProvider>());
  _providers.push_back(std::make_unique<ManagedOnboardingProvider>());
}

void CloudProviderManager::initialize() {
  if (_initialized) return;
  // The stored id is taken without a lookup. If it matches no registered provider,
  // activeProviderId() still reports it while activeProvider() returns null.
  _activeId = Preferences::instance().getString(QStringLiteral("cloud_active_provider"));
  _initialized = true;
}

CloudProvider* CloudProviderManager::activeProvider() const { return _activeId ? getProvider(*_activeId) : nullptr; }

QList<CloudProvider*> CloudProviderManager::providers() const {
  QList<CloudProvider*> list;
  for (const auto& provider : _providers) list.append(provider.get());
  return list;
}

QList<CloudProvider*> CloudProviderManager::byokProviders() const {
  QList<CloudProvider*> list;
  for (const auto& provider : _providers)
    if (provider->providerId() != QLatin1String("managed")) list.append(provider.get());
  return list;
}

// Returns null for an unknown id, so callers must test the result. The registry keeps ownership of
// the pointer.
CloudProvider* CloudProviderManager::getProvider(const QString& id) const {
  for (const auto& provider : _providers)
    if (provider->providerId() == id) return provider.get();
  return nullptr;
}

void CloudProviderManager::setActiveProvider(const std::optional<QString>& id) {
  // Checked before anything is written, so a refused id leaves both the cached and the stored
  // choice as they were.
  if (id && !getProvider(*id)) throw CloudArgumentError(QStringLiteral("Unknown provider: ") + *id);
  _activeId = id;
  if (id)
    Preferences::instance().setString(QStringLiteral("cloud_active_provider"), *id);
  else
    Preferences::instance().remove(QStringLiteral("cloud_active_provider"));
}

bool CloudProviderManager::isCloudReady() const { return _activeId && hasApiKey(*_activeId); }

// Answers whether the provider can be used, which is wider than having a key. A key-optional
// provider with no server address is ready at once, one with a server address needs a non-empty
// "cloud.<id>_base_url" preference, and the others need a non-empty stored key.
bool CloudProviderManager::hasApiKey(const QString& id) const {
  if (const auto* provider = getProvider(id); provider && provider->isKeyOptional()) {
    if (!provider->usesServerAddress()) return true;
    const auto address = Preferences::instance().getString(QStringLiteral("cloud.") + id + QStringLiteral("_base_url"));
    return address && !address->isEmpty();
  }
  const auto key = getApiKey(id);
  return key && !key->isEmpty();
}

std::optional<QString> CloudProviderManager::getApiKey(const QString& id) const {
  // The hosted onboarding chat has no key on this side: its proxy holds the credentials.
  if (id == QLatin1String("managed")) return std::nullopt;
  // The early return above is required: getKeyForProvider() throws for "managed", as it does for
  // any id outside its list.
  return SecureStorageManager::get(cloud_api_key_storage::getKeyForProvider(id));
}

namespace {

// Only a flag: the key itself stays in the credential store.
QString uncheckedKey(const QString& id) { return QStringLiteral("cloud_") + id + QStringLiteral("_key_unchecked"); }

}  // namespace

void CloudProviderManager::setApiKey(const QString& id, const QString& key, bool checked) {
  if (id == QLatin1String("managed")) return;
  // The key is written first. If the store throws, the unchecked flag is untouched and still
  // describes the old key.
  SecureStorageManager::set(cloud_api_key_storage::getKeyForProvider(id), key);
  if (checked)
    Preferences::instance().remove(uncheckedKey(id));
  else
    Preferences::instance().setBool(uncheckedKey(id), true);
}

void CloudProviderManager::deleteApiKey(const QString& id) {
  if (id == QLatin1String("managed")) return;
  SecureStorageManager::remove(cloud_api_key_storage::getKeyForProvider(id));
  // The flag goes with the key, or a provider without a key would still be reported as not
  // checked.
  Preferences::instance().remove(uncheckedKey(id));
}

// The preference records the negative, so a missing flag means checked. That also holds for an id
// that never had a key.
bool CloudProviderManager::isApiKeyChecked(const QString& id) const {
  return !Preferences::instance().getBool(uncheckedKey(id), false);
}

// Both arguments are taken by value because the coroutine still uses them after it has been
// suspended.
QCoro::Task<ApiKeyValidationResult> CloudProviderManager::validateApiKey(QString id, QString key) {
  auto* provider = getProvider(id);
  if (!provider)
    co_return ApiKeyValidationResult::invalid(QStringLiteral("Unknown provider"), QStringLiteral("unknown_provider"));
  // The key is moved into the provider's call below, so a copy is kept for the comparison
  // afterwards.
  const QString tested = key;
  auto check = provider->validateApiKey(std::move(key));
  ApiKeyValidationResult result = co_await std::move(check);
  // The stored key is read after the wait because it may have changed during the test. If "A"
  // passes while an unchecked "B" has been saved in its place, the flag stays set for "B".
  if (result.isValid && !isApiKeyChecked(id) && getApiKey(id) == tested)
    Preferences::instance().remove(uncheckedKey(id));
  co_return result;
}

std::optional<QString> CloudProviderManager::getSelectedModel(const QString& id) const {
  // The hosted model comes from its configuration, so a model saved for "managed" through
  // setSelectedModel() is not read.
  if (id == QLatin1String("managed")) return HostedOnboardingConfig::current().modelId;
  return Preferences::instance().getString(QStringLiteral("cloud_") + id + QStringLiteral("_model"));
}

void CloudProviderManager::setSelectedModel(const QString& id, const QString& modelId) {
  Preferences::instance().setString(QStringLiteral("cloud_") + id + QStringLiteral("_model"), modelId);
}

bool CloudProviderManager::isProviderEnabled(const QString& id) const {
  return Preferences::instance().getBool(QStringLiteral("cloud_") + id + QStringLiteral("_enabled"), false);
}

CloudProviderConfig CloudProviderManager::getProviderConfig(const QString& id) const {
  // Here hasApiKey carries the readiness meaning of hasApiKey(), so it can be true for a
  // key-optional provider with no key stored.
  return CloudProviderConfig{id, isProviderEnabled(id), hasApiKey(id), getSelectedModel(id)};
}

// Stored preferences and keys are left alone, so the next initialize() reads the saved choice
// again. The model cache is cleared by hand because the provider objects outlive the reset.
void CloudProviderManager::resetForTesting() {
  _activeId.reset();
  _initialized = false;
  if (auto* gateway = provider<VeroVizoProvider>(QStringLiteral("verovizo"))) gateway->clearModelCache();
}

}  // namespace corvelle::app
