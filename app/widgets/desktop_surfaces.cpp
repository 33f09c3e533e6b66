/*
 * Decides between desktop and narrow layouts, opens sheets, dialogs and screens as awaitable
 * surfaces, and shows snack bars where they can be seen. A surface is built first, then opened by
 * runModal, which waits for the dialog to finish. closeSurface leaves the result in a property of
 * the dialog, and runModal reads it there before deleting the dialog. One process-wide hook is
 * told when the last modal surface has closed. Snack bars go to a host among the ancestors or are
 * drawn straight into the window.
 */
#include "widgets/desktop_surfaces.h"

#include "chat_session/session_state.h"
#include "platform/callback_awaiter.h"
#include "platform/preferences.h"
#include "widgets/navigator.h"

#include <QApplication>
#include <QDialog>
#include <QEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QStackedWidget>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>

#include <algorithm>

namespace corvelle::app {

bool desktopShellEnabled() {
  auto* prefs = session().sharedPrefs;
  if (!prefs) return true;
  return prefs->getBool(QStringLiteral("desktop_shell_enabled"), true);
}

bool desktopLayoutRequired(double width) { return desktopFeature() && width >= kDesktopBreakpoint; }
bool desktopShellActive(double width) { return desktopLayoutRequired(width) && desktopShellEnabled(); }
// Either condition is enough here, whereas desktopLayoutRequired needs both.
bool desktopLayout(double width) { return desktopFeature() || width >= kDesktopBreakpoint; }
// Not the negation of desktopLayoutRequired: it looks at the width alone, so at 1200 both are true
// while desktopFeature() holds.
bool desktopLayoutNotRequired(double width) { return width >= kDesktopBreakpoint; }

double contextWidth(const QWidget* context) {
  if (!context) return 0;
  const QWidget* window = context->window();
  return window ? window->width() : 0;
}

bool desktopLayoutRequired(const QWidget* c) { return desktopLayoutRequired(contextWidth(c)); }
bool desktopShellActive(const QWidget* c) { return desktopShellActive(contextWidth(c)); }
bool desktopLayout(const QWidget* c) { return desktopLayout(contextWidth(c)); }
bool desktopLayoutNotRequired(const QWidget* c) { return desktopLayoutNotRequired(contextWidth(c)); }

namespace {
// The dynamic property that carries a result from closeSurface to runModal. A dismissed dialog
// never has it set, so its value reads as an invalid QVariant.
constexpr const char* kValueProperty = "corvelleSurfaceValue";

std::function<void()>& surfaceClosedHook() {
  static std::function<void()> hook;
  return hook;
}

// Opens the dialog and resumes with its value once it has finished. The dialog can be destroyed
// along with its parent during the wait, so each access goes through the guard.
QCoro::Task<QVariant> runModal(QDialog* dialog) {
  QPointer<QDialog> guard(dialog);
  auto awaiter = platform::awaitCallback<bool>([guard](std::function<void(bool)> done) {
    if (!guard) return done(false);
    // Connected before open(), so that no finish is missed; single-shot, so done is called at most
    // once from here.
    QObject::connect(
        guard.data(), &QDialog::finished, guard.data(), [done](int) { done(true); }, Qt::SingleShotConnection);
    guard->open();
  });
  co_await awaiter;
  QVariant value = guard ? guard->property(kValueProperty) : QVariant();
  if (guard) guard->deleteLater();
  // A surface closed on top of another modal one does not run the hook; it runs when the last of
  // them closes.
  if (surfaceClosedHook() && !QApplication::activeModalWidget()) surfaceClosedHook()();
  co_return value;
}
// Sizes a surface from what its sheet holds, once it has filled and again whenever its layout
// grows (a list filled later): a scroll area alone would answer with its own small hint. The
// dialog is as wide as the sheet asks (up to its maximum) and as tall as the sheet is at that
// width; it never shrinks while open, so it does not jump under the pointer.
class SurfaceFitter : public QObject {
 public:
  // Parented to the dialog, so it lives as long as the dialog does. The scroll area must already
  // hold its content, since the event filter is installed only here.
  SurfaceFitter(QDialog* dialog, QScrollArea* scroll, bool asDialog)
      : QObject(dialog), _dialog(dialog), _scroll(scroll), _asDialog(asDialog) {
    if (QWidget* content = scroll->widget()) content->installEventFilter(this);
  }
  void fit() {
    QWidget* content = _scroll->widget();
    if (!content) return;
    QWidget* window = _dialog->parentWidget() ? _dialog->parentWidget()->window() : nullptr;
    const QSize max = _dialog->maximumSize();
    // Room for the scroll bar is kept even when none shows, so its appearance does not narrow the
    // content and change its height.
    const int bar = _scroll->verticalScrollBar() ? _scroll->verticalScrollBar()->sizeHint().width() : 0;
    const QSize hint = content->sizeHint().expandedTo(content->minimumSizeHint()).expandedTo(content->minimumSize());
    // The lower bound is itself capped by the maximum, because std::clamp needs its low bound not
    // above its high one. With a maximum of 560, a hint of 300 and a bar of 14 give 314, raised to
    // 360.
    int width = _asDialog ? std::clamp(hint.width() + bar, std::min(360, max.width()), max.width())
                          : (window ? window->width() : hint.width());
    int height = content->hasHeightForWidth() ? content->heightForWidth(width - bar) : hint.height();
    height = std::min(std::max(height, hint.height()), max.height());
    if (_dialog->isVisible()) {
      width = std::max(width, _dialog->width());
      height = std::max(height, _dialog->height());
    }
    if (QSize(width, height) == _dialog->size()) return;
    _dialog->resize(width, height);
    // Resizing keeps the top left corner, so a sheet that grew is moved to rest on the window's
    // bottom edge again. The dialog is a top-level window, hence the global coordinates.
    if (!_asDialog && window) _dialog->move(window->mapToGlobal(QPoint(0, window->height() - _dialog->height())));
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    // Several layout requests can arrive in one go; the flag folds them into one fit, which the
    // zero timer runs after the current events. The request itself still reaches the content.
    if (event->type() == QEvent::LayoutRequest && !_pending) {
      _pending = true;
      QTimer::singleShot(0, this, [this]() {
        _pending = false;
        fit();
      });
    }
    return QObject::eventFilter(watched, event);
  }

