// The baseline: a Qt Widgets program that shows one window and says so once its first
// frame is on the screen, the way the app does.
#include <QApplication>
#include <QLabel>
#include <QWindow>

#include <cstdio>

namespace {

class FirstFrameLog : public QObject {
 public:
  bool eventFilter(QObject* watched, QEvent* event) override {
    auto* window = static_cast<QWindow*>(watched);
    if (event->type() != QEvent::Expose || !window->isExposed()) return false;
    window->removeEventFilter(this);
    static_cast<QObject*>(window)->event(event);
    std::printf("first frame shown\n");
    std::fflush(stdout);
    return true;
  }
};

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QLabel window(QStringLiteral("window"));
  window.resize(1280, 800);
  FirstFrameLog log;
  window.winId();  // the native window, to watch it from its first expose
  window.windowHandle()->installEventFilter(&log);
  window.show();
  return app.exec();
}
