#include "onboarding/ui/coachmark_triggers.h"

#include "l10n/localization.h"
#include "onboarding/coachmark_manager.h"
#include "onboarding/tutorial_manager.h"
#include "onboarding/ui/tutorial_icons.h"
#include "widgets/desktop_surfaces.h"

#include <QPointer>

namespace corvelle::app {

CoachmarkTriggers& CoachmarkTriggers::instance() {
  static CoachmarkTriggers triggers;
  return triggers;
}

void CoachmarkTriggers::resetForTesting() { instance()._offered.clear(); }

QCoro::Task<> CoachmarkTriggers::onSettingsVisit(QWidget* context) {
  co_await tryShowCoachmark(context, QString::fromLatin1(kPresetsTip));
}

QCoro::Task<> CoachmarkTriggers::tryShowCoachmark(QWidget* context, QString id) {
  QPointer<QWidget> guard(context);
  if (_offered.contains(id)) co_return;
  // A tip over a running walkthrough would cover its card; the tip stays due.
  if (!CoachmarkManager::instance().shouldShow(id) || TutorialManager::instance().isActive()) co_return;
  _offered.insert(id);
  const std::optional<CoachmarkData> tip = CoachmarkManager::instance().getCoachmarkData(id);
  if (!tip) co_return;
  TutorialAnalytics::instance().logCoachmarkShown(id);
  // The sidebar may be gone by now: then the tip counts as offered for this run only.
  if (!guard) co_return;
  showCoachmarkSnackBar(guard, *tip);
}

bool showCoachmarkSnackBar(QWidget* context, const CoachmarkData& tip) {
  SnackBar bar;
  bar.title = tip.title;
  bar.text = tip.text;
  bar.icon = tutorialIcon(tip.icon, 20);
  bar.actionLabel = AppLocalizations::current().onboardingTutorialsTipGotIt();
  // Stays until "Got it".
  bar.durationMs = 0;
  const QString id = tip.id;
  bar.action = [id]() {
    CoachmarkManager::instance().markAsShown(id);
    TutorialAnalytics::instance().logCoachmarkDismissed(id);
  };
  const bool shown = showSnackBarWhereSeen(context, bar);
  // Shown counts as seen, whether or not "Got it" is pressed.
  if (shown) CoachmarkManager::instance().markAsShown(id);
  return shown;
}

}  // namespace corvelle::app
