#pragma once

#include <QList>
#include <QObject>
#include <QString>

#include <functional>
#include <optional>

namespace corvelle::platform {
class Preferences;
}

namespace corvelle::app {

// Where a step's tooltip stands relative to its target.
enum class WalkthroughPosition { Above, Below, Left, Right, Center };

// The pages a step's button can open; Main closes every page over the main chat screen.
enum class TutorialScreen {
  Main,
  LocalModels,
  LocalLlmSettings,
  DeviceHardware,
  BehaviorSettings,
  Tools,
  VoiceSettings,
  KnowledgeBases,
  Templates,
  Characters,
  ImageStudio,
  VoiceNotes,
  Wiki,
};
// The label of a button that opens `screen` when its step names none, in the current language.
QString tutorialScreenDefaultLabel(TutorialScreen screen);

// How experienced the person is, from the stored chats. The number shown is the position + 1.
enum class UserProficiencyLevel { Beginner, Learning, Comfortable, Advanced, Expert };
int proficiencyLevelNumber(UserProficiencyLevel level);
// The first rule that holds: 500 messages and 20 chats, 100 and 10, 25 and 3, 5 and 1.
UserProficiencyLevel proficiencyFor(qint64 messages, qint64 chats);

// One step of a walkthrough. Icons are names that the screens map to icons.
struct WalkthroughStep {
  QString id;
  QString title;
  QString body;
  // A name of the target registry (TutorialTargetKeys); none dims the whole window.
  std::optional<QString> targetKey;
  WalkthroughPosition position = WalkthroughPosition::Center;
  std::optional<QString> hint;
  QString icon;
  // The page the step's button opens; none: the step has no button.
  std::optional<TutorialScreen> screen;
  // None: the screen's default label.
  std::optional<QString> buttonLabel;

  // The button's text, or none when the step has no button.
  std::optional<QString> effectiveButtonLabel() const;
};

struct WalkthroughConfig {
  QString id;
  QString title;
  QString description;
  QString icon;
  QList<WalkthroughStep> steps;
};

// What the guided tours remember: the running walkthrough (in memory only, so a restart ends
// it), the shown tips' flags and the person's proficiency counted from the chat store. One
// instance; until initialize() every read gives its default and every write is skipped.
// UI thread only.
class TutorialManager : public QObject {
  Q_OBJECT
 public:
  static TutorialManager& instance();
  // Tests: a fresh instance, no store.
  static void resetForTesting();

  void initialize(platform::Preferences* prefs);
  bool isInitialized() const { return _prefs != nullptr; }

  // The stored chats (entries of the chat list) and their messages; 0 without a store.
  // Entries that cannot be read add no messages. Counted anew on every call.
  int chatCount() const;
  qint64 messageCount() const;
  UserProficiencyLevel proficiencyLevel() const;

  using StepChanged = std::function<void()>;
  // Replaces any running walkthrough and starts at its first step.
  void startWalkthrough(const QString& id, const QList<WalkthroughStep>& steps, StepChanged onStepChanged = {});
  // The running walkthrough's steps built again (in a new language): the shown step stays.
  // Ignored unless the count matches.
  void replaceSteps(const QList<WalkthroughStep>& steps);
  bool isActive() const { return _activeId.has_value(); }
  std::optional<QString> activeWalkthroughId() const { return _activeId; }
  const QList<WalkthroughStep>& steps() const { return _steps; }
  int stepIndex() const { return _index; }
  std::optional<WalkthroughStep> currentStep() const;
  // False (nothing changed) at the last or the first step.
  bool nextStep();
  bool previousStep();
  // Ends the walkthrough; completing "first_chat" stores it as done.
  void completeWalkthrough();
  void skipWalkthrough();

  bool shouldShowCoachmark(const QString& coachmarkId) const;
  void markCoachmarkAsShown(const QString& coachmarkId);

  // The resets change stored values only: a running walkthrough keeps running.
  void resetWalkthrough();
  void resetAllCoachmarks();
  void resetAll();

  static constexpr const char* kCurrentStepKey = "tutorial_walkthrough_current_step";
  static constexpr const char* kCompleteKey = "tutorial_walkthrough_complete";
  static constexpr const char* kSkippedKey = "tutorial_skipped";
  static constexpr const char* kCoachmarkPrefix = "coachmark_shown_";

 Q_SIGNALS:
  // After every change of the walkthrough state, right after the step-changed callback.
  void walkthroughChanged();

 private:
  TutorialManager() = default;
  void clearWalkthrough();
  void notify();

  platform::Preferences* _prefs = nullptr;
  std::optional<QString> _activeId;
  QList<WalkthroughStep> _steps;
  int _index = 0;
  StepChanged _onStepChanged;
};

}  // namespace corvelle::app
