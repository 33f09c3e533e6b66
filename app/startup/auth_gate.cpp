#include "startup/auth_gate.h"

#include "chat_session/session_state.h"
#include "l10n/locale_resolution.h"
#include "l10n/localization.h"
#include "local_inference/local_inference.h"
#include "local_inference/runtimes/runtime_registry.h"
#include "local_inference/runtimes/tamsel_runtime.h"
#include "platform/detach.h"
#include "startup/app_entry.h"
#include "widgets/navigator.h"

#include <QApplication>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

namespace corvelle::app {

AuthGate::AuthGate(QWidget* parent) : QWidget(parent), _navigator(new Navigator(this)) {
  setObjectName(QStringLiteral("authGate"));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(_navigator);

  auto* home = new QWidget();
  home->setObjectName(QStringLiteral("mainChatScreen"));
  auto* homeLayout = new QVBoxLayout(home);
  _title = new QLabel(home);
  _title->setObjectName(QStringLiteral("appTitle"));
  _title->setAlignment(Qt::AlignCenter);
  homeLayout->addStretch();
  homeLayout->addWidget(_title);
  homeLayout->addStretch();
  _navigator->setRoot(home);
  Navigator::setRootNavigator(_navigator);

  // A language change reaches every open window, not only this root: each view sets its
  // texts again from the catalogue when it gets the change event.
  connect(&Localization::instance(), &Localization::changed, this, []() {
    QEvent change(QEvent::LanguageChange);
    for (QWidget* window : QApplication::topLevelWidgets()) QCoreApplication::sendEvent(window, &change);
  });
  QPointer<AuthGate> self(this);
  session().appRootRebuild = [self]() {
    if (self) self->rebuild();
  };
  rebuild();
  retranslate();

  platform::detach(load(), "root view load");
}

void AuthGate::rebuild() {
  Localization::instance().apply(resolveAppLocale(appLocaleOverride(session().sharedPrefs), systemPreferredLocales()));
}

void AuthGate::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::LanguageChange) retranslate();
}

void AuthGate::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  retranslate();  // the window that hosts the root takes its title from the catalogue
}

void AuthGate::retranslate() {
  const auto& texts = AppLocalizations::current();
  _title->setText(texts.appTitle());
  if (QWidget* host = window(); host != this) host->setWindowTitle(texts.appTitle());
}

AuthGate::~AuthGate() {
  if (Navigator::rootNavigator() == _navigator) Navigator::setRootNavigator(nullptr);
  session().appRootRefresh = nullptr;
  session().appRootRebuild = nullptr;
}

QCoro::Task<> AuthGate::load() {
  QPointer<AuthGate> self(this);
  session().appRootRefresh = [self]() {
    if (self) self->update();
  };
  // The local engines are registered before any screen can ask for a model.
  auto& registry = RuntimeRegistry::instance();
  if (registry.runtimes().isEmpty()) registerDefaultRuntimes(registry);
  LocalInference::restoreBackendInfo();
  // Once the first frame with the loaded preferences is up, the window may show.
  QTimer::singleShot(0, this, []() { showDesktopWindow(); });
  co_return;
}

void AuthGate::showSnackBar(const QString& text, int durationMs, const QString& actionLabel,
                            std::function<void()> action) {
  delete _snackBar;
  _snackBar = new QWidget(this);
  _snackBar->setObjectName(QStringLiteral("snackBar"));
  auto* row = new QHBoxLayout(_snackBar);
  auto* label = new QLabel(text, _snackBar);
  label->setObjectName(QStringLiteral("snackBarText"));
  row->addWidget(label);
  if (!actionLabel.isEmpty()) {
    auto* button = new QPushButton(actionLabel, _snackBar);
    button->setObjectName(QStringLiteral("snackBarAction"));
    QPointer<QWidget> bar(_snackBar);
    connect(button, &QPushButton::clicked, this, [bar, action]() {
      if (action) action();
      if (bar) bar->deleteLater();
    });
    row->addWidget(button);
  }
  _snackBar->adjustSize();
  _snackBar->move((width() - _snackBar->width()) / 2, height() - _snackBar->height() - 16);
  _snackBar->show();
  _snackBar->raise();
  QPointer<QWidget> bar(_snackBar);
  QTimer::singleShot(durationMs, this, [bar]() {
    if (bar) bar->deleteLater();
  });
}

}  // namespace corvelle::app
