#pragma once

#include "widgets/desktop_surfaces.h"

#include <QPointer>
#include <QWidget>

class QLabel;

namespace corvelle::app {

class Navigator;

// The root view. Sign-in does not gate this build, so it hosts the app's navigation with
// the main chat screen at its root, and the snack bars of the whole app.
class AuthGate : public QWidget, public SnackBarHost {
  Q_OBJECT
 public:
  explicit AuthGate(QWidget* parent = nullptr);
  ~AuthGate() override;

  void showSnackBar(const QString& text, int durationMs, const QString& actionLabel,
                    std::function<void()> action) override;

  // Resolves the interface language again (the forced `app_locale`, else the system's
  // preferred languages) and applies it; the views are re-texted when it changed.
  void rebuild();

 protected:
  void changeEvent(QEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  QCoro::Task<> load();
  void retranslate();
  QLabel* _title;
  Navigator* _navigator;
  QPointer<QWidget> _snackBar;  // deletes itself when it times out
};

}  // namespace corvelle::app
