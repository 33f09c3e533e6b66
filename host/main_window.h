#pragma once

#include <QMainWindow>

namespace corvelle::host {

// The one main window. It stays hidden after set-up; the app shows it once its first
// frame is ready. Closing it quits the app. Once its first frame is on the screen it logs
// "Corvelle: first frame shown".
class MainWindow : public QMainWindow {
  Q_OBJECT
 public:
  explicit MainWindow(QWidget* parent = nullptr);

 protected:
  void showEvent(QShowEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  bool _watchingFirstFrame = false;
};

}  // namespace corvelle::host
