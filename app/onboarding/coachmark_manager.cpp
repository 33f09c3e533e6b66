#include "onboarding/coachmark_manager.h"

#include "onboarding/tutorial_manager.h"

namespace corvelle::app {

CoachmarkManager& CoachmarkManager::instance() {
  static CoachmarkManager manager;
  return manager;
}
QList<CoachmarkData> CoachmarkManager::definitions() const { return {}; }
bool CoachmarkManager::shouldShow(const QString& id) const {
  return TutorialManager::instance().shouldShowCoachmark(id);
}
std::optional<CoachmarkData> CoachmarkManager::getCoachmarkData(const QString&) const { return std::nullopt; }
void CoachmarkManager::markAsShown(const QString& id) { TutorialManager::instance().markCoachmarkAsShown(id); }

TutorialAnalytics& TutorialAnalytics::instance() {
  static TutorialAnalytics analytics;
  return analytics;
}
void TutorialAnalytics::logCoachmarkShown(const QString&) {}
void TutorialAnalytics::logCoachmarkDismissed(const QString&) {}

}  // namespace corvelle::app
