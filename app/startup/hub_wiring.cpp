#include "startup/hub_wiring.h"

#include "hub/ui/hugging_face_url_dialog.h"
#include "model_library/ui/hub_entry_hooks.h"

namespace corvelle::app {

void wireModelHub() {
  LocalModelsHubHooks::instance().openUrlDialog = [](QWidget* parent, std::function<void(QString)> onUrl) {
    HuggingFaceUrlDialog::open(parent, std::move(onUrl));
  };
}

}  // namespace corvelle::app
