#pragma once

#include "widgets/navigator.h"

#include <QTest>
#include <QWidget>

namespace corvelle::test {

// The first-run screen at the root of the app's navigation, in the window's bar or not.
template <class T>
T* rootScreen(app::Navigator* nav) {
  QWidget* root = nav && nav->count() > 0 ? nav->widget(0) : nullptr;
  if (!root) return nullptr;
  if (auto* screen = qobject_cast<T*>(root)) return screen;
  return root->findChild<T*>(QString(), Qt::FindDirectChildrenOnly);
}

// The app's window at the first-run tests' size, shown; with `active`, once it is the active
// window (keyboard tests: the screens give the focus as they arrive in an active window).
inline bool showFirstRunWindow(QWidget& window, bool active) {
  window.resize(1100, 760);
  window.show();
  if (!active) return true;
  window.activateWindow();
  return QTest::qWaitForWindowActive(&window);
}

}  // namespace corvelle::test
