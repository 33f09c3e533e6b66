/*
 * Drives the character widgets in a temporary home: the card grid with its detail sheet, greeting
 * chooser, import and export, then the card editor, the mascot and the identity sheet. Most tests
 * begin with a ScreenHome, which reloads CharacterManager's static state and collects the chat
 * entries that start() produces. Coroutine steps are run as a task, answered through the dialog
 * they open, and awaited through a done flag. Child widgets are found by object name, so renaming
 * one breaks these tests. Process-wide state such as the file dialogs is put back at a test's end.
 */
#include "characters/character_import.h"
#include "characters/character_manager.h"
#include "characters/ui/character_avatar.h"
#include "characters/ui/character_mascot.h"
#include "characters/ui/rp_identity_sheet.h"
#include "characters/ui/screen_character_editor.h"
#include "characters/ui/screen_characters.h"
#include "characters/user_persona.h"
#include "common/temp_home.h"
#include "l10n/localization.h"
#include "platform/preferences.h"
#include "shell/themes/app_theme.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDialog>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>

#include <nlohmann/json.hpp>

#include <sys/stat.h>

using namespace corvelle::app;
using corvelle::test::TempHome;
using corvelle::test::waitUntil;

namespace {

// The home member is declared first, so the temporary home is in place before initialize() runs
// and is still there when the destructor body resets the manager.
struct ScreenHome {
  TempHome home;
  // Entries handed to the chat list writer, in the order the chats were started.
  QStringList chats;
  ScreenHome() {
    CharacterManager::resetForTesting();
    CharacterManager::initialize();
    // The writer keeps a pointer to this object, so chats may be started only while the ScreenHome
    // is alive. Returning true reports the entry as stored.
    CharacterChatLauncher::setChatListWriter([this](const QString& entry) {
      chats << entry;
      return true;
    });
    // The identity question was answered before.
    markIdentityPromptShown();
  }
  // Tests declare their ScreenHome before any stack widget, so those widgets are already destroyed
  // here and the list holds just heap leftovers. A stack widget declared earlier would still be
  // listed and would wrongly be given to deleteLater().
  ~ScreenHome() {
    for (auto* w : QApplication::topLevelWidgets()) w->deleteLater();
    QCoreApplication::processEvents();
    CharacterManager::resetForTesting();
  }
};

// Returns null while no such dialog is up, which lets callers poll it. The visibility check skips
// a dialog that was dismissed but not yet destroyed, since one test opens the greeting chooser
// twice under the same name.
QDialog* openDialog(const char* name) {
  for (auto* w : QApplication::topLevelWidgets())
    if (auto* d = qobject_cast<QDialog*>(w); d && d->objectName() == QLatin1String(name) && d->isVisible()) return d;
  return nullptr;
}

// The first message and two alternates make three choices, numbered from 0, so characterGreeting_2
// is "Third".
CharacterCard greeter() {
  CharacterCard card;
  card.id = QStringLiteral("greeter");
  card.name = QStringLiteral("Greeter");
  card.firstMes = QStringLiteral("First");
  card.alternateGreetings = {QStringLiteral("Second"), QStringLiteral("Third")};
  return card;
}

}  // namespace

TEST(CharacterScreens, SearchFindsNamesAndTagsInAnyCase) {
  ScreenHome home;
  ScreenCharacters screen;
  // A fresh home holds no custom cards, so the 15 shown are the built-in ones.
  EXPECT_EQ(screen.shownIds().size(), 15);
  auto* search = screen.findChild<QLineEdit*>(QStringLiteral("charactersSearch"));
  search->setText(QStringLiteral("PIRATES"));  // only a tag says so
  EXPECT_EQ(screen.shownIds(), QStringList{QStringLiteral("pirate_captain")});
  // A query of spaces counts as no query: the full grid returns instead of a search for blanks.
  search->setText(QStringLiteral("   "));
  EXPECT_EQ(screen.shownIds().size(), 15);
  search->setText(QStringLiteral("no such character"));
  EXPECT_TRUE(screen.shownIds().isEmpty());
  // The screen is not shown in this test, so isVisible() would be false for any child; isHidden()
  // tells whether the label itself was hidden.
  EXPECT_FALSE(screen.findChild<QLabel*>(QStringLiteral("charactersEmpty"))->isHidden());
}

