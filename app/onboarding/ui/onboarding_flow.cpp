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

}  // namespace

void setMainScreenFactory(ScreenFactory f) { factory() = std::move(f); }

QWidget* makeMainScreen() { return factory() ? factory()() : nullptr; }

void replace(QWidget* current, QWidget* next) {
  if (!current || !next) {
    delete next;
    return;
  }
  Navigator& nav = Navigator::of(current);
  QWidget* root = nav.count() > 0 ? nav.widget(0) : nullptr;
  if (root && (root == current || root->isAncestorOf(current))) {
    nav.setRoot(next);
    return;
  }
  nav.pop();
  QPointer<QWidget> page(next);
  platform::detach(nav.push([page](QDialog*) -> QWidget* { return page.data(); }), "onboarding screen");
}

void showMainScreen(QWidget* current) {
  if (QWidget* main = makeMainScreen()) replace(current, main);
}

}  // namespace corvelle::app::onboarding_flow
