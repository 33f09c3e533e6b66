#pragma once

// What the settings page tests share: a window that records its snack bars, and a test with a
// fresh home whose session reads the shared preferences.

#include "chat_session/session_state.h"
#include "common/temp_home.h"
#include "platform/preferences.h"
#include "widgets/desktop_surfaces.h"
#include "widgets/settings_rows.h"

#include <QStringList>
#include <QVBoxLayout>
#include <QWidget>

#include <gtest/gtest.h>

#include <functional>
#include <memory>

namespace corvelle::test {

// A window of a given size, laid out as a column, that records the snack bars shown in it.
class SettingsHost : public QWidget, public app::SnackBarHost {
 public:
  explicit SettingsHost(int width = 1000, int height = 760) {
    resize(width, height);
    new QVBoxLayout(this);
  }
  void showSnackBar(const QString& text, int, const QString&, std::function<void()>) override { bars << text; }
  QStringList bars;
};

class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home = std::make_unique<TempHome>();
    platform::Preferences::setPrefix(QStringLiteral("ollama."));
    app::resetSessionForTesting();
    app::session().sharedPrefs = &platform::Preferences::instance();
  }
  void TearDown() override {
    app::resetSessionForTesting();
    home.reset();
  }
  platform::Preferences& prefs() { return platform::Preferences::instance(); }
  std::unique_ptr<TempHome> home;
};

// The toggle row of that name under `page`; null when there is none.
inline app::screen_settings::SettingsToggle* toggleNamed(QWidget* page, const char* name) {
  return page->findChild<app::screen_settings::SettingsToggle*>(QString::fromLatin1(name));
}

}  // namespace corvelle::test
