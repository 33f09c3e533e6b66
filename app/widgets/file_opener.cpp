#include "widgets/file_opener.h"

#include "l10n/desktop_texts.h"
#include "widgets/desktop_surfaces.h"

#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QUrl>

namespace corvelle::app {

namespace {
std::function<bool(const QString&)>& fileOpener() {
  static std::function<bool(const QString&)> opener;
  return opener;
}
}  // namespace

void setFileOpenerForTesting(std::function<bool(const QString&)> opener) { fileOpener() = std::move(opener); }

bool openFileOrSay(QWidget* context, const QString& path) {
  const QFileInfo info(path);
  bool opened = false;
  if (info.exists()) opened = fileOpener() ? fileOpener()(path) : QDesktopServices::openUrl(QUrl::fromLocalFile(path));
  if (!opened) {
    const QString text =
        desktop_texts::widgetsCouldNotOpenFile(info.fileName(), QDir::toNativeSeparators(info.absolutePath()));
    showSnackBarIfPossible(context, SnackBar{text, 8000, {}, {}});
  }
  return opened;
}

}  // namespace corvelle::app
