/*
 * Keeps the scheduled prompts in one process-wide state, writes the list to the preferences when
 * it changes, and hands due prompts to a hook. initialize() loads the list, starts a timer and
 * runs the first check; later ticks repeat it. A due prompt is marked as notified, added to the
 * pending notifications and passed to the hook; executing, dismissing or releasing it takes it out
 * again. Executing and dismissing add the next occurrence of a recurring prompt as a new entry,
 * while releasing makes the same entry due again. Nothing here locks, so calls belong on the
 * timer's thread.
 */
#include "schedules/scheduled_prompt_manager.h"

#include "chat_session/session_state.h"
#include "platform/json_depth.h"
#include "platform/preferences.h"
#include "platform/store_problems.h"
#include "platform/unreadable_store.h"

#include <QCoreApplication>
#include <QDebug>
#include <QPointer>
#include <QStringList>
#include <QTimer>

#include <algorithm>
#include <exception>

namespace corvelle::app {

namespace {

using json = nlohmann::ordered_json;

const QString kComponent = QStringLiteral("Scheduled prompts");

struct State {
  QList<ScheduledPrompt> prompts;  // insertion order, one per id
  QList<json> unreadable;          // stored elements that could not be read, written back as they were
  bool saveBlocked = false;        // the stored text could not be read nor copied aside
  // Handed to the hook and not yet answered; held in memory only, never written to the store.
  QList<ScheduledPrompt> pendingNotifications;
  // The application object owns the timer as its parent; QPointer turns null when the timer is
  // deleted, from here or by that parent.
  QPointer<QTimer> timer;
  bool initialized = false;
  ScheduledPromptManager::Hook hook;
  std::function<QDateTime()> clock;
  std::chrono::milliseconds interval = ScheduledPromptManager::kCheckInterval;
};

State& state() {
  static State s;
  return s;
}

// The time source for due checks, ids and successors, so a clock set for a test governs them all.
QDateTime now() {
  auto& s = state();
  return s.clock ? s.clock() : QDateTime::currentDateTime();
}

int indexOf(const QString& id) {
  const auto& prompts = state().prompts;
  for (int i = 0; i < prompts.size(); ++i)
    if (prompts[i].id == id) return i;
  return -1;
}

// Replaces in place or appends, which keeps one entry per id and leaves the insertion order alone.
void put(const ScheduledPrompt& prompt) {
  const int i = indexOf(prompt.id);
  if (i >= 0)
    state().prompts[i] = prompt;
  else
    state().prompts << prompt;
}

void loadPrompts() {
  auto& s = state();
  auto* prefs = session().sharedPrefs;
  if (!prefs) return;
  const auto stored = prefs->getJson(QString::fromLatin1(ScheduledPromptManager::kStoreKey));
  if (!stored || stored->is_null()) return;
  json list;
  QString storedText;
  // savePrompts() stores the list as text, so a string is the usual shape; a plain JSON array is
  // accepted as well.
  if (stored->is_string()) {
    const auto& text = stored->get_ref<const std::string&>();
    if (text.empty()) return;
    storedText = QString::fromStdString(text);
    // The depth is checked before parsing. Text nested too deeply leaves list null, and a failed
    // parse gives a discarded value instead of throwing; neither is an array, so both end in the
    // branch for unreadable text below.
    if (!platform::jsonNestsDeeperThan(text, platform::Preferences::kMaxDepth))
      list = json::parse(text, nullptr, false);
  } else {
    storedText = QString::fromStdString(stored->dump());
    if (stored->is_array()) list = *stored;
  }
  if (!list.is_array()) {
    // Copied aside first; only when that fails is nothing ever saved over it.
    const QString aside =
        platform::keepUnreadableAside(QString::fromLatin1(ScheduledPromptManager::kStoreKey), storedText, kComponent);
    s.saveBlocked = aside.isEmpty();
    platform::reportStoreProblem(platform::StoreProblem::Unreadable,
                                 QString::fromLatin1(ScheduledPromptManager::kStoreKey));
    return;
  }
  QList<ScheduledPrompt> loaded;
  QList<json> unreadable;
  for (const auto& element : list) {
    const auto prompt = ScheduledPrompt::fromJson(element);
    if (!prompt) {
      // One bad element does not cost the rest: it is set aside here and savePrompts() appends it
      // again behind the readable prompts.
      unreadable << element;
      continue;
    }
    // With duplicate ids the later element wins but takes the place of the earlier one, so
    // indexOf() can rely on unique ids.
    auto same = std::find_if(loaded.begin(), loaded.end(), [&](const auto& p) { return p.id == prompt->id; });
    if (same != loaded.end())
      *same = *prompt;
    else
      loaded << *prompt;
  }
  if (!unreadable.isEmpty()) {
    qWarning().noquote() << kComponent + QStringLiteral(": could not read") << unreadable.size()
                         << "stored prompt(s); they are kept as they were";
    platform::reportStoreProblem(platform::StoreProblem::Unreadable,
                                 QString::fromLatin1(ScheduledPromptManager::kStoreKey));
  }
  // Assigned only once the whole list is read, so an exception on the way leaves the state as it
  // was.
  s.prompts = loaded;
  s.unreadable = unreadable;
}

bool savePrompts();

// The next occurrence of a recurring prompt with a pattern, as a new prompt after now: an
// occurrence answered late or dismissed never ends the series.
void scheduleSuccessor(const ScheduledPrompt& p) {
  // A prompt marked recurring but without a pattern has no period to repeat by and gets no
  // successor.
  if (!p.recurring || !p.recurrencePattern) return;
  const QDateTime next = ScheduledPromptManager::nextOccurrenceAfter(p.scheduledTime, *p.recurrencePattern, now());
  ScheduledPromptManager::schedulePrompt(p.prompt, next, p.title, true, p.recurrencePattern, p.chatId);
}

// Writes the whole list each time. False means that memory and store may now differ;
// schedulePrompt() relies on this result to undo its change.
bool savePrompts() {
  auto& s = state();
  auto* prefs = session().sharedPrefs;
  if (!prefs) return false;
  if (s.saveBlocked) {
    qWarning().noquote() << kComponent + QStringLiteral(": the stored prompts could not be read; not saved over them");
    return false;
  }
  json list = json::array();
  for (const auto& p : s.prompts) list.push_back(p.toJson());
  for (const auto& element : s.unreadable) list.push_back(element);
  if (prefs->setString(QString::fromLatin1(ScheduledPromptManager::kStoreKey), QString::fromStdString(list.dump())))
    return true;
  qWarning().noquote() << kComponent + QStringLiteral(": could not save the prompts");
  platform::reportStoreProblem(platform::StoreProblem::NotSaved,
                               QString::fromLatin1(ScheduledPromptManager::kStoreKey));
  return false;
}

// Sorts a copy, so the state keeps insertion order; the stable sort also keeps that order among
// prompts with equal times.
QList<ScheduledPrompt> sortedByTime() {
  QList<ScheduledPrompt> all = state().prompts;
  std::stable_sort(all.begin(), all.end(),
                   [](const auto& a, const auto& b) { return a.scheduledTime < b.scheduledTime; });
  return all;
}

}  // namespace

QDateTime ScheduledPromptManager::currentTime() { return now(); }

void ScheduledPromptManager::setScheduledPromptHook(Hook hook) { state().hook = std::move(hook); }

// Does nothing when already initialized. A failed load is only logged and the due check still
// starts. The timer's parent is the application object, so that must exist first.
void ScheduledPromptManager::initialize() {
  auto& s = state();
  if (s.initialized) return;
  try {
    loadPrompts();
  } catch (const std::exception& e) {
    qWarning().noquote() << kComponent + QStringLiteral(": loading failed -") << e.what();
  }
  s.initialized = true;
  if (s.timer) s.timer->stop();
  if (!s.timer) {
    s.timer = new QTimer(QCoreApplication::instance());
    QObject::connect(s.timer, &QTimer::timeout, s.timer, []() { checkForDuePrompts(); });
  }
  s.timer->start(s.interval);
  // Checks at once, so prompts that fell due while nothing was running need not wait a full
  // interval.
  checkForDuePrompts();
}

// Stops the due check only: the prompts, the hook and the pending notifications stay in the state.
void ScheduledPromptManager::dispose() {
  auto& s = state();
  // A later initialize() starts the due check again (a main screen built anew after the
  // first-run screens replaced the first one).
  s.initialized = false;
  if (!s.timer) return;
  s.timer->stop();
  delete s.timer;
}

bool ScheduledPromptManager::isChecking() {
  const auto& s = state();
  return s.timer && s.timer->isActive();
}

void ScheduledPromptManager::checkForDuePrompts() {
  auto& s = state();
  const QDateTime current = now();
  // Nobody to show it to yet: it stays due until a screen takes it.
  if (!s.hook) return;
  // Collected as copies first, because put() and the hook can change the list while the due
  // prompts are being worked through.
  QList<ScheduledPrompt> due;
  for (const auto& p : s.prompts)
    if (!p.isCompleted && !p.hasBeenNotified && p.scheduledTime < current) due << p;
  for (const auto& p : due) {
    // Marked and queued before the hook runs, so a check started from inside the hook does not
    // hand over the same prompt again, and the hook can already execute, dismiss or release it. If
    // the hook throws, the prompt stays marked and pending.
    ScheduledPrompt notified = p;
    notified.hasBeenNotified = true;
    put(notified);
    s.pendingNotifications << p;
    try {
      s.hook(p);
    } catch (const std::exception& e) {
      qWarning().noquote() << kComponent + QStringLiteral(": the due prompt could not be shown -") << e.what();
    }
  }
  if (!due.isEmpty()) savePrompts();
}

std::optional<QString> ScheduledPromptManager::schedulePrompt(const QString& prompt, const QDateTime& scheduledTime,
                                                              const std::optional<QString>& title, bool recurring,
                                                              std::optional<RecurrencePattern> pattern,
                                                              const std::optional<QString>& chatId) {
  try {
    const QDateTime current = now();
    // A time equal to now is accepted, an earlier one is refused. The empty result is also what a
    // failed save or an exception gives.
    if (!scheduledTime.isValid() || scheduledTime < current) return std::nullopt;
    // Two prompts made within one millisecond must not replace each other.
    qint64 stamp = current.toMSecsSinceEpoch();
    while (indexOf(QString::number(stamp)) >= 0) ++stamp;
    // The arguments may refer to an entry of the list itself, as when a dismissed prompt gets its
    // successor. They are all copied into p before put() can grow that list.
    ScheduledPrompt p;
    p.id = QString::number(stamp);
    p.prompt = prompt;
    p.title = title ? *title : generateTitle(prompt);
    p.scheduledTime = scheduledTime.toLocalTime();
    p.recurring = recurring;
    p.recurrencePattern = pattern;
    p.chatId = chatId;
    p.createdAt = current;
    put(p);
    if (!savePrompts()) {
      // Said as not stored; memory follows the store.
      state().prompts.removeAt(indexOf(p.id));
      return std::nullopt;
    }
    return p.id;
  } catch (const std::exception& e) {
    qWarning().noquote() << kComponent + QStringLiteral(": could not schedule -") << e.what();
    return std::nullopt;
  }
}

// An empty field in changes keeps the old value, so a pattern can be replaced here but not
// removed.
void ScheduledPromptManager::updatePrompt(const QString& id, const ScheduledPromptChanges& changes) {
  const int i = indexOf(id);
  if (i < 0) return;
  ScheduledPrompt p = state().prompts[i];
  if (changes.prompt) p.prompt = *changes.prompt;
  if (changes.title) p.title = *changes.title;
  if (changes.scheduledTime) p.scheduledTime = changes.scheduledTime->toLocalTime();
  if (changes.recurring) p.recurring = *changes.recurring;
  if (changes.recurrencePattern) p.recurrencePattern = changes.recurrencePattern;
  state().prompts[i] = p;
  savePrompts();
}

// No successor is made, so cancelling a recurring prompt ends its series.
void ScheduledPromptManager::cancelPrompt(const QString& id) {
  const int i = indexOf(id);
  if (i < 0) return;
  state().prompts.removeAt(i);
  savePrompts();
}

void ScheduledPromptManager::markCompleted(const QString& id) {
  const int i = indexOf(id);
  if (i < 0) return;
  ScheduledPrompt p = state().prompts[i];
  p.isCompleted = true;
  p.completedAt = now();
  // Written back before the successor is made, because schedulePrompt() saves the whole list and
  // should store the completion with it. The save at the end is the one that counts for a prompt
  // without a successor.
  state().prompts[i] = p;
  scheduleSuccessor(p);
  savePrompts();
}

void ScheduledPromptManager::executeNotification(const QString& id) {
  state().pendingNotifications.removeIf([&id](const auto& p) { return p.id == id; });
  markCompleted(id);
}

void ScheduledPromptManager::dismissNotification(const QString& id) {
  state().pendingNotifications.removeIf([&id](const auto& p) { return p.id == id; });
  // A dismissed occurrence is skipped, not the series.
  const int i = indexOf(id);
  if (i >= 0) scheduleSuccessor(state().prompts[i]);
}

// Undoes the handover: with the flag cleared, the next check finds the prompt due and passes it to
// the hook again. Completed prompts are left alone.
void ScheduledPromptManager::releaseNotification(const QString& id) {
  state().pendingNotifications.removeIf([&id](const auto& p) { return p.id == id; });
  const int i = indexOf(id);
  if (i < 0 || state().prompts[i].isCompleted) return;
  state().prompts[i].hasBeenNotified = false;
  savePrompts();
}

QDateTime ScheduledPromptManager::nextOccurrenceAfter(const QDateTime& time, RecurrencePattern pattern,
                                                      const QDateTime& after) {
  // Daily example: time is Monday 9:00 and after is Thursday 10:00. The first step gives Tuesday
  // 9:00, which is 176400 seconds behind; 176400 / 86400 is 2, plus 1 makes 3 periods, so the
  // result is Friday 9:00. The plus 1 also moves a time exactly equal to after one period on.
  QDateTime next = calculateNextOccurrence(time, pattern);
  if (pattern != RecurrencePattern::Monthly && next <= after) {
    // Whole periods skipped at once, so a series years late costs no loop.
    const qint64 period = next.toSecsSinceEpoch() - time.toSecsSinceEpoch();
    const qint64 behind = after.toSecsSinceEpoch() - next.toSecsSinceEpoch();
    next = next.addSecs((behind / period + 1) * period);
  }
  // Months differ in length; a bounded walk (a century of months) catches up.
  for (int step = 0; next <= after && step < 1200; ++step) next = calculateNextOccurrence(next, pattern);
  return next;
}

void ScheduledPromptManager::clearCompletedPrompts() {
  state().prompts.removeIf([](const auto& p) { return p.isCompleted; });
  savePrompts();
}

QList<ScheduledPrompt> ScheduledPromptManager::allPrompts() { return sortedByTime(); }

// Prompts still to come. One whose time has passed is left out even if it was never answered;
// allPrompts() still lists it.
QList<ScheduledPrompt> ScheduledPromptManager::pendingPrompts() {
  const QDateTime current = now();
  QList<ScheduledPrompt> out;
  for (const auto& p : sortedByTime())
    if (p.scheduledTime > current && !p.isCompleted) out << p;
  return out;
}

QList<ScheduledPrompt> ScheduledPromptManager::completedPrompts() {
  QList<ScheduledPrompt> out;
  for (const auto& p : sortedByTime())
    if (p.isCompleted) out << p;
  return out;
}

// The entries are copies taken before the handover, so their hasBeenNotified still reads false.
QList<ScheduledPrompt> ScheduledPromptManager::pendingNotifications() { return state().pendingNotifications; }

// The first three patterns add a fixed number of elapsed seconds, which is what lets
// nextOccurrenceAfter() divide by the period. Monthly works on the local calendar date and keeps
// the hour and minute.
QDateTime ScheduledPromptManager::calculateNextOccurrence(const QDateTime& time, RecurrencePattern pattern) {
  switch (pattern) {
    case RecurrencePattern::Daily:
      return time.addSecs(86400);
    case RecurrencePattern::Weekly:
      return time.addSecs(604800);
    case RecurrencePattern::Biweekly:
      return time.addSecs(1209600);
    case RecurrencePattern::Monthly: {
      const QDateTime local = time.toLocalTime();
      const QDate date = local.date();
      // Day 31 of a 30-day month runs on into the next: from the first, add the days.
      const QDate next = QDate(date.year(), date.month(), 1).addMonths(1).addDays(date.day() - 1);
      // Seconds are dropped, so 9:05:42 continues at 9:05:00. From here on the name hides the
      // parameter: addSecs() below moves a time of day, not a date and time.
      const QTime time(local.time().hour(), local.time().minute());
      const QDateTime result(next, time);
      // A wall-clock time that the clocks skip that day comes an hour later, rather than
      // never: an invalid time ended the series.
      return result.isValid() ? result : QDateTime(next, time.addSecs(3600));
    }
  }
  return time;
}

QString ScheduledPromptManager::generateTitle(const QString& text) {
  // Splits at single spaces, so two spaces in a row yield an empty piece that counts as one of the
  // five.
  const QString words = text.split(QLatin1Char(' ')).mid(0, 5).join(QLatin1Char(' '));
  if (words.size() <= 30) return words;
  // Never cut a surrogate pair in two.
  int cut = 30;
  // Lengths are in UTF-16 units. If unit 30 is the first half of a pair, the cut falls back to 29;
  // with the dots a title has at most 33 units.
  if (words.at(cut - 1).isHighSurrogate()) --cut;
  return words.left(cut) + QStringLiteral("...");
}

void ScheduledPromptManager::setClockForTesting(std::function<QDateTime()> clock) { state().clock = std::move(clock); }

// Read when initialize() starts the timer; a timer already running keeps its interval.
void ScheduledPromptManager::setCheckIntervalForTesting(std::chrono::milliseconds interval) {
  state().interval = interval;
}

void ScheduledPromptManager::resetForTesting() {
  // Must come before the state is replaced: a fresh State only drops the pointer, and the timer
  // would run on under the application object.
  dispose();
  state() = State{};
}

}  // namespace corvelle::app