TEST(CharacterScreens, BuiltInDetailOffersExportOnly) {
  ScreenHome home;
  ScreenCharacters screen;
  // This card is both built in and equipped with a mascot, so one sheet can prove that edit and
  // delete are absent while the mascot switch is present.
  auto* sheet = screen.openDetail(*CharacterManager::getById(QStringLiteral("orvik")));
  EXPECT_TRUE(sheet->findChild<QPushButton*>(QStringLiteral("characterExport")));
  EXPECT_FALSE(sheet->findChild<QPushButton*>(QStringLiteral("characterEdit")));
  EXPECT_FALSE(sheet->findChild<QPushButton*>(QStringLiteral("characterDelete")));
  EXPECT_TRUE(sheet->findChild<QWidget*>(QStringLiteral("characterMascotSwitch")));
  sheet->close();
}

// Names, tags and creators come from other people's cards: markup in them is shown as text.
TEST(CharacterScreens, CardTextsAreNeverMarkup) {
  ScreenHome home;
  CharacterCard card;
  card.id = QStringLiteral("markup");
  card.name = QStringLiteral("<b>Bold</b>");
  card.creator = QStringLiteral("<img src=\"x.png\" width=\"4000\">");
  card.tags = {QStringLiteral("<i>tag</i>")};
  // Saved before the screen is built, so the grid has a tile for it as well as the sheet.
  CharacterManager::save(card);
  ScreenCharacters screen;
  auto* sheet = screen.openDetail(card);
  QList<QLabel*> labels = screen.findChildren<QLabel*>() + sheet->findChildren<QLabel*>();
  int checked = 0;
  for (QLabel* label : labels) {
    // QLabel's default AutoText format guesses rich text from strings like these, so each label
    // that holds a '<' must have been set to PlainText explicitly.
    if (!label->text().contains(QLatin1Char('<'))) continue;
    SCOPED_TRACE(label->text().toStdString());
    EXPECT_EQ(label->textFormat(), Qt::PlainText);
    ++checked;
  }
  // The count keeps the loop from passing merely because no label with markup was found.
  EXPECT_GE(checked, 4);  // tile name and tag, sheet name and creator
  sheet->close();
}

// A card of megabytes lays out only the head of each text, so the grid and the sheet open at once.
TEST(CharacterScreens, HugeCardTextsAreShownByTheirHead) {
  ScreenHome home;
  CharacterCard card;
  card.id = QStringLiteral("huge");
  // The same two million characters serve as name, creator and tag below, so each place that shows
  // one of them has to shorten it.
  card.name = QString(2'000'000, QLatin1Char('n'));
  card.description = QString(2'000'000, QLatin1Char('d'));
  card.firstMes = QString(2'000'000, QLatin1Char('f'));
  card.creator = card.name;
  card.tags = {card.name};
  // Past the bounds save() keeps now, as a card an older build stored may be: shown directly.
  ScreenCharacters screen;
  auto* sheet = screen.openDetail(card);
  // A failure prints just 20 characters of the label, because the whole text could be megabytes
  // long.
  for (QLabel* label : screen.findChildren<QLabel*>() + sheet->findChildren<QLabel*>())
    EXPECT_LE(label->text().size(), 2000) << label->text().left(20).toStdString();
  // The window title is not a label, so the loop above does not cover it.
  EXPECT_LE(sheet->windowTitle().size(), 2000);
  sheet->close();
}

