#pragma once

#include "cloud_providers/cloud_provider.h"

#include <memory>
#include <vector>

namespace corvelle::app {

// The credential name of each provider's key.
namespace cloud_api_key_storage {
// Throws CloudArgumentError "Unknown provider: <id>" for any other id, "managed" included.
QString getKeyForProvider(const QString& providerId);
}  // namespace cloud_api_key_storage

// A snapshot of one provider's settings for the configuration screen.
struct CloudProviderConfig {
  QString providerId;
  bool isEnabled = false;
  bool hasApiKey = false;
  std::optional<QString> selectedModel;
  CloudJson toJson() const;
};

// The one registry of cloud providers: which is active, and each one's key, chosen model
// and readiness. Keys live only in the credential store. UI thread only.
class CloudProviderManager {
 public:
  static CloudProviderManager& instance();

  // Reads the stored active provider once; later calls do nothing.
  void initialize();
  bool isInitialized() const { return _initialized; }

  CloudProvider* activeProvider() const;
  std::optional<QString> activeProviderId() const { return _activeId; }
  QList<CloudProvider*> providers() const;
  // Every provider but "managed".
  QList<CloudProvider*> byokProviders() const;
  CloudProvider* getProvider(const QString& id) const;
  template <typename T>
  T* provider(const QString& id) const {
    return dynamic_cast<T*>(getProvider(id));
  }

  // Throws CloudArgumentError for an id that is not registered; none removes the choice.
  void setActiveProvider(const std::optional<QString>& id);
  bool isCloudReady() const;
  bool hasApiKey(const QString& id) const;
  std::optional<QString> getApiKey(const QString& id) const;
  // Throws SecureStorageError when the store cannot write. `checked` false keeps a key whose
  // test failed or could not run (offline): it is used as any key, but listed as not checked
  // until a test of it passes.
  void setApiKey(const QString& id, const QString& key, bool checked = true);
  void deleteApiKey(const QString& id);
  bool isApiKeyChecked(const QString& id) const;
  // A passing test of the stored key marks it checked.
  QCoro::Task<ApiKeyValidationResult> validateApiKey(QString id, QString key);
  std::optional<QString> getSelectedModel(const QString& id) const;
  void setSelectedModel(const QString& id, const QString& modelId);
  bool isProviderEnabled(const QString& id) const;
  CloudProviderConfig getProviderConfig(const QString& id) const;

  // Tests only: forget the active provider and the initialised flag.
  void resetForTesting();

 private:
  CloudProviderManager();
  std::vector<std::unique_ptr<CloudProvider>> _providers;
  std::optional<QString> _activeId;
  bool _initialized = false;
};

}  // namespace corvelle::app
