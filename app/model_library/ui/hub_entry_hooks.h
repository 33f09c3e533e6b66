#pragma once

// The model hub's screens sit above the model library, so the local models screen reaches them
// through these hooks; start-up fills them. Each hands back what to download through
// ScreenLocalModels::downloadFromUrl.

#include <QCoroTask>
#include <QSet>
#include <QString>

#include <functional>

class QWidget;

namespace corvelle::app {

struct LocalModelsHubHooks {
  static LocalModelsHubHooks& instance() {
    static LocalModelsHubHooks hooks;
    return hooks;
  }
  // Asks for the address of one hub GGUF file; `onUrl` gets the checked, trimmed address.
  std::function<void(QWidget* parent, std::function<void(QString url)> onUrl)> openUrlDialog;
  // Opens the hub browser; `onDownload` gets (address, file name) of what to download. The two
  // sets are the file names imported and downloading when it opens. Resolves when it closes.
  std::function<QCoro::Task<>(QWidget* parent, std::function<void(QString url, QString fileName)> onDownload,
                              QSet<QString> downloaded, QSet<QString> downloading)>
      openBrowser;
};

}  // namespace corvelle::app
