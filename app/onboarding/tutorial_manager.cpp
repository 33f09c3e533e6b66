/*
 * Runs one walkthrough at a time, keeps the flags that tell which tips were shown, and rates the
 * user's experience from chat counts. The active id, the steps and the index live in memory, while
 * progress and outcomes are written to the preferences given to initialize(). Every change of step
 * goes through notify(), which calls the walkthrough's callback and then emits the signal. Before
 * initialize(), walkthroughs still run but nothing is remembered.
 */
#include "onboarding/tutorial_manager.h"

#include "chat_store/chat_list_store.h"
#include "platform/preferences.h"

#include <memory>

namespace corvelle::app {

int proficiencyLevelNumber(UserProficiencyLevel level) { return int(level) + 1; }

UserProficiencyLevel proficiencyFor(qint64 messages, qint64 chats) {
  // Tested from the highest level down, and both numbers must suffice: 600 messages in 4 chats
  // fail the first two lines and give Comfortable.
  if (messages >= 500 && chats >= 20) return UserProficiencyLevel::Expert;
  if (messages >= 100 && chats >= 10) return UserProficiencyLevel::Advanced;
  if (messages >= 25 && chats >= 3) return UserProficiencyLevel::Comfortable;
  if (messages >= 5 && chats >= 1) return UserProficiencyLevel::Learning;
  return UserProficiencyLevel::Beginner;
}

std::optional<QString> WalkthroughStep::effectiveButtonLabel() const {
  // A step without a screen has no button, even if it carries a label.
  if (!screen) return std::nullopt;
  if (buttonLabel) return buttonLabel;
  return tutorialScreenDefaultLabel(*screen);
}

namespace {
std::unique_ptr<TutorialManager>& tutorialManagerStorage() {
  static std::unique_ptr<TutorialManager> manager;
  return manager;
}

// The counters never create the chat store: a home with no chat yet reads zero.
ChatListStore* openChatStore() {
  if (ChatListStore::nothingStoredYet()) return nullptr;
  ChatListStore& store = ChatListStore::instance();
  return store.isOpen() ? &store : nullptr;
}
}  // namespace

TutorialManager& TutorialManager::instance() {
  auto& s = tutorialManagerStorage();
  if (!s) s.reset(new TutorialManager());
  return *s;
}

// Destroys the manager, so references obtained earlier from instance() are dangling afterwards;
// the next instance() call builds a new one without preferences.
void TutorialManager::resetForTesting() { tutorialManagerStorage().reset(); }

// The pointer is kept without ownership, so the preferences must outlive their use here.
void TutorialManager::initialize(platform::Preferences* prefs) { _prefs = prefs; }

int TutorialManager::chatCount() const {
  if (!_prefs) return 0;
  ChatListStore* store = openChatStore();
  return store ? store->count() : 0;
}

qint64 TutorialManager::messageCount() const {
  if (!_prefs) return 0;
  ChatListStore* store = openChatStore();
  return store ? std::max<qint64>(0, store->messageCount()) : 0;
}

UserProficiencyLevel TutorialManager::proficiencyLevel() const { return proficiencyFor(messageCount(), chatCount()); }

void TutorialManager::startWalkthrough(const QString& id, const QList<WalkthroughStep>& steps,
                                       StepChanged onStepChanged) {
  // A walkthrough already running is replaced without being marked complete or skipped. All state
  // is set before notify(), so the callback already sees the first step.
  _activeId = id;
  _steps = steps;
  _index = 0;
  _onStepChanged = std::move(onStepChanged);
  if (_prefs) _prefs->setInt(QString::fromLatin1(kCurrentStepKey), 0);
  notify();
}

void TutorialManager::replaceSteps(const QList<WalkthroughStep>& steps) {
  // Equal length keeps the current index valid, so the user stays on the same step.
  if (!_activeId || steps.size() != _steps.size()) return;
  _steps = steps;
  notify();
}

std::optional<WalkthroughStep> TutorialManager::currentStep() const {
  // Also covers the idle state, where the index is 0 and the list is empty.
  if (_index < 0 || _index >= _steps.size()) return std::nullopt;
  return _steps.at(_index);
}

bool TutorialManager::nextStep() {
  // With three steps, index 2 is the last and returns false. The size is signed, so an empty list
  // gives 0 >= -1 and also stops here. Reaching the end completes nothing; that takes
  // completeWalkthrough().
  if (_index >= _steps.size() - 1) return false;
  ++_index;
  if (_prefs) _prefs->setInt(QString::fromLatin1(kCurrentStepKey), _index);
  notify();
  return true;
}

bool TutorialManager::previousStep() {
  if (_index < 1) return false;
  --_index;
  if (_prefs) _prefs->setInt(QString::fromLatin1(kCurrentStepKey), _index);
  notify();
  return true;
}

void TutorialManager::completeWalkthrough() {
  // Has to precede clearWalkthrough(), which forgets the id. Finishing any other walkthrough sets
  // no flag.
  if (_prefs && _activeId == QStringLiteral("first_chat")) _prefs->setBool(QString::fromLatin1(kCompleteKey), true);
  clearWalkthrough();
  notify();
}

void TutorialManager::skipWalkthrough() {
  if (_prefs) _prefs->setBool(QString::fromLatin1(kSkippedKey), true);
  clearWalkthrough();
  notify();
}

bool TutorialManager::shouldShowCoachmark(const QString& coachmarkId) const {
  // Without preferences every tip counts as due, and marking it shown has no effect.
  if (!_prefs) return true;
  return !_prefs->getBool(QString::fromLatin1(kCoachmarkPrefix) + coachmarkId, false);
}

void TutorialManager::markCoachmarkAsShown(const QString& coachmarkId) {
  if (_prefs) _prefs->setBool(QString::fromLatin1(kCoachmarkPrefix) + coachmarkId, true);
}

// Resets the stored values only; a walkthrough in progress keeps its steps and index.
void TutorialManager::resetWalkthrough() {
  if (!_prefs) return;
  _prefs->setBool(QString::fromLatin1(kCompleteKey), false);
  _prefs->setBool(QString::fromLatin1(kSkippedKey), false);
  _prefs->setInt(QString::fromLatin1(kCurrentStepKey), 0);
}

void TutorialManager::resetAllCoachmarks() {
  if (!_prefs) return;
  const QString prefix = QString::fromLatin1(kCoachmarkPrefix);
  // Matching by prefix needs no list of tips and also clears flags of ids no longer in use. A
  // removed flag reads as false, so the tip is due again.
  for (const QString& key : _prefs->getKeys())
    if (key.startsWith(prefix)) _prefs->remove(key);
}

void TutorialManager::resetAll() {
  if (!_prefs) return;
  resetWalkthrough();
  resetAllCoachmarks();
  // These stored numbers are not what messageCount() and chatCount() report, which come from the
  // chat store, so the proficiency level does not change.
  _prefs->setInt(QStringLiteral("tutorial_user_message_count"), 0);
  _prefs->setInt(QStringLiteral("tutorial_user_chat_count"), 0);
  _prefs->setInt(QStringLiteral("tutorial_feature_unlock_level"), 0);
  _prefs->remove(QStringLiteral("tutorial_last_app_version"));
}

// Leaves the callback in place on purpose: the notify() that follows a completion or skip still
// has to reach it.
void TutorialManager::clearWalkthrough() {
  _activeId.reset();
  _steps.clear();
  _index = 0;
}

void TutorialManager::notify() {
  // A copy: the callback may start another walkthrough, which replaces the stored one.
  const StepChanged callback = _onStepChanged;
  // If the callback starts another walkthrough, that call emits the signal itself and this one
  // emits again afterwards, so listeners should read the current step and not count signals.
  if (callback) callback();
  Q_EMIT walkthroughChanged();
}

}  // namespace corvelle::app
