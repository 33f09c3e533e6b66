#include "onboarding/whats_new_manager.h"

namespace corvelle::app {

WhatsNewManager& WhatsNewManager::instance() {
  static WhatsNewManager manager;
  return manager;
}
void WhatsNewManager::resetForTesting() {}
void WhatsNewManager::setAssetPathForTesting(const QString&) {}
void WhatsNewManager::setCurrentVersionForTesting(const std::optional<QString>&) {}
void WhatsNewManager::initialize(platform::Preferences* prefs) { _prefs = prefs; }
WhatsNewManager::NotesByVersion WhatsNewManager::loadFeaturesByVersion(const FlagResolver&) { return {}; }
int WhatsNewManager::compareVersions(const QString&, const QString&) { return 0; }
bool WhatsNewManager::defaultFlagResolver(const QString&) { return false; }
bool WhatsNewManager::hasNewFeatures() const { return false; }
std::optional<QString> WhatsNewManager::lastSeenVersion() const { return std::nullopt; }
void WhatsNewManager::markAsSeen() {}
QList<NewFeature> WhatsNewManager::getNewFeatures() const { return {}; }
QList<NewFeature> WhatsNewManager::getFeaturesForCurrentVersion() const { return {}; }
QList<NewFeature> WhatsNewManager::shown(const QList<NewFeature>& notes) { return notes; }

}  // namespace corvelle::app
