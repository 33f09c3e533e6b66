#pragma once

#include <QCoroTask>
#include <QSet>
#include <QString>
#include <QWidget>

namespace corvelle::app {

struct CoachmarkData;

// When a tip is offered, and showing it in the snack-bar host of the widget that asked. A tip
// is offered at most once a run (also after a reset) and never while a walkthrough runs.
// UI thread only.
class CoachmarkTriggers {
 public:
  static CoachmarkTriggers& instance();
  // Tests: a new run, nothing offered yet.
  static void resetForTesting();

  static constexpr const char* kPresetsTip = "cm_presets";

  // The sidebar's settings entry calls it, without waiting, before it opens the settings.
  QCoro::Task<> onSettingsVisit(QWidget* context);

  bool offeredThisRun(const QString& id) const { return _offered.contains(id); }

 private:
  CoachmarkTriggers() = default;
  QCoro::Task<> tryShowCoachmark(QWidget* context, QString id);

  QSet<QString> _offered;
};

// Shows the tip as a snack bar that stays until "Got it" or a dismissal; false when no host
// was found.
bool showCoachmarkSnackBar(QWidget* context, const CoachmarkData& tip);

}  // namespace corvelle::app
