#pragma once

#include "shell/main_app.h"
#include "widgets/desktop_surfaces.h"
#include "widgets/navigator.h"

#include <QStringList>
#include <QVBoxLayout>
#include <QWidget>

namespace corvelle::test {

// The window around the main screen, as the app's root view holds it: a root navigation with
// the main screen at its root, keeping the snack bars shown over it.
class MainScreenWindow : public QWidget, public app::SnackBarHost {
 public:
  QStringList snacks;
  app::Navigator* navigator = nullptr;
  app::MainApp* screen = nullptr;
  void showSnackBar(const QString& text, int, const QString&, std::function<void()>) override { snacks << text; }
  // Builds the window at 1280 x 820, shows it and asks for it to become active.
  void build() {
    resize(1280, 820);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    navigator = new app::Navigator(this);
    layout->addWidget(navigator);
    screen = new app::MainApp();
    navigator->setRoot(screen);
    app::Navigator::setRootNavigator(navigator);
    show();
    activateWindow();
  }
  ~MainScreenWindow() override {
    if (app::Navigator::rootNavigator() == navigator) app::Navigator::setRootNavigator(nullptr);
  }
};

}  // namespace corvelle::test
