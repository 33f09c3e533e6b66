// The chips above the composer and the memory page, offscreen, on a real store.

#include "common/await_result.h"
#include "l10n/gen/app_localizations.h"
#include "l10n/localization.h"
#include "memory/ui/memory_chip.h"
#include "memory/ui/memory_chip_bay.h"
#include "memory/ui/screen_memory_settings.h"
#include "memory_home.h"
#include "shell/themes/app_theme.h"

#include <QCheckBox>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

using namespace corvelle::app;
using corvelle::test::resultOf;
using corvelle::test::waitUntil;

namespace {

// Under Xvfb with CORVELLE_SCREENSHOT_DIR set, a picture of the view to look at.
void shot(QWidget* widget, const QString& name) {
  // Without the variable this returns at once, so ordinary runs draw nothing and the calls in the
  // tests below can stay in place.
  if (!qEnvironmentVariableIsSet("CORVELLE_SCREENSHOT_DIR")) return;
  // At least 640 wide, and no shorter than the widget already is. A page resized to 720 by 480
  // therefore keeps its 480 if its size hint asks for less.
  widget->resize(widget->sizeHint().expandedTo(QSize(640, widget->height())));
  widget->show();
  // Handles the pending show and layout events before the picture is taken.
  QCoreApplication::processEvents();
  widget->grab().save(qEnvironmentVariable("CORVELLE_SCREENSHOT_DIR") + u'/' + name);
}

// Member order matters here: members go in reverse order, so the bay is destroyed while the list
// its callback writes to and the store still exist. A test calls open() first and then publish(),
// because a bay turns proposals into chips as they arrive.
class Chips : public ::testing::Test {
 protected:
  corvelle::test::MemoryHome m;
  QStringList scopedChats;
  std::unique_ptr<MemoryChipBay> bay;

