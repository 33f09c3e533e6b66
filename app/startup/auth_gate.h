#pragma once

#include "startup/load_sequence.h"
#include "widgets/desktop_surfaces.h"

#include <QPointer>
#include <QWidget>

#include <optional>

class QLabel;

namespace corvelle::app {

class MainApp;
class Navigator;

// The root view: the app's navigation with the main chat screen at its root, the themes,
// the snack bars of the whole app, and the load that starts every service in its order.
// A failing load step is logged and said once in a snack bar; the rest still starts.
class AuthGate : public QWidget, public SnackBarHost {
  Q_OBJECT
 public:
  explicit AuthGate(QWidget* parent = nullptr);
  ~AuthGate() override;

  void showSnackBar(const QString& text, int durationMs, const QString& actionLabel,
                    std::function<void()> action) override;
  void showDetailedSnackBar(const SnackBar& bar) override;

  // The main screen while one is shown (none while the first-run screens stand in its place).
  MainApp* mainScreen() const;
  // The report of the load once it finished.
  const std::optional<LoadReport>& loadReport() const { return _report; }
  // The load's groups in their order.
  QList<LoadGroup> loadGroups();

  // Resolves the interface language again (the forced `app_locale`, else the system's
  // preferred languages) and applies it; the views are re-texted when it changed.
  void rebuild();

 Q_SIGNALS:
  void loaded();

 protected:
  void changeEvent(QEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  QCoro::Task<> load();
  void refreshRoot();
  void retranslate();
  Navigator* _navigator;
  // The main screen hands its place to the first-run screens on a new home and a new one is
  // built when they end: never a pointer to one that is gone.
  QPointer<MainApp> _main;
  bool _schedulesStarted = false;
  QPointer<QWidget> _snackBar;  // deletes itself when it times out
  std::optional<LoadReport> _report;
};

}  // namespace corvelle::app