 private:
  QDialog* _dialog;
  QScrollArea* _scroll;
  bool _asDialog;
  bool _pending = false;
};

}  // namespace

// There is one hook: a new one replaces the old, and an empty function turns it off.
void setSurfaceClosedHook(std::function<void()> hook) { surfaceClosedHook() = std::move(hook); }

void surfaceClosed() {
  if (surfaceClosedHook() && !QApplication::activeModalWidget()) surfaceClosedHook()();
}

void closeSurface(QDialog* surface, const QVariant& value) {
  if (!surface) return;
  // The value is stored before done(), which emits finished and so can wake runModal to read it.
  surface->setProperty(kValueProperty, value);
  surface->done(QDialog::Accepted);
}

// A 1200 by 900 window gives 984 by 756; at 1600 by 1000 both caps apply and the result is 1100 by
// 820.
QSizeF screenDialogBox(QSizeF window) {
  return QSizeF(std::max(0.0, std::min(0.82 * window.width(), 1100.0)),
                std::max(0.0, std::min(0.84 * window.height(), 820.0)));
}

QCoro::Task<QVariant> showDesktopSheetOrDialog(QWidget* context, SurfaceBuilder builder, SheetOptions options) {
  QWidget* window = context ? context->window() : nullptr;
  auto* dialog = new QDialog(window);
  dialog->setObjectName(QStringLiteral("desktopSurface"));
  auto* layout = new QVBoxLayout(dialog);
  layout->setContentsMargins(0, 0, 0, 0);
  auto* scroll = new QScrollArea(dialog);
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  layout->addWidget(scroll);
  const bool asDialog = desktopShellActive(context);
  dialog->setProperty("surfaceKind", asDialog ? QStringLiteral("dialog") : QStringLiteral("sheet"));
  // The builder gets the dialog so that its content can later pass it to closeSurface. The scroll
  // area takes ownership of the returned widget.
  scroll->setWidget(builder(dialog));
  const QSize windowSize = window ? window->size() : QSize(0, 0);
  auto* fitter = new SurfaceFitter(dialog, scroll, asDialog);
  if (asDialog) {
    // The maximum is set before fit(), which reads it as its limit. An active shell implies a
    // window, because a null context counts as width 0.
    dialog->setMaximumSize(560, std::max(0, int(windowSize.height() * 0.8)));
    fitter->fit();
  } else {
    // A sheet spans the window's width, sits at its bottom and may take its full height.
    if (window) {
      dialog->setMaximumSize(windowSize);
      fitter->fit();
    }
    QString style;
    if (!options.backgroundColor.isEmpty()) style += QStringLiteral("background:%1;").arg(options.backgroundColor);
    // Zero is a real radius, for square corners; only a negative one keeps the theme's.
    if (options.cornerRadius >= 0)
      style += QStringLiteral("border-top-left-radius:%1px;border-top-right-radius:%1px;").arg(options.cornerRadius);
    // The selector names the dialog, so the colour and corners do not spread to the widgets inside
    // it.
    if (!style.isEmpty()) dialog->setStyleSheet(QStringLiteral("QDialog#desktopSurface{%1}").arg(style));
  }
  co_return co_await runModal(dialog);
}

QCoro::Task<QVariant> showDesktopScreenDialog(QWidget* context, SurfaceBuilder pageBuilder) {
  if (!desktopShellActive(context)) {
    co_return co_await Navigator::of(context).push(std::move(pageBuilder));
  }
  // The context is not null here: a null one has width 0 and took the branch above.
  QWidget* window = context->window();
  auto* dialog = new QDialog(window);
  dialog->setObjectName(QStringLiteral("desktopScreenDialog"));
  dialog->setProperty("surfaceKind", QStringLiteral("screenDialog"));
  auto* layout = new QVBoxLayout(dialog);
  layout->setContentsMargins(0, 0, 0, 0);
  // Pages the screen opens stay inside the dialog: it has a navigation of its own.
  auto* nested = new Navigator(dialog);
  layout->addWidget(nested);
  const QSizeF margins(56, 56);
  // The margin matters only for low windows: at 1100 by 300 the box would be 252 high, and 300 -
  // 56 cuts it to 244.
  const QSizeF box =
      screenDialogBox(QSizeF(window->size())).boundedTo(QSizeF(window->size()) - margins).expandedTo({0, 0});
  dialog->setMaximumSize(box.toSize());
  dialog->resize(box.toSize());
  nested->setRoot(pageBuilder(dialog));
  co_return co_await runModal(dialog);
}

namespace {

// A snack bar drawn inside a window that has no host of its own (a dialog over the main
// window): the person looks at that window, not at the one under it.
void showInWindow(QWidget* window, const SnackBar& bar, int durationMs) {
  for (QWidget* old : window->findChildren<QWidget*>(QStringLiteral("windowSnackBar"), Qt::FindDirectChildrenOnly))
    old->deleteLater();
  auto* box = new QFrame(window);
  box->setObjectName(QStringLiteral("windowSnackBar"));
  box->setAttribute(Qt::WA_StyledBackground, true);
  const QPalette pal = window->palette();
  box->setStyleSheet(
      QStringLiteral("#windowSnackBar{background:%1;border-radius:8px;}#windowSnackBar QLabel{color:%2;}")
          .arg(pal.color(QPalette::WindowText).name(), pal.color(QPalette::Window).name()));
  auto* row = new QHBoxLayout(box);
  row->setContentsMargins(16, 10, 10, 10);
  if (!bar.icon.isNull()) {
    auto* icon = new QLabel(box);
    icon->setPixmap(bar.icon.pixmap(20, 20));
    row->addWidget(icon, 0, Qt::AlignTop);
  }
  // A tip's bold title over its text, as the main window's own bar draws it.
  auto* lines = new QVBoxLayout();
  lines->setSpacing(2);
  if (!bar.title.isEmpty()) {
    auto* title = new QLabel(bar.title, box);
    title->setTextFormat(Qt::PlainText);
    title->setObjectName(QStringLiteral("snackBarTitle"));
    QFont bold = title->font();
    bold.setBold(true);
    title->setFont(bold);
    lines->addWidget(title);
  }
  auto* label = new QLabel(bar.text, box);
  label->setTextFormat(Qt::PlainText);
  label->setObjectName(QStringLiteral("snackBarText"));
  label->setWordWrap(true);
  // Long text wraps at the window's width less 120, but not below 160: a 400 wide window allows
  // 280.
  label->setMaximumWidth(std::max(160, window->width() - 120));
  lines->addWidget(label);
  row->addLayout(lines);
  QPointer<QFrame> guard(box);
  if (!bar.actionLabel.isEmpty()) {
    auto* button = new QPushButton(bar.actionLabel, box);
    button->setObjectName(QStringLiteral("snackBarAction"));
    // The action may close the window and destroy the bar with it, so the guard is checked
    // afterwards. The action is copied because the bar's data does not outlive this call.
    QObject::connect(button, &QPushButton::clicked, box, [guard, action = bar.action]() {
      if (action) action();
      if (guard) guard->deleteLater();
    });
    row->addWidget(button);
  }
  box->adjustSize();
  box->move((window->width() - box->width()) / 2, window->height() - box->height() - 16);
  box->show();
  box->raise();
  // With the box as context, the timer does nothing if the bar was deleted earlier.
  QTimer::singleShot(durationMs, box, [guard]() {
    if (guard) guard->deleteLater();
  });
}

}  // namespace

bool showSnackBarWhereSeen(QWidget* context, const SnackBar& snackBar) {
  QWidget* window = context ? context->window() : nullptr;
  if (!window || !window->parentWidget()) return showSnackBarIfPossible(context, snackBar);
  // Looks for a host inside the dialog only and stops at its window. showSnackBarIfPossible climbs
  // on through the dialog's parent and would find the main window's host behind it.
  for (QWidget* w = context; w && w != window; w = w->parentWidget())
    if (dynamic_cast<SnackBarHost*>(w)) return showSnackBarIfPossible(context, snackBar);
  SnackBar bar = snackBar;
  // Only a duration of zero or less is replaced: 4 seconds without an action, one hour with one. A
  // bar with an action and the default 4000 still goes after 4 seconds.
  if (bar.durationMs <= 0) bar.durationMs = bar.actionLabel.isEmpty() ? 4000 : 60 * 60 * 1000;
  showInWindow(window, bar, bar.durationMs);
  return true;
}

bool showSnackBarIfPossible(QWidget* context, const SnackBar& snackBar) {
  // A snack bar with an action stays until it is used (a zero duration says so too).
  SnackBar bar = snackBar;
  if (bar.durationMs <= 0) bar.durationMs = bar.actionLabel.isEmpty() ? 4000 : 60 * 60 * 1000;
  for (QWidget* w = context; w; w = w->parentWidget()) {
    if (auto* host = dynamic_cast<SnackBarHost*>(w)) {
      // Plain bars take the simple call; a title or an icon needs the detailed one.
      if (bar.title.isEmpty() && bar.icon.isNull())
        host->showSnackBar(bar.text, bar.durationMs, bar.actionLabel, bar.action);
      else
        host->showDetailedSnackBar(bar);
      return true;
    }
  }
  // A dialog or sheet over the main window shows the bar itself: the host is behind it.
  QWidget* window = context ? context->window() : nullptr;
  // Reached only when no ancestor is a host. A window without a parent gets no bar, and the false
  // result tells the caller that nothing was shown.
  if (window && window->parentWidget()) {
    showInWindow(window, bar, bar.durationMs);
    return true;
  }
  return false;
}

}  // namespace corvelle::app
