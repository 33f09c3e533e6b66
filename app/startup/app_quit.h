#pragma once

#include <QCoroTask>
#include <QObject>

#include <functional>

class QWidget;

namespace corvelle::app {

// Closing the main window ends the app, as do Ctrl+Q and the Quit item of the title bar's
// menu: a reply in flight is stopped as the stop button does, its chat is saved with the
// stopped reply, and the app quits even while other windows of it are open.
class AppQuit : public QObject {
  Q_OBJECT
 public:
  // Watches `window` (the main window); once per process.
  static void install(QWidget* window);
  // The stop, the save and the quit that closing the main window starts. `quit` ends the
  // event loop (QCoreApplication::quit unless a test gives its own).
  static QCoro::Task<> stopSaveAndQuit(std::function<void()> quit = {});

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  explicit AppQuit(QWidget* window);
  QWidget* _window;
  bool _quitting = false;
};

}  // namespace corvelle::app
