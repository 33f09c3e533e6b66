#include "schedules/home_widget_manager.h"

#include "l10n/localization.h"
#include "platform/method_channel.h"

#include <QCoroTimer>

#include <chrono>

namespace corvelle::app {

QStringList HomeWidgetManager::defaultQuickPrompts() {
  const AppLocalizations& l = AppLocalizations::current();
  return {l.homeWidgetPromptFocus(), l.homeWidgetPromptSummarize(), l.homeWidgetPromptBrainstorm(),
          l.homeWidgetPromptExplain()};
}

QVariantMap HomeWidgetManager::payload() {
  return {{QStringLiteral("lastMessage"), QString()},
          {QStringLiteral("lastResponse"), AppLocalizations::current().homeWidgetStartConversation()},
          {QStringLiteral("quickPrompts"), defaultQuickPrompts()}};
}

QCoro::Task<bool> HomeWidgetManager::updateWidget() {
  platform::MethodChannel channel(QString::fromLatin1(kChannel));
  // The channel never throws: a missing handler answers "not implemented".
  auto call = channel.invokeMethod(QStringLiteral("updateWidget"), payload());
  const auto response = co_await std::move(call);
  co_return response.kind == platform::MethodResponse::Kind::Success;
}

QCoro::Task<> HomeWidgetManager::updateLastInteraction() {
  using namespace std::chrono_literals;
  co_await QCoro::sleepFor(0ms);
  co_await QCoro::sleepFor(0ms);
  auto update = updateWidget();
  co_await std::move(update);
}

}  // namespace corvelle::app
