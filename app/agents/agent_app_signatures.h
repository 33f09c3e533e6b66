#pragma once

// The person's mini-app action tools with a one-line example call each. The mini apps live
// above the agents, so start-up hands in the function that lists them; until then there are none.

#include <QMap>
#include <QString>

#include <functional>

namespace corvelle::app {

class AgentAppSignatures {
 public:
  using Provider = std::function<QMap<QString, QString>()>;
  static void setProvider(Provider provider);
  // Tool name to its example call; empty without a provider or when the provider fails.
  static QMap<QString, QString> current();
};

}  // namespace corvelle::app
