/*
 * Decides when to ask for a store review and runs the prompt, keeping its progress in the
 * preferences so that it survives a restart. initialize() seeds the first launch date and the chat
 * count, and shouldPromptForReview() weighs them. requestReview() does not repeat those checks, so
 * its caller has to ask first.
 */
#include "app_services/review_manager.h"

#include "platform/preferences.h"
#include "telemetry/firebase_analytics_manager.h"

#include <exception>
#include <stdexcept>

namespace corvelle::app {

using platform::Preferences;

namespace {
QString key(const char* k) { return QString::fromLatin1(k); }
// Counts full 24-hour spans, not calendar days, and drops the rest: 71 hours give 2, 72 hours give
// 3.
qint64 wholeDays(const QDateTime& from, const QDateTime& to) { return from.msecsTo(to) / (24LL * 3600 * 1000); }
QDateTime parse(const QString& text) { return QDateTime::fromString(text, Qt::ISODateWithMs); }
}  // namespace

ReviewManager& ReviewManager::instance() {
  static ReviewManager manager;
  return manager;
}

void ReviewManager::initialize() {
  try {
    auto& prefs = Preferences::instance();
    // Existing values stay, so a later start does not restart the waiting time.
    if (!prefs.containsKey(key(kFirstLaunchKey)))
      prefs.setString(key(kFirstLaunchKey), now().toString(Qt::ISODateWithMs));
    if (!prefs.containsKey(key(kChatsKey))) prefs.setInt(key(kChatsKey), 0);
  } catch (...) {
  }
}

void ReviewManager::incrementSuccessfulChats() {
  try {
    auto& prefs = Preferences::instance();
    prefs.setInt(key(kChatsKey), prefs.getInt(key(kChatsKey), 0) + 1);
  } catch (...) {
  }
}

bool ReviewManager::shouldPromptForReview() {
  try {
    auto& prefs = Preferences::instance();
    if (prefs.getBool(key(kCompletedKey), false)) return false;
    const QDateTime current = now();
    if (prefs.getBool(key(kDeclinedKey), false)) {
      if (auto last = prefs.getString(key(kLastPromptKey))) {
        const QDateTime lastPrompt = parse(*last);
        // The 60-day pause applies only after a decline, and an unreadable date does not block.
        if (lastPrompt.isValid() && wholeDays(lastPrompt, current) < 60) return false;
      }
    }
    const auto first = prefs.getString(key(kFirstLaunchKey));
    if (!first) {
      // Without a launch date the three days start counting now.
      initialize();
      return false;
    }
    const QDateTime firstLaunch = parse(*first);
    if (!firstLaunch.isValid() || wholeDays(firstLaunch, current) < 3) return false;
    if (prefs.getInt(key(kChatsKey), 0) < 5) return false;
    // The last two digits of the millisecond clock act as the draw: 12 passes, 57 does not.
    return current.toMSecsSinceEpoch() % 100 < 30;
  } catch (...) {
    return false;
  }
}

QCoro::Task<> ReviewManager::requestReview() {
  auto& analytics = FirebaseAnalyticsManager::instance();
  try {
    bool available = false;
    if (_review) {
      auto check = _review->isAvailable();
      available = co_await std::move(check);
    }
    if (!available) {
      analytics.logEvent(QStringLiteral("review_prompt_unavailable"));
      co_return;
    }
    auto& prefs = Preferences::instance();
    // Stored before the prompt opens, so the date stays even when a later step throws.
    prefs.setString(key(kLastPromptKey), now().toString(Qt::ISODateWithMs));
    const auto first = prefs.getString(key(kFirstLaunchKey));
    const QDateTime firstLaunch = first ? parse(*first) : QDateTime();
    // Caught below: the error is logged and no prompt appears.
    if (!firstLaunch.isValid()) throw std::runtime_error("the first launch date is missing");
    analytics.logEvent(QStringLiteral("review_prompt_shown"),
                       {{"successful_chats", prefs.getInt(key(kChatsKey), 0)},
                        {"days_since_first_launch", wholeDays(firstLaunch, now())}});
    auto request = _review->requestReview();
    co_await std::move(request);
    // Reached only when the prompt returned without throwing; from then on shouldPromptForReview()
    // answers false.
    prefs.setBool(key(kCompletedKey), true);
    analytics.logEvent(QStringLiteral("review_prompt_completed"));
  } catch (const std::exception& e) {
    analytics.logEvent(QStringLiteral("review_prompt_error"), {{"error", e.what()}});
  }
}

}  // namespace corvelle::app