TEST(CharacterScreens, GreetingChooserStartsWithTheChosenGreeting) {
  ScreenHome home;
  CharacterManager::save(greeter());
  ScreenCharacters screen;
  bool done = false;
  // A lambda coroutine reads its captures through the lambda object, so run has to be a named
  // variable that outlives the task; a temporary lambda would leave the resumed coroutine with
  // dangling captures.
  auto run = [&]() -> QCoro::Task<> {
    co_await screen.start(greeter());
    done = true;
  };
  // A QCoro task starts running at the call and goes on to its first suspension. It then waits for
  // the chooser's answer, while the test goes on to give it.
  auto task = run();
  ASSERT_TRUE(waitUntil([] { return openDialog("characterGreetingChooser") != nullptr; }));
  auto* chooser = openDialog("characterGreetingChooser");
  // One button for each of the three greetings, and no other push button in the dialog.
  EXPECT_EQ(chooser->findChildren<QPushButton*>().size(), 3);
  // Every row shows its greeting's whole line: the label inside gets the height it needs.
  ASSERT_TRUE(QTest::qWaitForWindowExposed(chooser));
  for (auto* option : chooser->findChildren<QPushButton*>()) {
    auto* text = option->findChild<QLabel*>();
    ASSERT_TRUE(text);
    EXPECT_GE(text->height(), text->fontMetrics().lineSpacing()) << option->objectName().toStdString();
    // The label is a child of the button, so its geometry is in the button's coordinates and its
    // bottom can be compared with the button's height directly.
    EXPECT_LE(text->geometry().bottom(), option->height()) << option->objectName().toStdString();
  }
  chooser->findChild<QPushButton*>(QStringLiteral("characterGreeting_2"))->click();
  ASSERT_TRUE(waitUntil([&] { return done; }));
  ASSERT_EQ(home.chats.size(), 1);
  EXPECT_TRUE(home.chats.first().contains(QStringLiteral("Third")));

  // Dismissing the chooser starts nothing.
  done = false;
  // The flag is cleared before this call, since the wait below would otherwise pass at once on the
  // value left by the first run.
  auto again = run();
  ASSERT_TRUE(waitUntil([] { return openDialog("characterGreetingChooser") != nullptr; }));
  openDialog("characterGreetingChooser")->reject();
  ASSERT_TRUE(waitUntil([&] { return done; }));
  // The single entry is still the one from the first run.
  EXPECT_EQ(home.chats.size(), 1);
}

TEST(CharacterScreens, EditorSaveKeepsOnlyItsParameters) {
  ScreenHome home;
  CharacterCard card;
  card.id = QStringLiteral("edited");
  card.name = QStringLiteral("Ed");
  // A date ten days back shows whether saving keeps the creation time or stamps the current one.
  card.createdAt = QDateTime::currentDateTime().addDays(-10);
  // One parameter that the editor drops and one that it keeps.
  card.modelParams = {{QStringLiteral("top_k"), 40}, {QStringLiteral("temperature"), 0.5}};
  CharacterManager::save(card);
  ScreenCharacterEditor editor(card);
  // Each line is one greeting, trimmed, with blank lines dropped: these four lines give "one" and
  // "two".
  editor.findChild<QPlainTextEdit*>(QStringLiteral("characterEditorAlternates"))
      ->setPlainText(QStringLiteral("  one \n\n   \ntwo"));
  const auto saved = editor.save();
  ASSERT_TRUE(saved);
  // The two are temperature, kept at the card's 0.5, and penaltyRepeat, which the card lacked and
  // the editor fills in as 1.1. The card's top_k is gone.
  ASSERT_EQ(saved->modelParams.size(), 2u);
  EXPECT_EQ(saved->param(QStringLiteral("temperature")), 0.5);
  EXPECT_EQ(saved->param(QStringLiteral("penaltyRepeat")), 1.1);
  EXPECT_FALSE(saved->param(QStringLiteral("top_k")));
  EXPECT_EQ(saved->alternateGreetings, QStringList({QStringLiteral("one"), QStringLiteral("two")}));
  EXPECT_EQ(saved->createdAt, card.createdAt);

  // A blank name is refused.
  editor.findChild<QLineEdit*>(QStringLiteral("characterEditorName"))->setText(QStringLiteral("  "));
  // A refused save returns no card and reveals the error label next to the field.
  EXPECT_FALSE(editor.save());
  EXPECT_FALSE(editor.findChild<QLabel*>(QStringLiteral("characterEditorNameError"))->isHidden());
}

