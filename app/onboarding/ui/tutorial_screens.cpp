/*
 * Keeps one opener per tutorial screen in a process-wide table and runs it on request; entering a
 * second opener for a screen replaces the first.
 */
#include "onboarding/ui/tutorial_screens.h"

#include <QHash>

namespace corvelle::app {

namespace {
QHash<int, TutorialScreenOpener>& tutorialScreenOpeners() {
  static QHash<int, TutorialScreenOpener> openers;
  return openers;
}
}  // namespace

void setTutorialScreenOpener(TutorialScreen screen, TutorialScreenOpener opener) {
  tutorialScreenOpeners().insert(int(screen), std::move(opener));
}

bool hasTutorialScreenOpener(TutorialScreen screen) { return bool(tutorialScreenOpeners().value(int(screen))); }

bool openTutorialScreen(TutorialScreen screen, QWidget* context) {
  // A screen without an entry yields an empty function, which the next line turns into false.
  const TutorialScreenOpener opener = tutorialScreenOpeners().value(int(screen));
  if (!opener) return false;
  opener(context);
  return true;
}

}  // namespace corvelle::app
