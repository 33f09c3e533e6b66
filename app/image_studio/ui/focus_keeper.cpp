#include "image_studio/ui/focus_keeper.h"

#include "widgets/focus_ring.h"

#include <QApplication>
#include <QWidget>

namespace corvelle::app {

namespace {

bool takesFocus(const QWidget* w) { return w->isEnabled() && !w->isHidden() && (w->focusPolicy() & Qt::TabFocus); }

}  // namespace

FocusKeeper::FocusKeeper(QWidget* root) {
  if (!root) return;
  // Also while a dialog of the view is in front: its window's focus comes back on its close.
  QWidget* focused = QApplication::focusWidget();
  if (!focused || !root->isAncestorOf(focused)) focused = root->window()->focusWidget();
  if (!focused || !root->isAncestorOf(focused)) return;
  for (QWidget* w = focused; w && w != root; w = w->parentWidget())
    if (!w->objectName().isEmpty() && w->objectName() != QLatin1String("content")) _names << w->objectName();
  // The view had the focus, though nothing named held it: it keeps it all the same.
  _names << QString();
  _ringShown = shownFocusRing() != nullptr;
}

void FocusKeeper::restore(QWidget* content) const {
  if (_names.isEmpty() || !content) return;
  QPointer<QWidget> target(content);
  const QStringList names = _names;
  const Qt::FocusReason reason = _ringShown ? Qt::TabFocusReason : Qt::OtherFocusReason;
  // After the layout's queued show of the new widgets: a hidden widget takes no focus.
  QMetaObject::invokeMethod(
      content,
      [target, names, reason] {
        if (!target) return;
        for (const QString& name : names) {
          if (name.isEmpty()) break;
          if (auto* w = target->findChild<QWidget*>(name); w && takesFocus(w)) {
            w->setFocus(reason);
            return;
          }
        }
        for (QWidget* w : target->findChildren<QWidget*>())
          if (takesFocus(w)) {
            w->setFocus(reason);
            return;
          }
      },
      Qt::QueuedConnection);
}

}  // namespace corvelle::app
