#include "startup/app_quit.h"

#include "chat_session/session_state.h"
#include "chat_store/stored_chats.h"
#include "chat_turns/reply_writer.h"
#include "local_inference/generation_queue.h"
#include "local_inference/local_inference.h"
#include "platform/detach.h"

#include <QApplication>
#include <QCloseEvent>
#include <QCoroTimer>
#include <QElapsedTimer>
#include <QKeyEvent>
#include <QWidget>

#include <chrono>

namespace corvelle::app {

using namespace std::chrono_literals;

namespace {
// How long a stopped reply may take to reach its next piece before the app quits anyway.
constexpr qint64 kStopWaitMs = 5000;

bool localGenerationBusy() {
  auto& engine = LocalInference::instance();
  auto queue = engine.generationQueue();
  return queue && queue->isBusy();
}
}  // namespace

AppQuit::AppQuit(QWidget* window) : QObject(window), _window(window) {
  window->installEventFilter(this);
  // Ctrl+Q wherever the focus is in the app, a modal dialog of it included: a shortcut of the
  // main window would be shadowed by any modal dialog open over it.
  qApp->installEventFilter(this);
}

void AppQuit::install(QWidget* window) {
  static bool installed = false;
  if (installed || !window) return;
  installed = true;
  // The app quits itself once the reply in flight is stopped and saved; left to Qt, the last
  // window closed would end the event loop before that, and another open window (a dialog,
  // the picker) would keep the process alive with no main window.
  QGuiApplication::setQuitOnLastWindowClosed(false);
  new AppQuit(window);
}

bool AppQuit::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::KeyPress && watched->isWidgetType()) {
    const auto* key = static_cast<QKeyEvent*>(event);
    if (key->keyCombination() == QKeyCombination(Qt::ControlModifier, Qt::Key_Q) && _window) {
      _window->close();
      return true;
    }
  }
  if (watched == _window && event->type() == QEvent::Close && !_quitting) {
    _quitting = true;
    platform::detach(stopSaveAndQuit(), "quit");
  }
  return QObject::eventFilter(watched, event);
}

QCoro::Task<> AppQuit::stopSaveAndQuit(std::function<void()> quit) {
  auto& s = session();
  if (!s.replyIdle) {
    // The stop button's own stop: the turn writes its reply as stopped at its next piece.
    s.replyIdle = true;
    LocalInference::instance().stopActiveInference();
    QElapsedTimer waited;
    waited.start();
    while (localGenerationBusy() && waited.elapsed() < kStopWaitMs) co_await QCoro::sleepFor(20ms);
    co_await QCoro::sleepFor(0ms);
    // A remote back end notices the stop only at its next piece, which may never come
    // before the app is gone.
    ReplyWriter::stopAllForQuit();
  }
  if (s.currentChatUuid) saveChat(*s.currentChatUuid);
  if (quit) {
    quit();
  } else {
    QCoreApplication::quit();
  }
}

}  // namespace corvelle::app