TEST(CharacterScreens, NewCardAvatarIsPendingAndScaled) {
  ScreenHome home;
  const QString picture = home.home.file(QStringLiteral("big.jpg"));
  // A 1600 pixel wide JPEG has to come back as a PNG 512 pixels wide, so both the scaling and the
  // conversion are seen.
  QImage(1600, 800, QImage::Format_RGB32).save(picture, "JPG");
  // Passing no card opens the editor for a new one.
  ScreenCharacterEditor editor(std::nullopt);
  ASSERT_TRUE(editor.setAvatarFromFile(picture));
  const QString avatar = *editor.avatarPath();
  EXPECT_TRUE(QFileInfo(avatar).fileName().startsWith(QStringLiteral("pending_")));
  EXPECT_TRUE(avatar.endsWith(QStringLiteral(".png")));
  EXPECT_EQ(QImage(avatar).width(), 512);
  editor.findChild<QLineEdit*>(QStringLiteral("characterEditorName"))->setText(QStringLiteral("New"));
  const auto saved = editor.save();
  ASSERT_TRUE(saved);
  // Saving keeps the pending file's path as it is, so the name with its prefix is what the card
  // stores.
  EXPECT_EQ(saved->avatarPath, avatar);

  // Choosing a voice and then Automatic saves no voice.
  editor.setVoice(CharacterVoice{QStringLiteral("v"), QStringLiteral("en_US")});
  editor.setVoice(std::nullopt);
  EXPECT_FALSE(editor.save()->voice);
  // Neither value passes through unchanged: 1.3 becomes 1.0 and 0.35 becomes -1.0.
  EXPECT_EQ(ScreenCharacterEditor::enginePitch(1.3), 1.0);
  EXPECT_EQ(ScreenCharacterEditor::engineRate(0.35), -1.0);
}

TEST(CharacterScreens, MascotRules) {
  ScreenHome home;
  const auto orvik = *CharacterManager::getById(QStringLiteral("orvik"));
  EXPECT_FALSE(CharacterMascot::imageFor(orvik, false).isNull());
  EXPECT_NE(CharacterMascot::imageFor(orvik, false), CharacterMascot::imageFor(orvik, true));

  // File sprites fall back to the avatar; a missing avatar file shows nothing.
  auto card = orvik;
  // The path names a file that is not created, and the active sprite is cleared, so the avatar is
  // what remains to show. This works on a copy; orvik itself stays intact for the checks below.
  card.capabilities->mascotIdle = home.home.file(QStringLiteral("sprite.png"));
  card.capabilities->mascotActive.reset();
  EXPECT_EQ(CharacterMascot::imageFor(card, true), CharacterImages::load(*orvik.avatarPath));
  card.avatarPath = home.home.file(QStringLiteral("deleted.png"));
  EXPECT_TRUE(CharacterMascot::imageFor(card, false).isNull());

  CharacterMascot mascot;
  mascot.setCard(orvik);
  // Clicks go through the mascot to the widget beneath it.
  EXPECT_TRUE(mascot.testAttribute(Qt::WA_TransparentForMouseEvents));
  EXPECT_EQ(mascot.size(), QSize(96, 96));
  // The animation follows visibility: showing starts it and hiding stops it, so a hidden mascot is
  // not animated.
  mascot.show();
  EXPECT_TRUE(mascot.animating());
  mascot.hide();
  EXPECT_FALSE(mascot.animating());
  // For the same first argument, true moves x by 5.0, twice the 2.5 that false gives.
  EXPECT_DOUBLE_EQ(CharacterMascot::motion(0.25, true).x(), 5.0);
  EXPECT_DOUBLE_EQ(CharacterMascot::motion(0.25, false).x(), 2.5);
}

