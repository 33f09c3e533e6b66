// Pictures of each welcome slide, the four getting-started views and the Ollama dialog, in
// light, dark and Arabic; written only when CORVELLE_SCREENSHOT_DIR names a folder. What each
// picture must show is checked either way.

#include "common/await_result.h"
#include "common/temp_home.h"

#include "l10n/localization.h"
#include "model_library/local_model_manager.h"
#include "onboarding/ui/screen_getting_started.h"
#include "onboarding/ui/screen_welcome_enhanced.h"
#include "platform/preferences.h"
#include "shell/themes/app_theme.h"
#include "widgets/navigator.h"

#include <QApplication>
#include <QDialog>
#include <QFile>
#include <QLabel>

#include <gtest/gtest.h>

namespace corvelle::app::setup_screenshots_test {

using platform::Preferences;

// `settle` false takes the first frame, before the screen's own start runs.
void shoot(QWidget& w, const QString& name, bool settle = true) {
  // Later passes handle work that earlier ones queued, so the picture shows a settled screen. With
  // settle false the condition fails at once and no event is handled.
  for (int i = 0; settle && i < 3; ++i) QApplication::processEvents();
  const QString dir = qEnvironmentVariable("CORVELLE_SCREENSHOT_DIR");
  // QPixmap::save does not create folders, so the named one must exist beforehand.
  if (!dir.isEmpty()) w.grab().save(dir + QLatin1Char('/') + name + QStringLiteral(".png"));
}

// Leaves one model looking downloaded: a file at the path the manager itself gives, and a matching
// record in the preferences. It needs a TempHome in place, and the manager must finish
// initialising before its catalogue entry is dereferenced.
void seedOneModel() {
  auto& manager = LocalModelManager::instance();
  test::finish(manager.initialize());
  const LocalModel entry = *manager.catalogueEntry(QStringLiteral("gemma-3-270m-q4"));
  const QString path = manager.modelFilePath(entry, entry.modelFormat);
  QFile f(path);
  f.open(QIODevice::WriteOnly);
  f.write("GGUF" + QByteArray(4096, '\0'));
  const LocalModel done = entry.copyWith({.filePath = path,
                                          .isDownloaded = true,
                                          .downloadedAt = QDateTime::currentDateTime(),
                                          .downloadProgress = 100,
                                          .downloadStatus = DownloadTaskStatus::Complete});
  // The whole list is replaced, so exactly one model is recorded, as a JSON string.
  Preferences::instance().setStringList(QStringLiteral("downloaded_models"),
                                        {QString::fromStdString(done.toJson().dump())});
  // The reset follows both writes, so that the state loaded before them does not linger in the
  // shared manager.
  manager.resetForTesting();
}

TEST(SetupScreenshots, EachSlideAndViewInEachLook) {
  struct Look {
    const char* name;
    const char* brightness;
    const char* locale;
  };
  // Arabic brings the mirrored layout and is shown in light only, so there are three looks rather
  // than four combinations.
  for (const Look& look : {Look{"light", "light", "en"}, Look{"dark", "dark", "en"}, Look{"arabic", "light", "ar"}}) {
    SCOPED_TRACE(look.name);
    // Each look gets a home of its own, made before any preference is written, so a model seeded
    // for one look is absent from the next.
    test::TempHome home;
    LocalModelManager::instance().resetForTesting();
    Preferences::instance().setString(QStringLiteral("brightness"), QString::fromLatin1(look.brightness));
    // The brightness preference has to be written before the theme is applied.
    AppTheme::apply();
    Localization::instance().apply(QLocale(QString::fromLatin1(look.locale)));
    const QString suffix = QLatin1Char('_') + QLatin1String(look.name);

    {
      Navigator nav;
      auto* slides = new ScreenWelcomeEnhanced();
      nav.setRoot(slides);
      nav.resize(960, 760);
      nav.show();
      for (int page = 0; page < slides->pageCount(); ++page) {
        // Pages count from 0 and names from 1: page 0 is the widget slide1 and the picture
        // welcome_slide1_light.
        slides->goToPage(page, false);
        shoot(nav, QStringLiteral("welcome_slide%1").arg(page + 1) + suffix);
        // The slide shown is the one in the viewport, mirrored or not.
        auto* shown = slides->findChild<QWidget*>(QStringLiteral("slide%1").arg(page + 1));
        // The slide's left edge in window coordinates. A slide scrolled off to the left gives a
        // negative x and one waiting to the right a large one; 0 to 59 leaves room for a margin.
        const QPoint at = shown->mapTo(&nav, QPoint(0, 0));
        EXPECT_GE(at.x(), 0);
        EXPECT_LT(at.x(), 60);
      }
    }

    // Getting started, standing alone: a page it opens comes back at once.
    {
      auto screen = std::make_unique<ScreenGettingStarted>();
      screen->resize(820, 900);
      screen->show();
      // No event has run since show(), so this is the state before the model check; the picture
      // below skips settling to keep it.
      EXPECT_EQ(screen->view(), ScreenGettingStarted::View::Loading);
      shoot(*screen, QStringLiteral("getting_started_loading") + suffix, false);
      ASSERT_TRUE(test::waitUntil([&]() { return screen->view() == ScreenGettingStarted::View::Setup; }));
      shoot(*screen, QStringLiteral("getting_started_setup") + suffix);
      // The call returns with the dialog still open, which is why it can be looked up on the next
      // line.
      screen->showOllamaSetupGuide();
      auto* dialog = screen->findChild<QDialog*>(QStringLiteral("ollamaSetupDialog"));
      ASSERT_NE(dialog, nullptr);
      dialog->resize(520, 460);
      shoot(*dialog, QStringLiteral("ollama_dialog") + suffix);
      dialog->reject();
    }
    {
      // Both preferences go in before the screen exists, because Resuming is expected straight
      // after show().
      Preferences::instance().setBool(QStringLiteral("onboarding_download_in_progress"), true);
      Preferences::instance().setString(QStringLiteral("onboarding_model_id"), QStringLiteral("gemma-3-270m-q4"));
      auto screen = std::make_unique<ScreenGettingStarted>();
      screen->resize(820, 700);
      screen->show();
      EXPECT_EQ(screen->view(), ScreenGettingStarted::View::Resuming);
      shoot(*screen, QStringLiteral("getting_started_resuming") + suffix);
      // The next block shares this home and expects HasModels, so the resume marks must go first.
      Preferences::instance().remove(QStringLiteral("onboarding_download_in_progress"));
      Preferences::instance().remove(QStringLiteral("onboarding_model_id"));
    }
    {
      // Seeding comes last, since the Setup view above needs a home without models.
      seedOneModel();
      auto screen = std::make_unique<ScreenGettingStarted>();
      screen->resize(820, 800);
      screen->show();
      ASSERT_TRUE(test::waitUntil([&]() { return screen->view() == ScreenGettingStarted::View::HasModels; }));
      shoot(*screen, QStringLiteral("getting_started_models") + suffix);
    }
    LocalModelManager::instance().resetForTesting();
  }
  Localization::instance().apply(QLocale(QStringLiteral("en")));
}

}  // namespace corvelle::app::setup_screenshots_test