  // The default countdown of a minute keeps chips from resolving themselves in the middle of a
  // test. A test about the countdown passes a short one.
  void open(std::optional<QString> chatId, int timeoutMs = 60000) {
    bay = std::make_unique<MemoryChipBay>(
        chatId,
        [this](const QString& chat) -> std::optional<QString> {
          // The scope is derived from the chat id, "c1" giving "scope-c1", so a test can read off
          // a stored fact's sourcePersonaId which chat was asked about.
          scopedChats << chat;
          return QStringLiteral("scope-") + chat;
        },
        nullptr, timeoutMs);
  }
  // Goes through the shared controller rather than the bay, the way a proposal reaches the
  // composer. The tag "pets" and importance 0.7 are fixed, and the tests look for these values on
  // the stored fact.
  static void publish(const QString& chat, const QString& text, std::optional<QString> replaces = std::nullopt) {
    MemoryChipController::instance().add({chat, {text, {QStringLiteral("pets")}, 0.7, replaces}});
  }
  // Matches the exact text among current facts. A fact that has been superseded or deleted gives
  // nullopt, as does one not yet written, so this also serves as the condition in waitUntil.
  std::optional<MemoryFact> stored(const QString& text) {
    for (const auto& f : m.store().getCurrentFacts())
      if (f.content == text) return f;
    return std::nullopt;
  }
};

TEST_F(Chips, ShownOnlyInTheirChat) {
  // A bay without a chat id takes the proposals published for "default", so just the second of the
  // two below gets a chip.
  open(std::nullopt);
  publish(QStringLiteral("other"), QStringLiteral("Not here"));
  publish(QStringLiteral("default"), QStringLiteral("New chat fact"));
  ASSERT_EQ(bay->chips().size(), 1);
  EXPECT_EQ(bay->chips()[0]->label(), QStringLiteral("Remember: New chat fact"));
  EXPECT_TRUE(bay->isVisibleTo(nullptr) || !bay->isHidden());
  // Opening another chat drops the chips unresolved, and an earlier chip does not come back.
  bay->setChatId(QStringLiteral("other"));
  EXPECT_TRUE(bay->chips().isEmpty());
  EXPECT_TRUE(m.store().getCurrentFacts().isEmpty());
  // Discarded texts end up in this set, so its being empty shows that switching chats does not
  // count as a discard, just as the empty store shows it does not count as a keep.
  EXPECT_TRUE(MemoryExtractor::negativesFor(QStringLiteral("default")).isEmpty());
}

TEST_F(Chips, LeftAloneKeepsItselfOnceWithTheChatsScope) {
  // With 100 ms the countdown runs out inside the waitUntil below, and no button is pressed before
  // that.
  open(QStringLiteral("c1"), 100);
  publish(QStringLiteral("c1"), QStringLiteral("Owns a cat"));
  // value(0) gives a null pointer for an empty list, which the next check reports instead of
  // indexing out of range.
  MemoryChip* chip = bay->chips().value(0);
  ASSERT_TRUE(chip);
  ASSERT_TRUE(waitUntil([&]() { return stored(QStringLiteral("Owns a cat")).has_value(); }));
  chip->keep();  // pressed just as the countdown ended
  QCoreApplication::processEvents();
  const auto fact = *stored(QStringLiteral("Owns a cat"));
  EXPECT_EQ(fact.tags, QStringList{QStringLiteral("pets")});
  EXPECT_EQ(fact.importance, 0.7);
  EXPECT_EQ(fact.sourceChatUuid, QStringLiteral("c1"));
  EXPECT_EQ(fact.sourcePersonaId, QStringLiteral("scope-c1"));
  // Counts history too, so a second keep that added the fact again, or replaced it with itself,
  // would show up as 2.
  EXPECT_EQ(m.store().getAllFactsIncludingHistory().size(), 1);
  EXPECT_TRUE(bay->chips().isEmpty());
}

TEST_F(Chips, EditKeepDiscard) {
  open(QStringLiteral("c1"));
  publish(QStringLiteral("c1"), QStringLiteral("Likes jazz"));
  publish(QStringLiteral("c1"), QStringLiteral("Hates mondays"));
  publish(QStringLiteral("c1"), QStringLiteral("Trivia"));
  // A copy of the list: chips leave the bay as they are resolved, but the indexes used below keep
  // pointing at the same three.
  auto chips = bay->chips();
  ASSERT_EQ(chips.size(), 3);
  chips[0]->startEditing();
  // The spaces around the text are there to be trimmed: the fact is later looked up as "Likes
  // bebop jazz".
  chips[0]->findChild<QLineEdit*>(QStringLiteral("memoryChipEdit"))->setText(QStringLiteral(" Likes bebop jazz "));
  chips[0]->findChild<QToolButton*>(QStringLiteral("memoryChipKeep"))->click();
  chips[1]->startEditing();
  // The edit must not matter when the chip is discarded. The text remembered as unwanted is the
  // proposed one in lower case, "hates mondays", not "edited".
  chips[1]->findChild<QLineEdit*>(QStringLiteral("memoryChipEdit"))->setText(QStringLiteral("edited"));
  chips[1]->findChild<QToolButton*>(QStringLiteral("memoryChipDiscard"))->click();
  // Keeping a blank field resolves the chip but leaves neither a fact nor a remembered refusal,
  // which the count of 1 and the one-element set below confirm.
  chips[2]->findChild<QLineEdit*>(QStringLiteral("memoryChipEdit"))->clear();
  chips[2]->keep();
  ASSERT_TRUE(waitUntil([&]() { return stored(QStringLiteral("Likes bebop jazz")).has_value(); }));
  QCoreApplication::processEvents();
  EXPECT_EQ(m.store().getAllFactsIncludingHistory().size(), 1);
  EXPECT_EQ(MemoryExtractor::negativesFor(QStringLiteral("c1")), QSet<QString>{QStringLiteral("hates mondays")});
  EXPECT_TRUE(bay->chips().isEmpty());
}

TEST_F(Chips, UpdateChips) {
  const auto old = *resultOf(m.store().add(QStringLiteral("Lives in Oslo"), 0.5));
  const auto gone = *resultOf(m.store().add(QStringLiteral("Works at a bank"), 0.5));
  open(QStringLiteral("c1"));
  publish(QStringLiteral("c1"), QStringLiteral("Lives in Bergen"), old.id);
  publish(QStringLiteral("c1"), QStringLiteral("Works at a school"), gone.id);
  // A second proposal against the same old fact, so that one can be blanked without effect before
  // the other really replaces it.
  publish(QStringLiteral("c1"), QStringLiteral("Lives in Paris"), old.id);
  auto chips = bay->chips();
  ASSERT_EQ(chips.size(), 3);
  EXPECT_EQ(chips[0]->label(), QStringLiteral("Update: Lives in Bergen (was Lives in Oslo)"));
  shot(bay.get(), QStringLiteral("memory_chips.png"));

  // A cleared field keeps nothing: the old fact stays current.
  chips[2]->findChild<QLineEdit*>(QStringLiteral("memoryChipEdit"))->clear();
  chips[2]->keep();
  QCoreApplication::processEvents();
  EXPECT_TRUE(m.store().getById(old.id)->isCurrent());

  chips[0]->keep();
  ASSERT_TRUE(waitUntil([&]() { return stored(QStringLiteral("Lives in Bergen")).has_value(); }));
  // The replacement is linked from both sides: the new fact names the one it replaces, and the old
  // one names its successor.
  EXPECT_EQ(stored(QStringLiteral("Lives in Bergen"))->replacesId, old.id);
  EXPECT_EQ(m.store().getById(old.id)->supersededBy, stored(QStringLiteral("Lives in Bergen"))->id);

  // The fact to replace was deleted meanwhile: the proposal becomes a new fact in the scope.
  m.store().softDelete(gone.id);
  chips[1]->keep();
  ASSERT_TRUE(waitUntil([&]() { return stored(QStringLiteral("Works at a school")).has_value(); }));
  const auto school = *stored(QStringLiteral("Works at a school"));
  // No link is kept to the deleted fact. The scope comes from the chat and the importance from the
  // proposal, 0.7 rather than the old fact's 0.5.
  EXPECT_FALSE(school.replacesId);
  EXPECT_EQ(school.sourcePersonaId, QStringLiteral("scope-c1"));
  EXPECT_EQ(school.importance, 0.7);
}

// The page is built over an empty store before the test body runs, so tests that add facts
// directly call reload() before looking at it. TearDown drops the page while the store is still
// there.
class MemoryPage : public ::testing::Test {
 protected:
  corvelle::test::MemoryHome m;
  std::unique_ptr<ScreenMemorySettings> page;
  void SetUp() override { page = std::make_unique<ScreenMemorySettings>(); }
  void TearDown() override { page.reset(); }