TEST(CharacterScreens, IdentityDialogRefusesBlankName) {
  TempHome home;
  RpIdentitySheet sheet(QString(), QString(), QStringLiteral("T"), QStringLiteral("Skip"), std::nullopt);
  sheet.show();
  sheet.findChild<QLineEdit*>(QStringLiteral("rpIdentityName"))->setText(QStringLiteral("   "));
  sheet.findChild<QPushButton*>(QStringLiteral("rpIdentitySave"))->click();
  // A refused name leaves the sheet open with the error showing, so the person can correct it.
  EXPECT_TRUE(sheet.isVisible());
  EXPECT_FALSE(sheet.findChild<QLabel*>(QStringLiteral("rpIdentityError"))->isHidden());
  sheet.findChild<QLineEdit*>(QStringLiteral("rpIdentityName"))->setText(QStringLiteral(" Kim "));
  sheet.findChild<QPushButton*>(QStringLiteral("rpIdentitySave"))->click();
  ASSERT_TRUE(sheet.result());
  // The name comes back as typed, spaces included; blankness is judged on the trimmed text, but
  // the result is not trimmed.
  EXPECT_EQ(sheet.result()->first, QStringLiteral(" Kim "));
}

// Import asks once; a cancelled disclaimer imports nothing and is asked again. Export writes
// where the person chose.
TEST(CharacterScreens, ImportDisclaimerAndExport) {
  ScreenHome home;
  auto& dialogs = CharacterFileDialogs::instance();
  // The dialogs object is shared by the process and its new callbacks refer to this test's locals,
  // so the copy is put back as the last step.
  const auto saved = dialogs;
  const QString card = home.home.file(QStringLiteral("ada.json"));
  {
    // The inner scope closes the file, which flushes it, before the import reads it.
    QFile file(card);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(R"({"name":"Ada","description":"d"})");
  }
  // Counts how often the file picker was reached, which tells a refused disclaimer from an import
  // that got further.
  int picks = 0;
  dialogs.pickImportFile = [&](QWidget*) {
    ++picks;
    return card;
  };
  const QString target = home.home.file(QStringLiteral("chosen/out.json"));
  QDir().mkpath(QFileInfo(target).path());
  QString suggested;
  dialogs.pickExportPath = [&](QWidget*, QString name) {
    suggested = name;
    return target;
  };
  ScreenCharacters screen;
  // Runs one import to its end. The disclaimer is up as soon as run() returns, so it is looked up
  // without waiting; when none appears, accept has no effect.
  const auto importOnce = [&](bool accept) {
    bool done = false;
    auto run = [&]() -> QCoro::Task<> {
      co_await screen.importCard();
      done = true;
    };
    auto task = run();
    if (auto* disclaimer = openDialog("characterImportDisclaimer")) {
      if (accept)
        disclaimer->accept();
      else
        disclaimer->reject();
    }
    EXPECT_TRUE(waitUntil([&] { return done; }));
  };
  importOnce(false);
  EXPECT_EQ(picks, 0);
  importOnce(true);
  EXPECT_EQ(picks, 1);
  ASSERT_EQ(CharacterManager::customs().size(), 1);
  importOnce(true);  // no disclaimer any more
  EXPECT_EQ(picks, 2);
  // Importing the same file twice makes two cards, so the grid shows 15 built-in plus 2 custom
  // ones.
  EXPECT_EQ(screen.shownIds().size(), 17);

  const auto ada = CharacterManager::customs().first();
  EXPECT_TRUE(screen.exportCard(ada));
  EXPECT_EQ(suggested, QStringLiteral("Ada.json"));
  QFile written(target);
  ASSERT_TRUE(written.open(QIODevice::ReadOnly));
  // The imported file had its name at the top level; the exported card carries it under "data".
  EXPECT_EQ(nlohmann::ordered_json::parse(written.readAll().toStdString())["data"]["name"], "Ada");
  dialogs = saved;
}

