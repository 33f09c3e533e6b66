/*
 * Fills the hooks through which other code reaches the onboarding, so that counting a hosted reply
 * and recovering from a failed one run here, with the failure path going from the chat page to the
 * sheet and on to the getting-started page.
 */
#include "onboarding/ui/first_run_wiring.h"

#include "chat_turns/turn_completion.h"
#include "onboarding/managed_onboarding_service.h"
#include "onboarding/ui/onboarding_recovery_sheet.h"
#include "onboarding/ui/screen_getting_started.h"
#include "onboarding/ui/screen_instant_start.h"
#include "onboarding/ui/screen_welcome_enhanced.h"
#include "platform/detach.h"
#include "telemetry/firebase_analytics_manager.h"
#include "widgets/navigator.h"

#include <QPointer>

namespace corvelle::app {

namespace {

// The chat the failed message was sent from: the root page of the app's navigation.
QWidget* chatScreen() {
  // Null without a navigator or while it holds no page; the recovery hook then ends without a
  // sheet.
  Navigator* nav = Navigator::rootNavigator();
  return nav && nav->count() > 0 ? nav->widget(0) : nullptr;
}

}  // namespace

void installFirstRunHooks() {
  ManagedOnboardingService::instance().installAsHostedSource();
  ScreenWelcomeEnhanced::setInstantStartFactory([]() -> QWidget* { return new ScreenInstantStart(); });
  auto& hooks = TurnHooks::instance();
  hooks.recordHostedReply = []() {
    auto& service = ManagedOnboardingService::instance();
    service.recordMessage();
    // Asked after the reply is counted, so the answer already includes it.
    if (!service.isFreeChatActive())
      FirebaseAnalyticsManager::instance().logEvent(QStringLiteral("onboarding_cap_reached"));
  };
  hooks.openOnboardingRecovery = [](QString reason, CloudProviderErrorType type) -> QCoro::Task<> {
    QPointer<QWidget> context(chatScreen());
    if (!context) co_return;
    const auto choice = co_await showOnboardingRecoverySheet(context, reason, type);
    // The page can be destroyed while the sheet is open, so the guarded pointer is tested again
    // before it is used to find the navigator.
    if (choice != OnboardingRecoveryChoice::downloadModel || !context) co_return;
    FirebaseAnalyticsManager::instance().logEvent(QStringLiteral("onboarding_fallback_download"));
    SurfaceBuilder builder = [](QDialog*) -> QWidget* { return new ScreenGettingStarted(); };
    // Detached, so the hook finishes without waiting for the pushed page.
    platform::detach(Navigator::of(context).push(std::move(builder)), "getting started");
  };
}

}  // namespace corvelle::app
