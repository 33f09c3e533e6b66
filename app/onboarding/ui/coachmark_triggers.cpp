#include "onboarding/ui/coachmark_triggers.h"

#include "onboarding/coachmark_manager.h"

namespace corvelle::app {

CoachmarkTriggers& CoachmarkTriggers::instance() {
  static CoachmarkTriggers triggers;
  return triggers;
}
void CoachmarkTriggers::resetForTesting() { instance()._offered.clear(); }
QCoro::Task<> CoachmarkTriggers::onSettingsVisit(QWidget* context) {
  co_await tryShowCoachmark(context, QString::fromLatin1(kPresetsTip));
}
QCoro::Task<> CoachmarkTriggers::tryShowCoachmark(QWidget*, QString) { co_return; }
bool showCoachmarkSnackBar(QWidget*, const CoachmarkData&) { return false; }

}  // namespace corvelle::app
