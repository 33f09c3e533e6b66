#include "agents/tools/ui/device_tools_desktop.h"

#include "agents/tools/device_tools.h"
#include "l10n/localization.h"
#include "widgets/desktop_surfaces.h"

#include <QApplication>
#include <QFileDialog>
#include <QPointer>
#include <QStandardPaths>

#include <QCoroSignal>

namespace corvelle::app {

namespace {

QCoro::Task<std::optional<QString>> pickImageWithDialog() {
  const AppLocalizations& texts = AppLocalizations::current();
  QPointer<QFileDialog> dialog =
      new QFileDialog(QApplication::activeWindow(), texts.toolsPickImageTitle(),
                      QStandardPaths::writableLocation(QStandardPaths::PicturesLocation),
                      texts.toolsPickImageFilter() + QStringLiteral(" (*.png *.jpg *.jpeg *.gif *.webp *.bmp *.heic)"));
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->setFileMode(QFileDialog::ExistingFile);
  dialog->open();
  const auto result = co_await qCoro(dialog.data(), &QFileDialog::finished);
  if (!dialog || result != QDialog::Accepted || dialog->selectedFiles().isEmpty()) co_return std::nullopt;
  co_return dialog->selectedFiles().constFirst();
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
