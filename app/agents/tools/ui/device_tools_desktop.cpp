/*
 * Fills a DeviceToolsHost with two callbacks, an image picker and a clipboard notice, and hands it
 * to DeviceTools. Both callbacks look up the active window and the current texts when they run, so
 * a change of window or language after installation is followed.
 */
#include "agents/tools/ui/device_tools_desktop.h"

#include "agents/tools/device_tools.h"
#include "l10n/localization.h"
#include "widgets/desktop_surfaces.h"
#include "widgets/file_pick.h"

#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QStandardPaths>

namespace corvelle::app {

namespace {

QCoro::Task<std::optional<QString>> pickImageWithDialog() {
  const AppLocalizations& texts = AppLocalizations::current();
  // The pictures folder when there is one; a missing one would turn into a file name.
  QString folder = QStandardPaths::writableLocation(QStandardPaths::PicturesLocation);
  if (folder.isEmpty() || !QDir(folder).exists()) folder = QDir::homePath();
  auto* dialog =
      new QFileDialog(QApplication::activeWindow(), texts.toolsPickImageTitle(), folder,
                      texts.toolsPickImageFilter() + QStringLiteral(" (*.png *.jpg *.jpeg *.gif *.webp *.bmp *.heic)"));
  // ExistingFile limits the choice to a single file that is already there; a typed name for a new
  // one is not accepted.
  dialog->setFileMode(QFileDialog::ExistingFile);
  co_return co_await awaitFilePick(dialog);
}

}  // namespace

void installDesktopDeviceTools() {
  DeviceToolsHost host;
  host.pickImage = pickImageWithDialog;
  // The shared text is ignored here: this callback announces the copy and does not make it.
  host.sharedViaClipboard = [](const QString&) {
    SnackBar bar;
    bar.text = AppLocalizations::current().toolsShareCopiedToClipboard();
    showSnackBarIfPossible(QApplication::activeWindow(), bar);
  };
  DeviceTools::setHost(std::move(host));
}

}  // namespace corvelle::app
