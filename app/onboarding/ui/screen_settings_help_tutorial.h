#pragma once

#include <QCoroTask>
#include <QIcon>
#include <QWidget>

#include <memory>

namespace corvelle::app {

class SettingsPageFrame;
struct WalkthroughConfig;

// The "Help & Tutorial" settings page: the person's level and counts, this version's notes,
// the walkthroughs (each with Start, and a menu on right-click or the menu key), the quick
// guides and a reset of every tutorial and tip after a question. Everything is read again on
// each rebuild.
class ScreenSettingsHelpTutorial : public QWidget {
  Q_OBJECT
 public:
  explicit ScreenSettingsHelpTutorial(QWidget* parent = nullptr);
  ~ScreenSettingsHelpTutorial() override;

  void rebuild();
  // The reset row's action: the question, then the reset; ends when both are done.
  QCoro::Task<> askAndReset();
  void startWalkthrough(const WalkthroughConfig& walkthrough);

 protected:
  void changeEvent(QEvent* event) override;

 private:
  QWidget* progressCard(QWidget* parent);
  QWidget* whatsNewSection(QWidget* parent);
  QWidget* tutorialRow(const WalkthroughConfig& walkthrough, QWidget* parent);
  std::unique_ptr<SettingsPageFrame> _frame;
  QWidget* _body;
  QWidget* _content = nullptr;
};

// A dialog with an icon and a title, the text in a scrolling area and one "Close" button.
QCoro::Task<> showGuideDialog(QWidget* context, const QString& title, const QIcon& icon, const QString& text);

}  // namespace corvelle::app
