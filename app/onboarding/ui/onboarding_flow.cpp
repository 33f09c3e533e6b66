#include "onboarding/ui/onboarding_flow.h"

#include "widgets/navigator.h"

#include <platform/detach.h>

#include <QPointer>

namespace corvelle::app::onboarding_flow {

namespace {

ScreenFactory& factory() {
  static ScreenFactory f;
  return f;
}

RootFrame& rootFrame() {
  static RootFrame f;
  return f;
}

}  // namespace

void setMainScreenFactory(ScreenFactory f) { factory() = std::move(f); }

QWidget* makeMainScreen() { return factory() ? factory()() : nullptr; }

bool canShowMainScreen() { return bool(factory()); }

void setRootFrame(RootFrame frame) { rootFrame() = std::move(frame); }

namespace {

// The main screen is the shell's: matched by its class name, which this layer cannot include.
bool isMainScreen(const QWidget* w) { return w && w->inherits("corvelle::app::MainApp"); }

}  // namespace

void replace(QWidget* current, QWidget* next) {
  if (!current || !next) {
    delete next;
    return;
  }
  Navigator& nav = Navigator::of(current);
  QWidget* root = nav.count() > 0 ? nav.widget(0) : nullptr;
  const bool inRoot = root && (root == current || root->isAncestorOf(current));
  // The main screen that is already the root (a page pushed over the chat ends): back to it.
  if (root && next == root) {
    if (!inRoot) nav.pop();
    return;
  }
  if (inRoot) {
    QWidget* framed = !isMainScreen(next) && rootFrame() ? rootFrame()(next) : nullptr;
    nav.setRoot(framed ? framed : next);
    return;
  }
  nav.pop();
  QPointer<QWidget> page(next);
  platform::detach(nav.push([page](QDialog*) -> QWidget* { return page.data(); }), "onboarding screen");
}

void showMainScreen(QWidget* current) {
  if (!current) return;
  // A screen pushed over the chat (getting started after a failed hosted message) goes back
  // to that chat: a second main screen on top of the first would run its start-up twice.
  Navigator& nav = Navigator::of(current);
  QWidget* root = nav.count() > 0 ? nav.widget(0) : nullptr;
  const bool inRoot = root && (root == current || root->isAncestorOf(current));
  if (!inRoot && isMainScreen(root)) {
    nav.pop();
    return;
  }
  if (QWidget* main = makeMainScreen()) replace(current, main);
}

}  // namespace corvelle::app::onboarding_flow
