#pragma once

#include <QMainWindow>

namespace corvelle::host {

// The one main window. It stays hidden after set-up; the app shows it once its first
// frame is ready. Closing it quits the app.
class MainWindow : public QMainWindow {
  Q_OBJECT
 public:
  explicit MainWindow(QWidget* parent = nullptr);
};

}  // namespace corvelle::host
