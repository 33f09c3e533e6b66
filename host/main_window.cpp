#include "main_window.h"

namespace corvelle::host {

MainWindow::MainWindow(QWidget* parent) : QMainWindow(parent) {
  setObjectName(QStringLiteral("mainWindow"));
  setWindowTitle(QStringLiteral("Corvelle"));
  setAttribute(Qt::WA_QuitOnClose, true);
  resize(1280, 800);
}

}  // namespace corvelle::host