// A large picture still shows, kept at the size avatars and sprites are drawn at, so the
// cache and each repaint of the chat list stay small.
TEST(CharacterScreens, LargeAvatarsLoadAtABoundedSize) {
  TempHome home;
  CharacterImages::clearCache();
  // The 2:1 shape shows that the ratio survives: the longer side becomes kMaxSide and the other
  // one half of it.
  QImage big(4096, 2048, QImage::Format_ARGB32);
  big.fill(Qt::darkCyan);
  const QString path = home.file(QStringLiteral("big.png"));
  ASSERT_TRUE(big.save(path, "PNG"));
  const QImage loaded = CharacterImages::load(path);
  EXPECT_EQ(loaded.size(), QSize(CharacterImages::kMaxSide, CharacterImages::kMaxSide / 2));
  CharacterImages::clearCache();
}
// Under the app's style the padding counts: the one-line field still shows a whole line.
TEST(CharacterScreens, EditorFieldsFitTheirLinesUnderTheAppStyle) {
  ScreenHome home;
  AppTheme::apply();
  {
    // The scope destroys the editor before the style sheet is cleared below.
    ScreenCharacterEditor editor(std::nullopt);
    editor.resize(700, 900);
    editor.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&editor));
    auto* personality = editor.findChild<QPlainTextEdit*>(QStringLiteral("characterEditorPersonality"));
    // One line plus the document margin above and below it: a line spacing of 17 with a margin of
    // 4 needs 17 + 2 * 4 = 25 pixels.
    const int needed = personality->fontMetrics().lineSpacing() + int(2 * personality->document()->documentMargin());
    // The viewport is what the frame and padding leave over, so the field's outer height would not
    // show whether the text fits.
    EXPECT_GE(personality->viewport()->height(), needed);
  }
  qApp->setStyleSheet(QString());
  AppTheme::resetForTesting();
}

// Import from the screen reads on a thread of its own and never waits on a pipe; a card file
// the store cannot read is listed, and deleted only after a question.
TEST(CharacterScreens, ImportOfAPipeAndUnreadableFiles) {
  ScreenHome home;
  // Marks the disclaimer as accepted, so the import goes straight to the picker.
  corvelle::platform::Preferences::instance().setBool(QString::fromLatin1(CharacterImport::kDisclaimerKey), true);
  auto& dialogs = CharacterFileDialogs::instance();
  const auto saved = dialogs;
  const QString fifo = home.home.file(QStringLiteral("pipe.json"));
  // Opening a pipe for plain reading blocks until someone opens it for writing, and nobody does
  // here, so a naive import would hang.
  ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
  dialogs.pickImportFile = [&](QWidget*) { return fifo; };
  {
    QFile odd(CharacterManager::charactersDir() + QStringLiteral("/odd.json"));
    ASSERT_TRUE(odd.open(QIODevice::WriteOnly));
    odd.write("{\"app\":");
  }
  // The folder was already scanned when ScreenHome was built, so it is read again to pick up
  // odd.json, whose JSON breaks off.
  CharacterManager::initialize();
  ScreenCharacters screen;
  bool done = false;
  auto run = [&]() -> QCoro::Task<> {
    co_await screen.importCard();
    done = true;
  };
  auto task = run();
  EXPECT_TRUE(waitUntil([&] { return done; }));
  EXPECT_TRUE(CharacterManager::customs().isEmpty());

  auto* row = screen.findChild<QWidget*>(QStringLiteral("characterUnreadable"));
  ASSERT_TRUE(row);
  EXPECT_EQ(row->findChild<QLabel*>(QStringLiteral("characterUnreadableName"))->textFormat(), Qt::PlainText);
  row->findChild<QPushButton*>(QStringLiteral("characterUnreadableDelete"))->click();
  QMessageBox* ask = nullptr;
  // The question may take some event handling to appear, so the lookup is repeated and tolerates a
  // null result.
  ASSERT_TRUE(waitUntil([&] {
    ask = screen.findChild<QMessageBox*>(QStringLiteral("characterUnreadableAsk"));
    return ask && ask->isVisible();
  }));
  ask->findChild<QPushButton*>(QStringLiteral("characterUnreadableConfirm"))->click();
  EXPECT_TRUE(waitUntil([&] { return CharacterManager::unreadableFiles().isEmpty(); }));
  EXPECT_FALSE(QFile::exists(CharacterManager::charactersDir() + QStringLiteral("/odd.json")));
  dialogs = saved;
}

