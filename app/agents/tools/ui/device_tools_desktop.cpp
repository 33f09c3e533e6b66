#include "agents/tools/ui/device_tools_desktop.h"

#include "agents/tools/device_tools.h"
#include "l10n/localization.h"
#include "widgets/desktop_surfaces.h"

#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QPointer>
#include <QPromise>
#include <QStandardPaths>

#include <QCoroFuture>

namespace corvelle::app {

namespace {

QCoro::Task<std::optional<QString>> pickImageWithDialog() {
  const AppLocalizations& texts = AppLocalizations::current();
  // The pictures folder when there is one; a missing one would turn into a file name.
  QString folder = QStandardPaths::writableLocation(QStandardPaths::PicturesLocation);
  if (folder.isEmpty() || !QDir(folder).exists()) folder = QDir::homePath();
  QPointer<QFileDialog> dialog =
      new QFileDialog(QApplication::activeWindow(), texts.toolsPickImageTitle(), folder,
                      texts.toolsPickImageFilter() + QStringLiteral(" (*.png *.jpg *.jpeg *.gif *.webp *.bmp *.heic)"));
  dialog->setFileMode(QFileDialog::ExistingFile);
  // The answer comes when the dialog ends or when it goes with the window it belongs to; the
  // connections live on the application, so neither can leave the tool call waiting.
  auto promise = std::make_shared<QPromise<std::optional<QString>>>();
  promise->start();
  QFuture<std::optional<QString>> picked = promise->future();
  const auto settle = [promise](std::optional<QString> path) {
    if (promise->future().isFinished()) return;
    promise->addResult(std::move(path));
    promise->finish();
  };
  QObject::connect(dialog, &QDialog::finished, qApp, [dialog, settle](int result) {
    std::optional<QString> path;
    if (dialog && result == QDialog::Accepted && !dialog->selectedFiles().isEmpty())
      path = dialog->selectedFiles().constFirst();
    settle(path);
    if (dialog) dialog->deleteLater();
  });
  QObject::connect(dialog, &QObject::destroyed, qApp, [settle] { settle(std::nullopt); });
  dialog->open();
  co_return co_await picked;
}

}  // namespace

void installDesktopDeviceTools() {
  DeviceToolsHost host;
  host.pickImage = pickImageWithDialog;
  host.sharedViaClipboard = [](const QString&) {
    SnackBar bar;
    bar.text = AppLocalizations::current().toolsShareCopiedToClipboard();
    showSnackBarIfPossible(QApplication::activeWindow(), bar);
  };
  DeviceTools::setHost(std::move(host));
}

}  // namespace corvelle::app
