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

void place(QWidget* current, QWidget* next, bool framed) {
  if (!current || !next) {
    delete next;
    return;
  }
  Navigator& nav = Navigator::of(current);
  QWidget* root = nav.count() > 0 ? nav.widget(0) : nullptr;
  if (root && (root == current || root->isAncestorOf(current))) {
    QWidget* shown = framed && rootFrame() ? rootFrame()(next) : next;
    nav.setRoot(shown ? shown : next);
    return;
  }
  nav.pop();
  QPointer<QWidget> page(next);
  platform::detach(nav.push([page](QDialog*) -> QWidget* { return page.data(); }), "onboarding screen");
}

}  // namespace

void replace(QWidget* current, QWidget* next) { place(current, next, true); }

void showMainScreen(QWidget* current) {
  if (!current) return;
  // A screen pushed over the chat (getting started after a failed hosted message) goes back
  // to that chat: a second main screen on top of the first would run its start-up twice.
  Navigator& nav = Navigator::of(current);
  QWidget* root = nav.count() > 0 ? nav.widget(0) : nullptr;
  const bool inRoot = root && (root == current || root->isAncestorOf(current));
  if (!inRoot && root && root->inherits("corvelle::app::MainApp")) {
    nav.pop();
    return;
  }
  if (QWidget* main = makeMainScreen()) place(current, main, false);
}

}  // namespace corvelle::app::onboarding_flow