// Under Xvfb with CORVELLE_SCREENSHOT_DIR set: the grid with an unreadable file and the
// greeting chooser, light, dark and Arabic.
TEST(CharacterScreens, ScreenshotsInEachLook) {
  // The folder has to exist beforehand, as saving a pixmap does not create one.
  const QString dir = qEnvironmentVariable("CORVELLE_SCREENSHOT_DIR");
  if (dir.isEmpty()) GTEST_SKIP() << "no CORVELLE_SCREENSHOT_DIR";
  ScreenHome home;
  {
    QFile odd(CharacterManager::charactersDir() + QStringLiteral("/broken-card.json"));
    ASSERT_TRUE(odd.open(QIODevice::WriteOnly));
    odd.write("{");
  }
  auto card = greeter();
  card.alternateGreetings = {QStringLiteral("3-5 short lines, then a longer one that wraps onto a second line and "
                                            "a third line, so the row has to grow to show it all"),
                             QStringLiteral("مرحبا بك في الرحلة")};
  CharacterManager::save(card);
  // Scans the folder again so that the broken file is known next to the card just saved.
  CharacterManager::initialize();
  auto& prefs = corvelle::platform::Preferences::instance();
  // One pass of the loop: name ends up in the picture file names, brightness is stored as a
  // preference, and language selects the locale.
  struct Look {
    const char* name;
    const char* brightness;
    const char* language;
  } looks[] = {{"light", "light", "en"}, {"dark", "dark", "en"}, {"arabic", "light", "ar"}};
  for (const Look& look : looks) {
    prefs.setString(QStringLiteral("brightness"), QString::fromLatin1(look.brightness));
    AppTheme::apply();
    Localization::instance().apply(QLocale(QString::fromLatin1(look.language)));
    // Built after the theme and language are applied, and anew in each pass, so no widget carries
    // over the previous look.
    ScreenCharacters screen;
    screen.resize(760, 640);
    screen.setAutoFillBackground(true);
    screen.show();
    screen.rebuild();
    QTest::qWait(50);
    screen.grab().save(dir + QStringLiteral("/characters_grid_%1.png").arg(QString::fromLatin1(look.name)));
    auto* scroll = screen.findChild<QScrollArea*>();
    scroll->verticalScrollBar()->setValue(scroll->verticalScrollBar()->maximum());
    QTest::qWait(50);
    screen.grab().save(dir + QStringLiteral("/characters_grid_end_%1.png").arg(QString::fromLatin1(look.name)));
    // The question before the unreadable file goes, with Cancel as its default.
    screen.findChild<QPushButton*>(QStringLiteral("characterUnreadableDelete"))->click();
    QMessageBox* ask = nullptr;
    ASSERT_TRUE(waitUntil([&] {
      ask = screen.findChild<QMessageBox*>(QStringLiteral("characterUnreadableAsk"));
      return ask && ask->isVisible();
    }));
    QTest::qWait(50);
    ask->grab().save(dir + QStringLiteral("/characters_unreadable_ask_%1.png").arg(QString::fromLatin1(look.name)));
    // Rejecting keeps the broken file, which the next look needs for its own pictures.
    ask->reject();
    QTest::qWait(20);
    bool done = false;
    auto run = [&]() -> QCoro::Task<> {
      co_await screen.start(card);
      done = true;
    };
    auto task = run();
    ASSERT_TRUE(waitUntil([] { return openDialog("characterGreetingChooser") != nullptr; }));
    auto* chooser = openDialog("characterGreetingChooser");
    QTest::qWait(50);
    chooser->grab().save(dir + QStringLiteral("/characters_greetings_%1.png").arg(QString::fromLatin1(look.name)));
    chooser->reject();
    // The coroutine refers to this pass's screen, run and done, so it has to finish before the
    // pass ends and destroys them.
    ASSERT_TRUE(waitUntil([&] { return done; }));
  }
  Localization::instance().apply(QLocale(QStringLiteral("en")));
  qApp->setStyleSheet(QString());
  AppTheme::resetForTesting();
}
