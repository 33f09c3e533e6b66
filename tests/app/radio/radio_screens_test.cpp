// The radio page on real FLAC files, a real library file and the host's model on 127.0.0.1:
// from the folder prompt to on air, intros and the DJ log, in light, dark and Arabic.
// Screenshots are written only when CORVELLE_SCREENSHOT_DIR names a folder.
#include "radio/ui/radio_pane.h"

#include "common/http_peer.h"
#include "common/temp_home.h"
#include "l10n/localization.h"
#include "music_files.h"
#include "platform/preferences.h"
#include "pulse_rig.h"
#include "radio/music/local_folder_source.h"
#include "radio/radio_feature.h"
#include "shell/themes/app_theme.h"

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QCoroNetworkReply>
#include <QDialog>
#include <QDir>
#include <QKeyEvent>
#include <QLabel>
#include <QListWidget>
#include <QMenu>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPushButton>
#include <QTimer>
#include <QToolButton>

#include <gtest/gtest.h>

#include <thread>

namespace corvelle::app {
namespace {

using platform::Preferences;
using namespace std::chrono_literals;

void shoot(QWidget& w, const QString& name) {
  test::waitUntil([] { return false; }, 150);
  const QString dir = qEnvironmentVariable("CORVELLE_SCREENSHOT_DIR");
  if (!dir.isEmpty()) w.grab().save(dir + QLatin1Char('/') + name + QStringLiteral(".png"));
}

QCoro::Task<QString> askPeer(QString url, QString prompt) {
  auto manager = std::make_unique<QNetworkAccessManager>();
  QNetworkReply* reply = manager->post(QNetworkRequest{QUrl(url)}, prompt.toUtf8());
  co_await reply;
  reply->deleteLater();
  if (reply->error() != QNetworkReply::NoError) throw std::runtime_error(reply->errorString().toStdString());
  co_return QString::fromUtf8(reply->readAll());
}

// The folder picker's answer. (A coroutine lambda with captures would have its captures
// destroyed twice by this compiler.)
QCoro::Task<std::optional<QString>> answerPick(QString folder) { co_return folder; }

template <typename T>
T* part(QWidget& w, const char* name) {
  return w.findChild<T*>(QString::fromLatin1(name));
}

TEST(RadioScreens, FromThePromptToTheDjLogInEachLook) {
  std::string whyNot;
  if (!test::PulseRig::shared(&whyNot)) GTEST_SKIP() << "no private PulseAudio: " << whyNot;
  HttpPeer peer;
  peer.server.Post("/pick", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"pick": 1, "intro": "Up next, a calm one for the evening."})", "text/plain");
  });
  peer.start();
  const QString url = peer.url(QStringLiteral("/pick"));
  const RadioPane::FolderPicker systemPicker = RadioPane::folderPicker();

  struct Look {
    const char* name;
    const char* brightness;
    const char* locale;
  };
  for (const Look& look : {Look{"light", "light", "en"}, Look{"dark", "dark", "en"}, Look{"arabic", "light", "ar"}}) {
    SCOPED_TRACE(look.name);
    test::TempHome home;
    const QString music = home.file(QStringLiteral("Music"));
    for (const char* name : {"Evening Tide", "Harbour Lights", "Northern Road"}) {
      QString error;
      const QString title = QString::fromLatin1(name);
      ASSERT_TRUE(test::writeFlac(
          music + QLatin1Char('/') + title + QStringLiteral(".flac"), 12,
          {title, title + QStringLiteral(" Trio"), title + QStringLiteral(" Sessions"), {QStringLiteral("Jazz")}, 2021},
          &error))
          << error.toStdString();
    }
    Preferences::instance().setString(QStringLiteral("brightness"), QString::fromLatin1(look.brightness));
    Preferences::instance().setBool(QStringLiteral("radio_dj_enabled"), true);
    Preferences::instance().setString(QStringLiteral("radio_dj_frequency"), QStringLiteral("aggressive"));
    AppTheme::apply();
    Localization::instance().apply(QLocale(QString::fromLatin1(look.locale)));
    const QString name = QLatin1String(look.name);

    // A scan slow enough to be seen: each file's tags take a moment.
    RadioScreen::Parts parts;
    parts.tagReader = [](const QString& path) {
      std::this_thread::sleep_for(400ms);
      return readTagsWithMetadataReader(path);
    };
    parts.modelCall = [url](QString prompt) { return askPeer(url, std::move(prompt)); };
    parts.libraryPath = home.file(QStringLiteral("radio_library.db"));
    RadioPane pane(false, parts);
    bool closed = false;
    pane.onClose = [&] { closed = true; };
    pane.resize(640, 620);
    pane.show();

    // No folder yet: the prompt offers the folder picker.
    ASSERT_NE(part<QLabel>(pane, "radioHeadline"), nullptr);
    if (look.locale == std::string("en")) EXPECT_EQ(part<QLabel>(pane, "radioHeadline")->text(), "AI Radio");
    EXPECT_EQ(pane.layoutDirection(), look.locale == std::string("ar") ? Qt::RightToLeft : Qt::LeftToRight);
    shoot(pane, QStringLiteral("radio_empty_") + name);
    RadioPane::folderPicker() = [music](QWidget*) { return answerPick(music); };
    part<QPushButton>(pane, "radioChooseFolder")->click();
    ASSERT_TRUE(test::waitUntil([&] { return pane.screen() != nullptr; }));
    EXPECT_EQ(Preferences::instance().getString(QStringLiteral("radio_music_dir"), QString()), music);
    EXPECT_TRUE(part<QCheckBox>(pane, "radioDjSwitch")->isChecked());
    EXPECT_TRUE(part<QComboBox>(pane, "radioFrequency")->isVisible());

    RadioScreen* screen = pane.screen();
    part<QPushButton>(pane, "radioStart")->click();
    ASSERT_TRUE(test::waitUntil([&] { return part<QLabel>(pane, "radioProgress")->isVisible(); }));
    EXPECT_FALSE(part<QPushButton>(pane, "radioStart")->isEnabled());
    shoot(pane, QStringLiteral("radio_scanning_") + name);
    ASSERT_TRUE(test::waitUntil([&] { return screen->station() && screen->station()->nowPlaying(); }, 20000));
    ASSERT_TRUE(test::waitUntil([&] { return !part<QLabel>(pane, "radioProgress")->isVisible(); }));
    shoot(pane, QStringLiteral("radio_playing_") + name);

    // The host's intro over the second track, then logged on its entry.
    ASSERT_TRUE(test::waitUntil([&] { return screen->station()->speaking(); }, 20000));
    shoot(pane, QStringLiteral("radio_intro_") + name);
    auto* log = part<QListWidget>(pane, "radioLog");
    ASSERT_TRUE(test::waitUntil(
        [&] { return log->count() == 2 && log->item(0)->text().contains("Up next, a calm one for the evening."); },
        30000));
    shoot(pane, QStringLiteral("radio_dj_log_") + name);
    // The queued rows show exactly what the station holds ahead.
    EXPECT_EQ(part<QListWidget>(pane, "radioUpNext")->count(), screen->station()->queue().upcoming().size());

    if (look.name == std::string("light")) {
      // The menu key on a row opens its menu; Copy copies it and says so where the row is.
      log->setFocus();
      log->setCurrentRow(0);
      QTimer::singleShot(100, [] {
        if (auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget()))
          menu->findChild<QAction*>(QStringLiteral("radioRowCopy"))->trigger(), menu->close();
      });
      QContextMenuEvent key(QContextMenuEvent::Keyboard, QPoint(-1, -1));
      QCoreApplication::sendEvent(log->viewport(), &key);
      test::waitUntil([] { return false; }, 300);
      EXPECT_TRUE(QApplication::clipboard()->text().endsWith(QStringLiteral("Up next, a calm one for the evening.")))
          << QApplication::clipboard()->text().toStdString();
      EXPECT_NE(pane.window()->findChild<QLabel*>(QStringLiteral("copiedBubble")), nullptr);
      // A queued row copies its artist and title the same way.
      auto* upNext = part<QListWidget>(pane, "radioUpNext");
      ASSERT_TRUE(test::waitUntil([&] { return upNext->count() == 1; }, 10000));
      upNext->setFocus();
      upNext->setCurrentRow(0);
      QTimer::singleShot(100, [] {
        if (auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget()))
          menu->findChild<QAction*>(QStringLiteral("radioRowCopy"))->trigger(), menu->close();
      });
      QContextMenuEvent queued(QContextMenuEvent::Keyboard, QPoint(-1, -1));
      QCoreApplication::sendEvent(upNext->viewport(), &queued);
      test::waitUntil([] { return false; }, 300);
      EXPECT_TRUE(QApplication::clipboard()->text().contains(QStringLiteral(" — ")))
          << QApplication::clipboard()->text().toStdString();

      // A rescan that would empty the library asks first; Cancel keeps the tracks.
      QDir(music).removeRecursively();
      QDir().mkpath(music);
      QTimer::singleShot(2000, [] {
        for (QWidget* w : QApplication::topLevelWidgets())
          if (w->objectName() == QStringLiteral("radioClearQuestion") && w->isVisible())
            w->findChild<QPushButton*>(QStringLiteral("radioClearCancel"))->click();
      });
      part<QPushButton>(pane, "radioRescan")->click();
      ASSERT_TRUE(
          test::waitUntil([&] { return screen->status().startsWith(QStringLiteral("Rescan complete")); }, 15000));
      EXPECT_EQ(screen->status(), QStringLiteral("Rescan complete: 3 tracks found"));

      // A narrow window puts the frequency choice on its own line.
      pane.resize(420, 620);
      test::waitUntil([] { return false; }, 100);
      EXPECT_GT(part<QComboBox>(pane, "radioFrequency")->y(), part<QCheckBox>(pane, "radioDjSwitch")->y());
      shoot(pane, QStringLiteral("radio_narrow_") + name);
    }

    // Stop keeps the person on the page; Start is offered again.
    part<QPushButton>(pane, "radioStop")->click();
    ASSERT_TRUE(test::waitUntil(
        [&] { return !screen->station() && part<QPushButton>(pane, "radioStart")->isEnabled(); }, 15000));
    EXPECT_TRUE(pane.isVisible());
    EXPECT_FALSE(closed);
    if (look.locale == std::string("en")) EXPECT_EQ(screen->status(), QStringLiteral("Stopped"));

    // A folder with nothing to play says so by name.
    const QString empty = home.file(QStringLiteral("Empty"));
    QDir().mkpath(empty);
    RadioPane::folderPicker() = [empty](QWidget*) { return answerPick(empty); };
    part<QToolButton>(pane, "radioOtherFolder")->click();
    test::waitUntil([] { return false; }, 100);
    part<QPushButton>(pane, "radioStart")->click();
    ASSERT_TRUE(test::waitUntil(
        [&] {
          return screen->station() && !part<QPushButton>(pane, "radioStop")->isHidden() &&
                 screen->status().contains(empty);
        },
        15000));
    EXPECT_FALSE(part<QPushButton>(pane, "radioStart")->isEnabled());
    shoot(pane, QStringLiteral("radio_error_") + name);
    part<QPushButton>(pane, "radioStop")->click();
    ASSERT_TRUE(test::waitUntil([&] { return part<QPushButton>(pane, "radioStart")->isEnabled(); }, 15000));

    // Escape leaves the page.
    QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
    QCoreApplication::sendEvent(&pane, &escape);
    EXPECT_TRUE(closed);
    RadioPane::folderPicker() = systemPicker;
  }
  Localization::instance().apply(QLocale(QStringLiteral("en")));
  Preferences::instance().setString(QStringLiteral("brightness"), QStringLiteral("light"));
  qApp->setStyleSheet(QString());
  AppTheme::resetForTesting();
}

// A saved folder that has gone since opens on the prompt; the sidebar shows the radio only
// while its remote switch is on.
TEST(RadioScreens, AGoneFolderOpensThePrompt) {
  test::TempHome home;
  Preferences::instance().setString(QStringLiteral("radio_music_dir"), home.file(QStringLiteral("gone")));
  RadioPane pane(true);
  EXPECT_NE(part<QLabel>(pane, "radioHeadline"), nullptr);
  EXPECT_EQ(pane.screen(), nullptr);
  EXPECT_EQ(part<QLabel>(pane, "radioPageTitle"), nullptr);  // the shell titles it
  EXPECT_FALSE(RadioFeature::enabled());
}

}  // namespace
}  // namespace corvelle::app
