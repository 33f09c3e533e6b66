#pragma once

#include <QCoroTask>
#include <QStringList>
#include <QVariantMap>

namespace corvelle::app {

// Publishes the home widget's data on the channel "com.brennick.corvelle/widget". The
// payload does not depend on the chat. Never fails towards its caller. UI thread only.
class HomeWidgetManager {
 public:
  static constexpr const char* kChannel = "com.brennick.corvelle/widget";

  static QStringList defaultQuickPrompts();
  static QVariantMap payload();
  // Answers whether a handler took the update (false: none, or it failed).
  static QCoro::Task<bool> updateWidget();
  // After the turn's own work has run: yields to the event loop twice, then updates.
  static QCoro::Task<> updateLastInteraction();
};

}  // namespace corvelle::app