  // Takes 0 to 2, in the order selectTab() uses; the index is not checked.
  QString tabText(int i) {
    const char* names[] = {"memoryTabCurrent", "memoryTabHistory", "memoryTabSettings"};
    return page->findChild<QPushButton*>(QString::fromLatin1(names[i]))->text();
  }
  // findChildren also returns labels on tabs that are not showing, so the result covers the whole
  // page whichever tab is selected.
  QStringList texts(const char* name) {
    QStringList out;
    for (auto* label : page->findChildren<QLabel*>(QString::fromLatin1(name))) out << label->text();
    return out;
  }
  // Returns null when no row has this text. A rebuild of the page replaces the rows, so look a row
  // up again after one instead of holding on to the pointer.
  QWidget* row(const QString& content) {
    for (auto* r : page->findChildren<QWidget*>(QStringLiteral("memoryFactRow")))
      if (r->findChild<QLabel*>(QStringLiteral("memoryFactContent"))->text() == content) return r;
    return nullptr;
  }
  // Until the deferred deletions are carried out, findChildren still returns the old rows beside
  // the new ones, and a lookup could land on a row about to go.
  void settle() {
    // Rows of the old build go at the next turn of the event loop.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
};

TEST_F(MemoryPage, MarkupInAFactIsShownAsWritten) {
  const QString markup = QStringLiteral("<b>Likes</b> <img src=\"x.png\"> & tea");
  const auto fact = *resultOf(m.store().add(markup, 0.5));
  // Superseding leaves the original markup in the history and puts the copy with "!" among the
  // current facts, so one fact fills both kinds of row.
  resultOf(m.store().supersede(markup + QStringLiteral("!"), {}, fact.id, 0.5));
  page->reload();
  settle();
  MemoryChipBay bay(std::nullopt, {}, nullptr, 60000);
  MemoryChipController::instance().add({QStringLiteral("default"), {markup, {}, 0.5, std::nullopt}});
  QList<QLabel*> labels = page->findChildren<QLabel*>(QStringLiteral("memoryFactContent"));
  labels << page->findChildren<QLabel*>(QStringLiteral("memoryHistoryContent"));
  ASSERT_EQ(bay.chips().size(), 1);
  labels << bay.chips()[0]->findChild<QLabel*>(QStringLiteral("memoryChipLabel"));
  // One current row, one history row and one chip.
  ASSERT_EQ(labels.size(), 3);
  for (QLabel* label : labels) {
    EXPECT_TRUE(label->text().contains(QStringLiteral("<b>Likes</b>"))) << label->text().toStdString();
    // text() returns the raw string however it is drawn, so the format is what proves that the
    // tags are not rendered.
    EXPECT_EQ(label->textFormat(), Qt::PlainText) << label->objectName().toStdString();
  }
}

TEST_F(MemoryPage, EmptyStore) {
  settle();
  EXPECT_EQ(tabText(0), QStringLiteral("Current (0)"));
  QStringList empty = texts("memoryEmptyText");
  // Sorted so that the order of the tabs' widgets does not matter. The expected list is written in
  // sorted order, so rewording either text may mean swapping the two.
  empty.sort();
  EXPECT_EQ(empty, (QStringList{AppLocalizations::current().memoryEmptyHistory(),
                                AppLocalizations::current().memoryEmptyCurrent()}));
}

TEST_F(MemoryPage, DeletePinUnpin) {
  resultOf(m.store().add(QStringLiteral("Drinks coffee"), 0.5, {QStringLiteral("food")}));
  const auto runner = *resultOf(m.store().add(QStringLiteral("Runs marathons"), 0.8));
  page->reload();
  settle();
  EXPECT_EQ(tabText(0), QStringLiteral("Current (2)"));
  ASSERT_TRUE(row(QStringLiteral("Drinks coffee")));
  EXPECT_EQ(row(QStringLiteral("Drinks coffee"))->findChild<QLabel*>(QStringLiteral("memoryFactImportance"))->text(),
            QStringLiteral("  importance 0.5"));

  // The question first: Cancel (the default) keeps the fact, Delete removes it.
  row(QStringLiteral("Drinks coffee"))->findChild<QToolButton*>(QStringLiteral("memoryDelete"))->click();
  // The click returns with the question still open, so the test can find the box and answer it
  // itself.
  auto* ask = page->findChild<QMessageBox*>(QStringLiteral("memoryDeleteAsk"));
  ASSERT_TRUE(ask);
  EXPECT_TRUE(ask->text().contains(QStringLiteral("Drinks coffee")));
  EXPECT_EQ(ask->defaultButton()->text(), AppLocalizations::current().memoryCancel());
  ask->defaultButton()->click();
  settle();
  EXPECT_EQ(tabText(0), QStringLiteral("Current (2)"));
  // findChild returns the first match, so the lookup after this click relies on the cancelled box
  // being gone by now.
  row(QStringLiteral("Drinks coffee"))->findChild<QToolButton*>(QStringLiteral("memoryDelete"))->click();
  page->findChild<QMessageBox*>(QStringLiteral("memoryDeleteAsk"))
      ->findChild<QPushButton*>(QStringLiteral("memoryDeleteConfirm"))
      ->click();
  settle();
  EXPECT_EQ(tabText(0), QStringLiteral("Current (1)"));
  EXPECT_TRUE(texts("memoryHistoryState").first().startsWith(QStringLiteral("deleted · ")));

  QToolButton* pin = row(QStringLiteral("Runs marathons"))->findChild<QToolButton*>(QStringLiteral("memoryPin"));
  EXPECT_EQ(pin->toolTip(), QStringLiteral("Pin"));
  pin->click();
  // Pinning does not change the fact in place: a new version with importance 1.0 takes over, and
  // the old id moves to the history.
  ASSERT_TRUE(waitUntil([&]() { return !m.store().getById(runner.id)->isCurrent(); }));
  ASSERT_TRUE(waitUntil([&]() { return tabText(0) == QStringLiteral("Current (1)") && row("Runs marathons"); }));
  settle();
  // Looked up afresh, since the row found earlier belonged to the superseded version.
  QWidget* pinned = row(QStringLiteral("Runs marathons"));
  EXPECT_EQ(pinned->findChild<QLabel*>(QStringLiteral("memoryFactImportance"))->text(),
            QStringLiteral("importance 1.0"));
  EXPECT_EQ(pinned->findChild<QToolButton*>(QStringLiteral("memoryPin"))->toolTip(), QStringLiteral("Unpin"));
  EXPECT_TRUE(texts("memoryHistoryState")
                  .contains(QStringLiteral("superseded · ") +
                            m.store().getById(runner.id)->invalidAt->toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"))));
  page->resize(720, 480);
  shot(page.get(), QStringLiteral("memory_current.png"));
  page->selectTab(1);
  shot(page.get(), QStringLiteral("memory_history.png"));
  page->selectTab(2);
  shot(page.get(), QStringLiteral("memory_settings.png"));
  pinned->findChild<QToolButton*>(QStringLiteral("memoryPin"))->click();
  // Unpinning sets 0.5. The 0.8 the fact had before it was pinned does not come back.
  ASSERT_TRUE(waitUntil([&]() { return m.store().getCurrentFacts().value(0).importance == 0.5; }));
}

TEST_F(MemoryPage, SwitchAndClearAll) {
  resultOf(m.store().add(QStringLiteral("Drinks coffee"), 0.5));
  page->reload();
  auto* toggle = page->findChild<QCheckBox*>(QStringLiteral("memoryEnableSwitch"));
  EXPECT_FALSE(toggle->isChecked());
  toggle->click();
  EXPECT_EQ(m.prefs().getBool(QStringLiteral("memory_v2_enabled")), true);
  EXPECT_TRUE(toggle->isChecked());

  QDialog* dialog = page->confirmClearAll();
  dialog->findChild<QPushButton*>(QStringLiteral("memoryClearCancel"))->click();
  EXPECT_EQ(m.store().getCurrentFacts().size(), 1);
  dialog = page->confirmClearAll();
  dialog->findChild<QPushButton*>(QStringLiteral("memoryClearConfirm"))->click();
  settle();
  // Unlike a single delete, which leaves the fact in the history, clearing empties the history as
  // well.
  EXPECT_TRUE(m.store().getAllFactsIncludingHistory().isEmpty());
  EXPECT_EQ(tabText(0), QStringLiteral("Current (0)"));
}

// The page and a chip in each look, with long and right-to-left facts, for a person to check
// by eye; runs only when CORVELLE_SCREENSHOT_DIR names a folder.
TEST_F(MemoryPage, ScreenshotsInEachLook) {
  const QString dir = qEnvironmentVariable("CORVELLE_SCREENSHOT_DIR");
  if (dir.isEmpty()) GTEST_SKIP() << "no CORVELLE_SCREENSHOT_DIR";
  const auto tea = *resultOf(m.store().add(QStringLiteral("أحب الشاي بالنعناع"), 0.5, {QStringLiteral("food")}));
  // Forty letters with no place to break, then 300 characters of ordinary words, to show how a row
  // wraps both.
  resultOf(m.store().add(QString(40, u'w') + QStringLiteral(" ") + QStringLiteral("long fact ").repeated(30), 0.8));
  resultOf(m.store().add(QStringLiteral("Runs marathons"), 1.0));
  // Moves the first fact into the history as superseded; the next line adds a deleted one, so the
  // history tab shows both states.
  resultOf(m.store().supersede(QStringLiteral("أحب القهوة"), {}, tea.id, 0.5));
  m.store().softDelete(resultOf(m.store().add(QStringLiteral("Was deleted"), 0.5))->id);
  struct Look {
    const char* name;
    const char* brightness;
    const char* language;
  } looks[] = {{"light", "light", "en"}, {"dark", "dark", "en"}, {"arabic", "light", "ar"}};
  for (const Look& look : looks) {
    // The theme is applied from the stored preference, so this has to be set first. The screen is
    // created after both theme and language are in place.
    m.prefs().setString(QStringLiteral("brightness"), QString::fromLatin1(look.brightness));
    AppTheme::apply();
    Localization::instance().apply(QLocale(QString::fromLatin1(look.language)));
    ScreenMemorySettings screen;
    screen.resize(560, 640);
    screen.setAutoFillBackground(true);
    screen.show();
    for (int tab = 0; tab < 3; ++tab) {
      screen.selectTab(tab);
      // Lets the event loop run so that the newly chosen tab is laid out and painted before the
      // grab.
      QTest::qWait(50);
      screen.grab().save(dir + QStringLiteral("/memory_page_%1_%2.png").arg(QString::fromLatin1(look.name)).arg(tab));
    }
    // The question before a fact goes.
    screen.selectTab(0);
    screen.findChild<QToolButton*>(QStringLiteral("memoryDelete"))->click();
    auto* ask = screen.findChild<QMessageBox*>(QStringLiteral("memoryDeleteAsk"));
    ASSERT_TRUE(ask);
    QTest::qWait(50);
    ask->grab().save(dir + QStringLiteral("/memory_delete_ask_%1.png").arg(QString::fromLatin1(look.name)));
    // Closes the question without deleting, so the next look still has the same facts to show.
    ask->reject();
    MemoryChipBay chips(std::nullopt, {}, nullptr, 60000);
    MemoryChipController::instance().add({QStringLiteral("default"), {QStringLiteral("أعيش في القاهرة"), {}, 0.5, {}}});
    MemoryChipController::instance().add({QStringLiteral("default"), {QStringLiteral("Likes tea"), {}, 0.5, tea.id}});
    chips.resize(560, chips.sizeHint().height());
    chips.setAutoFillBackground(true);
    // Named explicitly so that QWidget's own show() runs, whatever the bay declares under that
    // name.
    chips.QWidget::show();
    QTest::qWait(50);
    chips.grab().save(dir + QStringLiteral("/memory_chips_%1.png").arg(QString::fromLatin1(look.name)));
    // A chip edited into a secret, Keep pressed: it says why it is not kept.
    MemoryChip refused(
        QStringLiteral("Has a cat"), std::nullopt, [](QString) {}, []() {}, 60000);
    refused.resize(560, 80);
    refused.show();
    refused.startEditing();
    refused.findChild<QLineEdit*>(QStringLiteral("memoryChipEdit"))->setText(QStringLiteral("PIN is 4921"));
    refused.keep();
    // The height is taken again after keep(), as the chip now has its explanation to fit in.
    refused.resize(560, refused.sizeHint().height());
    QTest::qWait(50);
    refused.grab().save(dir + QStringLiteral("/memory_chip_refused_%1.png").arg(QString::fromLatin1(look.name)));
  }
  // The language is shared by the whole process, and other tests here compare against English
  // texts.
  Localization::instance().apply(QLocale(QStringLiteral("en")));
}

}  // namespace
