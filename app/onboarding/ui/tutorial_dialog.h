#pragma once

#include "onboarding/tutorial_manager.h"

#include <QColor>
#include <QCoroTask>
#include <QWidget>

#include <functional>
#include <optional>

class QDialog;

namespace corvelle::app {

// How a proficiency level is shown: its name, its line, its colour and its icon.
struct ProficiencyLook {
  QString name;
  QString line;
  QColor colour;
  QString icon;
};
ProficiencyLook proficiencyLook(UserProficiencyLevel level);

// Starts a listed walkthrough so that it shows on the main screen: every page and dialog
// over it closes, and each step change redraws the main screen.
void startListedWalkthrough(const WalkthroughConfig& walkthrough);

// The question before every tutorial and tip is shown again; true when the person confirmed.
QCoro::Task<bool> askToResetTutorials(QWidget* context);

// What the /tutorial dialog was closed with.
struct TutorialAction {
  enum class Type { StartWalkthrough, ResetTutorials };
  Type type = Type::StartWalkthrough;
  std::optional<WalkthroughConfig> walkthrough;
};

// The /tutorial dialog: the person's level and counts, the walkthroughs, a reset and Close.
class TutorialDialog : public QWidget {
  Q_OBJECT
 public:
  TutorialDialog(QList<WalkthroughConfig> walkthroughs, std::function<void(std::optional<TutorialAction>)> done,
                 QWidget* parent = nullptr);

 private:
  QList<WalkthroughConfig> _walkthroughs;
  std::function<void(std::optional<TutorialAction>)> _done;
};

// Shows the dialog over `context`; none when it was closed without a choice.
QCoro::Task<std::optional<TutorialAction>> showTutorialDialog(QWidget* context);

// The /tutorial command: the dialog, then what was chosen. Gives the line to report, or none.
QCoro::Task<std::optional<QString>> runTutorialCommand(QWidget* context);

}  // namespace corvelle::app
