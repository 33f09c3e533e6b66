#include "agents/agent_app_signatures.h"

#include <QtGlobal>

#include <exception>

namespace corvelle::app {

namespace {
AgentAppSignatures::Provider& provider() {
  static AgentAppSignatures::Provider instance;
  return instance;
}
}  // namespace

void AgentAppSignatures::setProvider(Provider p) { provider() = std::move(p); }

QMap<QString, QString> AgentAppSignatures::current() {
  if (!provider()) return {};
  try {
    return provider()();
  } catch (const std::exception& e) {
    // A broken apps folder must not stop a run: it offers no app tools then.
    qWarning("mini-app signatures unavailable: %s", e.what());
    return {};
  }
}

}  // namespace corvelle::app
