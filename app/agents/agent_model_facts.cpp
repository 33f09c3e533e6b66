#include "agents/agent_model_facts.h"

#include "agents/model/agent_invoker_factory.h"
#include "local_inference/inference_manager.h"
#include "local_inference/local_inference.h"
#include "model_library/local_model.h"
#include "model_library/local_model_manager.h"

#include <QFileInfo>

namespace corvelle::app {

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
