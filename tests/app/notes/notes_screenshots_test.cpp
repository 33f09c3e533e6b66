// Screenshots of the notes list and a note in light, dark and Arabic, written only when
// CORVELLE_SCREENSHOT_DIR names a folder; the layout checks run either way.

#include "common/temp_home.h"
#include "l10n/localization.h"
#include "notes/note_store.h"
#include "notes/ui/screen_note_detail.h"
#include "notes/ui/screen_notes.h"
#include "platform/preferences.h"
#include "shell/themes/app_theme.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QFile>
#include <QLabel>

namespace corvelle::app {
namespace {

using platform::Preferences;

// Renders the notes list and one full note in three looks and checks direction and button
// placement on the way. The test first writes four notes of different kinds, then for each look
// sets the brightness, applies the theme and the language, and only then builds the screens.
// shoot() shows a widget, lets it settle and grabs it. Theme, language and style sheet are shared
// by the whole process, so they are put back at the end.
void shoot(QWidget& w, const QString& name) {
  w.show();
  // The condition never holds, so this always waits for its whole timeout, which gives layout and
  // painting time to finish before the grab.
  test::waitUntil([] { return false; }, 200);
  const QString dir = qEnvironmentVariable("CORVELLE_SCREENSHOT_DIR");
  // The folder has to exist already, since save() does not create one.
  if (!dir.isEmpty()) w.grab().save(dir + QLatin1Char('/') + name + QStringLiteral(".png"));
}

TEST(NotesScreens, ListAndDetailInEachThemeAndDirection) {
  test::TempHome home;
  NoteStore store = NoteStore::documents();
  const QDateTime now = QDateTime::currentDateTime();
  const auto add = [&](const QString& id, const QString& title, const QDateTime& at, qint64 ms,
                       std::optional<QString> category, const QString& engine, QList<NoteSegment> segments) {
    Note n;
    n.id = id;
    n.title = title;
    n.createdAt = NoteTime::local(at);
    n.durationMs = ms;
    n.category = std::move(category);
    n.engineId = engine;
    n.segments = std::move(segments);
    // Hands back what the store returns; only the first note's result is kept, because that note
    // is extended below.
    return store.write(n);
  };
  Note standup = add("note_1", "Standup: release train and the flaky deploy job", now.addSecs(-3600), 725'000,
                     "Meeting", "whisper-base",
                     {{0, "Morning everyone, quick round on the release."},
                      {14'000, "The deploy job failed twice overnight; Sam is looking into the runner."},
                      {61'500, "We ship on Friday if the smoke tests pass."}});
  standup.actions.set("summary", "The release ships **Friday** once the smoke tests pass; Sam owns the deploy job.");
  standup.qa = {NoteQa{"Who owns the deploy?", "Sam.", NoteTime::local(now)}};
  // Sets the path in the note; the file at that path is created by the lines that follow.
  standup.audioPath = store.prepareAudioFile(standup.id);
  QFile wav(*standup.audioPath);
  ASSERT_TRUE(wav.open(QIODevice::WriteOnly));
  // 4 + 40 = 44 bytes that begin as a WAV file does but hold no sound: the note gets an audio file
  // that exists, not one that plays.
  wav.write(QByteArray("RIFF") + QByteArray(40, '\0'));
  wav.close();
  // The first write had no summary, question or audio path, so the note is stored again, and the
  // result is what the detail screen gets.
  standup = store.write(standup);
  // The bare case: no category, no transcript and less than a minute long.
  add("note_2", "Recording 2026-12-17T18:20", now.addDays(-1), 59'500, std::nullopt, "none", {});
  add("note_3", "Idea for the garden", now.addDays(-3), 93'000, "Idea", "local_audio_model", {{0, "Raised beds."}});
  // 3,599 s is 59 min 59 s, the last second before a full hour.
  add("note_4", "Research notes on batteries", now.addDays(-20), 3'599'000, "Research", "whisper-tiny-en",
      {{0, "Solid state."}});

  struct Look {
    const char* name;
    const char* brightness;
    const char* locale;
  };
  for (const Look& look : {Look{"light", "light", "en"}, Look{"dark", "dark", "en"}, Look{"arabic", "light", "ar"}}) {
    // Set ahead of apply(), which takes no argument and so cannot be told the brightness directly.
    Preferences::instance().setString(QStringLiteral("brightness"), QString::fromLatin1(look.brightness));
    AppTheme::apply();
    Localization::instance().apply(QLocale(QString::fromLatin1(look.locale)));
    {
      // The inner block destroys the list before the detail screen is built and before the next
      // look changes the theme.
      ScreenNotes list;
      list.resize(460, 640);
      shoot(list, QStringLiteral("notes_list_") + QLatin1String(look.name));
      // One side is made a std::string because comparing two char pointers would compare
      // addresses, not text.
      EXPECT_EQ(list.layoutDirection(), look.locale == std::string("ar") ? Qt::RightToLeft : Qt::LeftToRight);
      // The record button stays inside the screen on both sides.
      auto* record = list.findChild<QWidget*>(QStringLiteral("notesRecord"));
      // geometry() is relative to the button's parent, so this check needs the button to stay a
      // direct child of the screen.
      EXPECT_TRUE(list.rect().contains(record->geometry()));
    }
    {
      ScreenNoteDetail detail(standup, {});
      detail.resize(520, 900);
      shoot(detail, QStringLiteral("note_detail_") + QLatin1String(look.name));
    }
  }
  // From here on the shared settings go back to English and light with no style sheet, so tests
  // run later in this process do not inherit the last look.
  Localization::instance().apply(QLocale(QStringLiteral("en")));
  Preferences::instance().setString(QStringLiteral("brightness"), QStringLiteral("light"));
  qApp->setStyleSheet(QString());
  AppTheme::resetForTesting();
}

}  // namespace
}  // namespace corvelle::app
