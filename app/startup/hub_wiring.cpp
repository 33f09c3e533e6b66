#include "startup/hub_wiring.h"

#include "device/device_capabilities.h"
#include "hub/ui/hugging_face_url_dialog.h"
#include "hub/ui/screen_hugging_face_browser.h"
#include "model_library/model_device.h"
#include "model_library/ui/hub_entry_hooks.h"

namespace corvelle::app {

void wireModelHub() {
  LocalModelsHubHooks::instance().openUrlDialog = [](QWidget* parent, std::function<void(QString)> onUrl) {
    HuggingFaceUrlDialog::open(parent, std::move(onUrl));
  };
  LocalModelsHubHooks::instance().openBrowser = [](QWidget* parent, std::function<void(QString, QString)> onDownload,
                                                   QSet<QString> downloaded,
                                                   QSet<QString> downloading) -> QCoro::Task<> {
    // The fit badges read the memory the model library rates models with, so both agree.
    DeviceCapabilities device = DeviceCapabilityDetector::instance().detect();
    device.totalMemoryMB = currentModelDevice().totalMemoryMB;
    HubBrowserInputs inputs{device, std::move(onDownload), std::move(downloaded), std::move(downloading)};
    return ScreenHuggingFaceBrowser::open(parent, std::move(inputs));
  };
}

}  // namespace corvelle::app
