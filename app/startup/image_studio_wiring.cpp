#include "startup/image_studio_wiring.h"

#include "image_studio/image_studio_feature.h"
#include "image_studio/image_studio_manager.h"
#include "local_inference/image/sdcpp_runtime.h"
#include "model_library/local_model_manager.h"
#include "platform/preferences.h"
#include "telemetry/firebase_analytics_manager.h"

namespace corvelle::app {

void wireImageStudio() {
  // The engine library itself opens on the first load, not here.
  ImageRuntimeRegistry::instance().registerRuntime(std::make_shared<SdcppRuntime>());
  ImageStudioSetup setup;
  setup.preferences = &platform::Preferences::instance();
  setup.prepareModelFiles = [](LocalModel model) {
    return LocalModelManager::instance().ensureMergeList(std::move(model));
  };
  auto& manager = ImageStudioManager::instance();
  manager.configure(ImageStudioSetup::withChatModel(std::move(setup)));
  manager.setAnalyticsHook([](const QString& name, const nlohmann::ordered_json& params) {
    FirebaseAnalyticsManager::instance().logImageGenEvent(name, params);
  });
}

QCoro::Task<> refreshImageStudioFeature() {
  auto refreshing = ImageStudioFeature::refresh();
  co_await std::move(refreshing);
}

}  // namespace corvelle::app
