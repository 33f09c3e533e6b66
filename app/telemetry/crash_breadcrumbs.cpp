/*
 * Passes the current screen and operation to the analytics facade, where a key holds the latest
 * value and log entries keep the history.
 */
#include "telemetry/crash_breadcrumbs.h"

#include "telemetry/crash_sentinel.h"
#include "telemetry/firebase_analytics_manager.h"

namespace corvelle::app {

void trackScreenForCrashes(const QString& screenName) {
  CrashSentinel::noteScreen(screenName);
  auto& analytics = FirebaseAnalyticsManager::instance();
  analytics.setCustomKey(QStringLiteral("current_screen"), screenName);
  analytics.logScreenView(screenName);
}

void trackOperationForAnr(const std::optional<QString>& operation) {
  auto& analytics = FirebaseAnalyticsManager::instance();
  // Written even for none, so "idle" replaces the name of an operation that has ended.
  analytics.setCustomKey(QStringLiteral("current_operation"), operation.value_or(QStringLiteral("idle")));
  if (operation) analytics.logBreadcrumb(QStringLiteral("op:start ") + *operation);
}

}  // namespace corvelle::app
