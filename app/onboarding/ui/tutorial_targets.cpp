#include "onboarding/ui/tutorial_targets.h"

#include <QHash>

namespace corvelle::app {

namespace {
QHash<QString, QPointer<QWidget>>& tutorialTargets() {
  static QHash<QString, QPointer<QWidget>> targets;
  return targets;
}
}  // namespace

void TutorialTargetKeys::registerTarget(const QString& name, QWidget* widget) {
  tutorialTargets().insert(name, widget);
}

void TutorialTargetKeys::unregisterTarget(const QString& name, QWidget* widget) {
  auto& targets = tutorialTargets();
  // Only the widget entered: a newer main screen may have entered its own meanwhile.
  auto it = targets.find(name);
  if (it != targets.end() && (it.value().isNull() || it.value().data() == widget)) targets.erase(it);
}

QWidget* TutorialTargetKeys::target(const QString& name) { return tutorialTargets().value(name).data(); }

}  // namespace corvelle::app
