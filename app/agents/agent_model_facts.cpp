#include "agents/agent_model_facts.h"

#include "agents/model/agent_invoker_factory.h"
#include "agents/model/agent_model_ref.h"
#include "chat_turns/context_manager.h"
#include "cloud_providers/cloud_provider_manager.h"
#include "local_inference/inference_manager.h"
#include "local_inference/local_inference.h"
#include "model_library/local_model.h"
#include "model_library/local_model_manager.h"

#include "platform/preferences.h"

#include <QFileInfo>

#include <algorithm>
#include <limits>

namespace corvelle::app {

namespace {

// What a cloud provider lists for the model, else the window cloud chats assume.
qint64 cloudWindowOf(const std::optional<QString>& providerId, const QString& model) {
  constexpr qint64 kCloudDefault = 128000;
  try {
    auto& manager = CloudProviderManager::instance();
    manager.initialize();
    CloudProvider* provider = providerId ? manager.getProvider(*providerId) : manager.activeProvider();
    if (!provider) return kCloudDefault;
    for (const CloudModel& known : provider->getKnownModels())
      if (known.id == model && known.contextWindow && *known.contextWindow > 0) return *known.contextWindow;
  } catch (const std::exception&) {
  }
  return kCloudDefault;
}

}  // namespace

qint64 remoteContextWindow(const QString& modelRef) {
  const AgentModelRef ref = AgentModelRef::parse(modelRef);
  switch (ref.kind) {
    case AgentModelKind::cloud:
      return cloudWindowOf(ref.id, ref.model);
    case AgentModelKind::online:
      return ContextManager::sizeHintForModel(ref.model).value_or(131072);
    case AgentModelKind::local:
      break;
  }
  // A bare name no downloaded model has goes to the chosen cloud provider or server.
  if (platform::Preferences::isOpen() &&
      platform::Preferences::instance().getInt(QStringLiteral("inference_mode"), 0) == int(InferenceMode::Cloud))
    return cloudWindowOf(std::nullopt, ref.model);
  return ContextManager::sizeHintForModel(ref.model).value_or(131072);
}

QCoro::Task<AgentModelFacts> lookUpAgentModelFacts(QString modelRef) {
  AgentModelFacts facts;
  try {
    auto& library = LocalModelManager::instance();
    auto starting = library.initialize();
    co_await std::move(starting);
    for (const LocalModel& model : library.downloadedModels()) {
      if (model.id != modelRef) continue;
      facts.isLocal = true;
      facts.isLiteRT = model.selectedFormat.value_or(model.modelFormat) == ModelFormat::Litertlm;
      break;
    }
  } catch (const std::exception&) {
    facts.isLocal = false;
    facts.isLiteRT = false;
  }
  try {
    auto finding = AgentInvokerFactory::runtimeIdFor(modelRef);
    facts.runtimeId = co_await std::move(finding);
  } catch (const std::exception&) {
    facts.runtimeId.clear();
  }
  // A server or cloud model has a window of its own; the local engine's settings say nothing of it.
  if (!facts.isLocal && facts.runtimeId.isEmpty()) {
    facts.contextWindow = int(std::clamp<qint64>(remoteContextWindow(modelRef), 1, std::numeric_limits<int>::max()));
    co_return facts;
  }
  // The loaded model's own context when the reference names it, else the saved setting.
  const auto& engine = LocalInference::instance();
  const auto& path = engine.loadedModelPath();
  if (engine.loadedConfig() && path && (*path == modelRef || QFileInfo(*path).completeBaseName() == modelRef))
    facts.contextWindow = int(engine.loadedConfig()->contextSize);
  else
    facts.contextWindow = int(InferenceManager::instance().config().contextSize);
  co_return facts;
}

}  // namespace corvelle::app
