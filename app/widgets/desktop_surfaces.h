#pragma once

#include "app_services/desktop_mode.h"

#include <QCoroTask>
#include <QIcon>
#include <QString>
#include <QVariant>

#include <functional>

class QWidget;
class QDialog;

namespace corvelle::app {

// Width from which the wide (desktop) layouts apply, inclusive.
inline constexpr double kDesktopBreakpoint = 1000.0;

// The modern desktop layout switch; true when the store is not open or the key is absent.
bool desktopShellEnabled();

// The width-based predicates, for a window width (0 when there is no window).
bool desktopLayoutRequired(double width);
bool desktopShellActive(double width);
bool desktopLayout(double width);
bool desktopLayoutNotRequired(double width);

// The same for a view: the width of its window, 0 for no view.
double contextWidth(const QWidget* context);
bool desktopLayoutRequired(const QWidget* context);
bool desktopShellActive(const QWidget* context);
bool desktopLayout(const QWidget* context);
bool desktopLayoutNotRequired(const QWidget* context);

// A surface's content closes it with a value through this.
using SurfaceBuilder = std::function<QWidget*(QDialog* surface)>;
void closeSurface(QDialog* surface, const QVariant& value);
// Runs whenever a sheet or dialog of the app closed and no other modal one is open: the main
// screen gives the focus back to its composer there.
void setSurfaceClosedHook(std::function<void()> hook);
// Tells that hook that a dialog the app opened on its own (not through the calls below) closed.
void surfaceClosed();

struct SheetOptions {
  QString backgroundColor;  // a CSS colour; empty for the theme's
  int cornerRadius = -1;    // -1 for the theme's
};

// A dialog (at most 560 wide, 80 % of the window high) where the desktop shell is active,
// else a bottom sheet. Resolves to the value the surface was closed with (invalid when
// dismissed).
QCoro::Task<QVariant> showDesktopSheetOrDialog(QWidget* context, SurfaceBuilder builder, SheetOptions options = {});

// A full screen shown as a dialog (28 px margin, at most min(0.82 w, 1100) × min(0.84 h, 820))
// with its own navigation where the shell is active; else pushed as a page onto the
// app's navigation.
QCoro::Task<QVariant> showDesktopScreenDialog(QWidget* context, SurfaceBuilder pageBuilder);

// The box of a screen dialog for a window size.
QSizeF screenDialogBox(QSizeF window);

struct SnackBar {
  QString text;
  int durationMs = 4000;
  QString actionLabel;
  std::function<void()> action;
  // A bold line over the text and an icon before both (one-time tips); empty: none.
  QString title;
  QIcon icon;
};

// A widget that can show snack bars for its descendants.
class SnackBarHost {
 public:
  virtual ~SnackBarHost() = default;
  virtual void showSnackBar(const QString& text, int durationMs, const QString& actionLabel,
                            std::function<void()> action) = 0;
  // A bar with a title or an icon; a host that draws neither shows the title over the text.
  virtual void showDetailedSnackBar(const SnackBar& bar) {
    showSnackBar(bar.title.isEmpty() ? bar.text : bar.title + QLatin1Char('\n') + bar.text, bar.durationMs,
                 bar.actionLabel, bar.action);
  }
};

bool showSnackBarIfPossible(QWidget* context, const SnackBar& snackBar);
// Like showSnackBarIfPossible, but a bar asked for from inside a dialog over the main window
// shows in that dialog, where the person looks and can press its action.
bool showSnackBarWhereSeen(QWidget* context, const SnackBar& snackBar);

}  // namespace corvelle::app
