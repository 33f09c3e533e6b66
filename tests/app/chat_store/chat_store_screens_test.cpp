/*
 * Drives the chat store's screens, sheets and dialogs as a user would, by typing, clicking and
 * closing windows, then checks both what is shown and what the stores hold. The fixture fills
 * ChatListStore with five rows, and the widgets read and change that same store. Prompts and the
 * delete question are coroutines that stay suspended until their window is answered, so the tests
 * start them, look for the window among the top-level widgets, act on it and wait for the result.
 * Many checks first process pending events, since widgets may be rebuilt later than the call that
 * changed them.
 */
#include "chat_session/session_state.h"
#include "chat_store/chat_entry.h"
#include "chat_store/chat_folder_manager.h"
#include "chat_store/chat_list_store.h"
#include "chat_store/chat_store_testing.h"
#include "chat_store/chat_tags_manager.h"
#include "chat_store/message_feedback_manager.h"
#include "chat_store/ui/chat_search_sheet.h"
#include "chat_store/ui/delete_chat_dialog.h"
#include "chat_store/ui/manage_tags_sheet.h"
#include "chat_store/ui/reaction_picker.h"
#include "chat_store/ui/screen_chat_folders.h"
#include "chat_store/ui/screen_chat_history.h"
#include "chat_store/ui/text_prompt_sheet.h"
#include "common/temp_home.h"
#include "platform/preferences.h"
#include "shell/themes/app_theme.h"

#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QStyleOptionFrame>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace corvelle::app {
namespace {

using nlohmann::ordered_json;

// Each chat gets the same date, so tests can't lean on dates for order. The message lands at
// position 1, behind a system message.
QString chat(const char* uuid, const char* title, bool pinned, bool archived, const char* message) {
  const ordered_json list = {{{"role", "system"}, {"content", "s"}}, {{"role", "user"}, {"content", message}}};
  return encodeCompact({{"title", title},
                        {"uuid", uuid},
                        {"model", nullptr},
                        {"messages", list.dump()},
                        {"pinned", pinned},
                        {"archived", archived},
                        {"createdAt", "2026-02-01T09:00:00.000"}});
}

// Five rows are stored: "c" is archived and the fourth is not valid JSON. Screens have to skip
// both, so a row on screen and an index in the store can differ: "d" is the third row shown but
// has store index 4.
class ChatStoreScreensTest : public ::testing::Test {
 protected:
  void SetUp() override {
    resetChatStoresForTesting();
    ASSERT_TRUE(ChatListStore::instance().replaceAll({
        chat("a", "Lisbon trip", true, false, "pastries near the river"),
        chat("b", "Tax forms", false, false, "which river forms the border"),
        chat("c", "Old archive", false, true, "river"),
        QStringLiteral("{not json"),
        chat("d", "Garden plans", false, false, "tomatoes"),
    }));
  }
  void TearDown() override { resetChatStoresForTesting(); }
  test::TempHome home;
};

// Reads through the list's own model, so it sees the rows after filtering, in the order shown.
QStringList titles(QListView* list) {
  QStringList out;
  for (int r = 0; r < list->model()->rowCount(); ++r) out.append(list->model()->index(r, 0).data().toString());
  return out;
}

// Item views take mouse events on their viewport, and visualRect() gives viewport coordinates, so
// the click must be sent there and not to the list itself.
void clickAt(QListView* list, const QPoint& point) { QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, point); }

TEST_F(ChatStoreScreensTest, HistoryListsFiltersPinsAndChooses) {
  ScreenChatHistory screen;
  screen.resize(480, 420);
  screen.show();
  EXPECT_EQ(titles(screen.list()), (QStringList{"Lisbon trip", "Tax forms", "Garden plans"}));

  auto* filter = screen.findChild<QLineEdit*>(QStringLiteral("historyFilter"));
  ASSERT_TRUE(filter);
  // Upper case on purpose: the filter ignores case.
  filter->setText(QStringLiteral("TAX"));
  EXPECT_EQ(titles(screen.list()), QStringList{"Tax forms"});
  filter->clear();

  const QModelIndex tax = screen.model()->index(1, 0);
  clickAt(screen.list(), screen.pinButtonRect(tax).center());
  EXPECT_TRUE(screen.model()->index(1, 0).data(ChatHistoryModel::PinnedRole).toBool());
  // Row 1 and store index 1 are the same chat here because nothing before it is hidden.
  EXPECT_EQ(ChatListStore::instance().infoAt(1).pinned, true);
  EXPECT_EQ(titles(screen.list()).at(1), QStringLiteral("Tax forms"));  // pinned chats keep their place

  QSignalSpy chosen(&screen, &ScreenChatHistory::chatChosen);
  // Clicks the middle of the row, away from the pin button, so it chooses the chat instead of
  // pinning it.
  clickAt(screen.list(), screen.list()->visualRect(screen.model()->index(2, 0)).center());
  ASSERT_EQ(chosen.size(), 1);
  EXPECT_EQ(chosen.at(0).at(0).toString(), QStringLiteral("d"));
  screen.grab().save(home.file(QStringLiteral("history.png")));
  // Screenshots are kept only when the variable names a directory; the checks don't depend on
  // them.
  if (qEnvironmentVariableIsSet("CORVELLE_SCREENSHOT_DIR"))
    screen.grab().save(qEnvironmentVariable("CORVELLE_SCREENSHOT_DIR") + QStringLiteral("/chat_history.png"));
}

TEST_F(ChatStoreScreensTest, SearchSheetShowsHitsAndDropsOvertakenSearches) {
  QString opened;
  ChatSearchSheet sheet([&](const QString& uuid) { opened = uuid; });
  sheet.resize(520, 480);
  sheet.show();
  auto* field = sheet.findChild<QLineEdit*>(QStringLiteral("searchField"));
  auto* body = sheet.findChild<QStackedWidget*>();
  ASSERT_TRUE(field && body);
  EXPECT_EQ(body->currentWidget()->objectName(), QStringLiteral("searchEmptyText"));

  // Typed quickly: only the last query's hits are shown.
  field->setText(QStringLiteral("riv"));
  field->setText(QStringLiteral("river"));
  // The sheet counts as searching as soon as the text changes, so the wait below can't end before
  // the search has begun.
  EXPECT_TRUE(sheet.searching());
  ASSERT_TRUE(test::waitUntil([&] { return !sheet.searching(); }));
  EXPECT_EQ(sheet.model()->query(), QStringLiteral("river"));
  // One hit each from "a" and "b", both in message text.
  ASSERT_EQ(sheet.model()->results().size(), 2);  // the archived chat is left out
  EXPECT_EQ(body->currentWidget(), sheet.list());
  if (qEnvironmentVariableIsSet("CORVELLE_SCREENSHOT_DIR"))
    sheet.grab().save(qEnvironmentVariable("CORVELLE_SCREENSHOT_DIR") + QStringLiteral("/chat_search.png"));

  // Clearing while a search runs ends the spinner and the late hits are not shown.
  const int ended = sheet.searchesEnded();
  // The counter was read before this search began, so it can tell when this one has ended.
  field->setText(QStringLiteral("tomatoes"));
  field->clear();
  EXPECT_FALSE(sheet.searching());
  // searching() is already false after clearing, so it can't show when the overtaken search comes
  // back. Waiting for the counter to rise makes sure the late hits had their chance to appear
  // before the list is checked.
  ASSERT_TRUE(corvelle::test::waitUntil([&sheet, ended]() { return sheet.searchesEnded() > ended; }));
  EXPECT_TRUE(sheet.model()->results().isEmpty());
  EXPECT_EQ(body->currentWidget()->objectName(), QStringLiteral("searchEmptyText"));

  field->setText(QStringLiteral("zebra"));
  ASSERT_TRUE(test::waitUntil([&] { return !sheet.searching(); }));
  auto* none = sheet.findChild<QLabel*>(QStringLiteral("searchNoResultsText"));
  EXPECT_EQ(body->currentWidget(), none);
  EXPECT_EQ(none->text(), QStringLiteral("No results for \"zebra\""));

  field->setText(QStringLiteral("tomatoes"));
  ASSERT_TRUE(test::waitUntil([&] { return !sheet.searching(); }));
  QSignalSpy closing(&sheet, &ChatSearchSheet::closeRequested);
  // Choosing a hit does two things: it hands the chat's uuid to the callback and asks for the
  // sheet to be closed once.
  sheet.chooseRow(0);
  EXPECT_EQ(closing.size(), 1);
  EXPECT_EQ(opened, QStringLiteral("d"));
}

TEST(ChatSearchHighlight, MarksEveryOccurrenceIgnoringCase) {
  using Spans = QList<QPair<QString, bool>>;
  // Joined together, the spans give back the text with its own letter case, so the query's
  // capitals must not leak in.
  EXPECT_EQ(ChatSearchSheet::highlightSpans(QStringLiteral("River and river"), QStringLiteral("RIVER")),
            (Spans{{"River", true}, {" and ", false}, {"river", true}}));
  // An empty query must give one unmarked span; it would otherwise match at every position.
  EXPECT_EQ(ChatSearchSheet::highlightSpans(QStringLiteral("plain"), QString()), (Spans{{"plain", false}}));
}

// Does nothing unless the screenshot variable is set, so calls to it can stay in ordinary runs.
void saveShot(QWidget& w, const char* name) {
  if (qEnvironmentVariableIsSet("CORVELLE_SCREENSHOT_DIR"))
    w.grab().save(qEnvironmentVariable("CORVELLE_SCREENSHOT_DIR") + QLatin1Char('/') + QLatin1String(name));
}

TEST_F(ChatStoreScreensTest, FoldersScreenCreatesEditsAndDeletes) {
  ScreenChatFolders screen;
  screen.resize(520, 520);
  screen.show();
  ASSERT_TRUE(screen.findChild<QLabel*>(QStringLiteral("noFolders")));

  // One dialog serves both attempts: a refused name leaves it open with an error, and the next
  // submit() goes through.
  FolderDialog* dialog = screen.openFolderDialog();
  dialog->setName(QStringLiteral("   "));
  EXPECT_FALSE(dialog->submit());
  EXPECT_EQ(dialog->errorText(), QStringLiteral("Please enter a folder name"));
  dialog->setName(QStringLiteral(" Work "));
  // Positions count from 0, so these are the second icon and the third colour, checked below by
  // their stored values.
  dialog->selectIcon(1);
  dialog->selectColor(2);
  saveShot(*dialog->window(), "folder_dialog.png");
  ASSERT_TRUE(dialog->submit());
  QApplication::processEvents();
  // Read back from the manager rather than the screen, to show the folder was really stored, with
  // its name trimmed.
  const auto folders = ChatFolderManager::getFolders();
  ASSERT_EQ(folders.size(), 1);
  EXPECT_EQ(folders[0].name, QStringLiteral("Work"));
  EXPECT_EQ(folders[0].icon, QStringLiteral("💼"));
  EXPECT_EQ(folders[0].color, QStringLiteral("#45B7D1"));
  EXPECT_EQ(screen.notice(), QStringLiteral("Folder \" Work \" created"));
  ChatFolderManager::assignChatToFolder(QStringLiteral("a"), folders[0].id);
  // Assignments go by uuid, and no chat has this one. It is there so that deleting the folder has
  // to clear a leftover assignment as well as a real one.
  ChatFolderManager::assignChatToFolder(QStringLiteral("gone"), folders[0].id);
  // The assignments were made behind the screen's back, so it has to be told to read them again.
  screen.reload();
  QApplication::processEvents();
  saveShot(screen, "chat_folders.png");

  // Passing a folder opens the dialog for editing, filled with that folder's values.
  FolderDialog* edit = screen.openFolderDialog(folders[0]);
  EXPECT_EQ(edit->name(), QStringLiteral("Work"));
  edit->setName(QStringLiteral("Office"));
  ASSERT_TRUE(edit->submit());
  EXPECT_EQ(ChatFolderManager::getFolders().at(0).name, QStringLiteral("Office"));
  // An edit must change the folder in place. A new creation time would mean it had been replaced
  // by a fresh one.
  EXPECT_EQ(ChatFolderManager::getFolders().at(0).createdAt, folders[0].createdAt);
  EXPECT_EQ(screen.notice(), QStringLiteral("Folder updated"));

  // Only asks; the folder is deleted when the confirm button is clicked.
  screen.confirmDelete(ChatFolderManager::getFolders().at(0));
  auto* confirm = screen.findChild<QPushButton*>(QStringLiteral("deleteFolderConfirm"));
  ASSERT_TRUE(confirm);
  confirm->click();
  EXPECT_TRUE(ChatFolderManager::getFolders().isEmpty());
  EXPECT_TRUE(ChatFolderManager::assignments().isEmpty());
  // Counts stored rows, including the archived and the unreadable one.
  EXPECT_EQ(ChatListStore::instance().count(), 5);  // chats stay
}

TEST_F(ChatStoreScreensTest, TagsSheetAddsAndRemovesTags) {
  // These tags belong to another chat, so the sheet for "a" can offer them as recent ones without
  // having them itself.
  ChatTagsManager::addTag(QStringLiteral("b"), QStringLiteral("travel"));
  ChatTagsManager::addTag(QStringLiteral("b"), QStringLiteral("work"));
  int changes = 0;
  ManageTagsSheet sheet(QStringLiteral("a"), [&] { ++changes; });
  sheet.resize(480, 520);
  sheet.show();
  auto* field = sheet.findChild<QLineEdit*>(QStringLiteral("tagField"));
  // The tag is stored trimmed and in lower case, which makes the next entry a duplicate.
  field->setText(QStringLiteral(" Groceries "));
  sheet.addCustomTag();
  EXPECT_TRUE(field->text().isEmpty());
  field->setText(QStringLiteral("groceries"));
  sheet.addCustomTag();
  EXPECT_EQ(field->text(), QStringLiteral("groceries"));  // already there: nothing happens
  // Lets the sheet finish rebuilding its tag buttons before one is looked up. A pointer found
  // earlier could belong to a button that is about to go.
  QApplication::processEvents();
  sheet.findChild<QToolButton*>(QStringLiteral("quickTag_important"))->click();
  QApplication::processEvents();
  EXPECT_EQ(ChatTagsManager::getTagsForChat(QStringLiteral("a")),
            (QStringList{QStringLiteral("groceries"), QStringLiteral("important")}));
  EXPECT_TRUE(sheet.findChild<QToolButton*>(QStringLiteral("recentTag_travel")));
  EXPECT_FALSE(sheet.findChild<QToolButton*>(QStringLiteral("recentTag_work")));  // categories are not recent tags
  saveShot(sheet, "manage_tags.png");
  sheet.findChild<QToolButton*>(QStringLiteral("currentTag_groceries"))->click();
  QApplication::processEvents();
  EXPECT_EQ(ChatTagsManager::getTagsForChat(QStringLiteral("a")), QStringList{QStringLiteral("important")});
  // Two tags added and one removed. The duplicate must not call back, or this would be 4.
  EXPECT_EQ(changes, 3);
}

TEST_F(ChatStoreScreensTest, DeleteDialogAsksUnlessSwitchedOffAndReactionsShowTheirCounts) {
  bool deleted = false;
  // Captures deleted by reference, so both the lambda and the flag have to live until the dialog's
  // coroutine has finished.
  auto run = [&](const QString& uuid) -> QCoro::Task<> { deleted = co_await deleteChatDialog(nullptr, {}, uuid); };
  platform::Preferences::instance().setBool(QStringLiteral("askBeforeDeletion"), false);
  ASSERT_TRUE(test::runTask(run(QStringLiteral("a"))));  // switched off: no question
  EXPECT_TRUE(deleted);
  EXPECT_EQ(ChatListStore::instance().firstIndexOf(QStringLiteral("a")), -1);

  platform::Preferences::instance().remove(QStringLiteral("askBeforeDeletion"));  // by default it asks
  deleted = false;
  // The task runs up to the open question and stays suspended there. It is held in a variable
  // while the test looks for the dialog.
  auto running = run(QStringLiteral("b"));
  QPushButton* confirm = nullptr;
  // The dialog was given no parent, so it is searched for among the application's top-level
  // widgets.
  ASSERT_TRUE(test::waitUntil([&] {
    for (QWidget* w : QApplication::topLevelWidgets())
      if (auto* b = w->findChild<QPushButton*>(QStringLiteral("deleteChatConfirm"))) confirm = b;
    return confirm != nullptr;
  }));
  saveShot(*confirm->window(), "delete_chat_dialog.png");
  confirm->click();
  ASSERT_TRUE(test::waitUntil([&] { return deleted; }));
  // Checked after the flag is set, since the chat is deleted before the dialog's coroutine reports
  // true.
  EXPECT_EQ(ChatListStore::instance().firstIndexOf(QStringLiteral("b")), -1);

  MessageReactions reactions;
  // The same emoji twice raises its count instead of adding a second chip.
  reactions.addReaction(QStringLiteral("m"), QStringLiteral("👍"));
  reactions.addReaction(QStringLiteral("m"), QStringLiteral("👍"));
  reactions.addReaction(QStringLiteral("m"), QStringLiteral("🔥"));
  QString tapped;
  MessageReactionDisplay display(reactions.getReactions(QStringLiteral("m")), [&](const QString& e) { tapped = e; });
  auto* thumb = display.findChild<QToolButton*>(QStringLiteral("reactionChip_👍"));
  ASSERT_TRUE(thumb);
  // A chip shows its number from 2 upwards; a single reaction is the bare emoji.
  EXPECT_EQ(thumb->text(), QStringLiteral("👍 2"));
  EXPECT_EQ(display.findChild<QToolButton*>(QStringLiteral("reactionChip_🔥"))->text(), QStringLiteral("🔥"));
  thumb->click();
  EXPECT_EQ(tapped, QStringLiteral("👍"));

  QString picked;
  ReactionPicker picker([&](const QString& e) { picked = e; });
  QSignalSpy closing(&picker, &ReactionPicker::closeRequested);
  // Picking an emoji both reports it and asks for the picker to be closed.
  picker.findChild<QToolButton*>(QStringLiteral("reaction_🎉"))->click();
  EXPECT_EQ(picked, QStringLiteral("🎉"));
  EXPECT_EQ(closing.size(), 1);
}

TEST_F(ChatStoreScreensTest, PromptSavesDismissesAndAsksForATitle) {
  QString answer;
  // The strings are taken by value: the coroutine outlives the call, and references to the
  // caller's temporaries would dangle once it suspends.
  auto ask = [&](QString title, QString initial, std::optional<QString> uuid) -> QCoro::Task<> {
    answer = co_await prompt(nullptr, title, initial, false, 1, uuid);
  };
  // Polls until a visible window holds a sheet. The visibility check matters for the second
  // prompt, as the closed window of the first may still exist. It returns null when the wait runs
  // out.
  auto findSheet = [] {
    TextPromptSheet* sheet = nullptr;
    test::waitUntil([&] {
      for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* s = w->findChild<TextPromptSheet*>(); s && w->isVisible()) sheet = s;
      return sheet != nullptr;
    });
    return sheet;
  };

  auto dismissed = ask(QStringLiteral("Branch Name"), QStringLiteral("Branch 1"), std::nullopt);
  TextPromptSheet* sheet = findSheet();
  ASSERT_TRUE(sheet);
  // Without a chat uuid there is nothing to make a title from.
  EXPECT_FALSE(sheet->canGenerateTitle());
  sheet->setText(QStringLiteral("changed"));
  // Closing the window is a dismissal: the prompt answers with the initial text and the typed
  // "changed" is dropped.
  sheet->window()->close();
  ASSERT_TRUE(test::waitUntil([&] { return !answer.isEmpty(); }));
  EXPECT_EQ(answer, QStringLiteral("Branch 1"));

  int calls = 0;
  // The first call fails and the second succeeds, so one sheet goes through the error and then the
  // retry.
  TextPromptSheet::setTitleGenerator([&](QString uuid) -> QCoro::Task<QString> {
    if (++calls == 1) throw std::runtime_error("timeout");
    co_return QStringLiteral("Title for ") + uuid;
  });
  // The waits look for a non-empty answer, so the one from the first prompt has to be cleared or
  // the next wait would end at once.
  answer.clear();
  auto renamed = ask(QStringLiteral("Enter new title"), QStringLiteral("Old"), QStringLiteral("a"));
  sheet = findSheet();
  ASSERT_TRUE(sheet && sheet->canGenerateTitle());
  ASSERT_TRUE(test::runTask(sheet->generateTitle()));
  EXPECT_EQ(sheet->findChild<QLabel*>(QStringLiteral("promptError"))->text(),
            QStringLiteral("Issue: Request Failed. Server issues"));
  // A failed request leaves the field as it was.
  EXPECT_EQ(sheet->text(), QStringLiteral("Old"));
  ASSERT_TRUE(test::runTask(sheet->generateTitle()));
  EXPECT_EQ(sheet->text(), QStringLiteral("Title for a"));
  saveShot(*sheet->window(), "prompt.png");
  sheet->findChild<QToolButton*>(QStringLiteral("promptSave"))->click();
  ASSERT_TRUE(test::waitUntil([&] { return !answer.isEmpty(); }));
  EXPECT_EQ(answer, QStringLiteral("Title for a"));
  // The generator is static and its lambda refers to the local calls, so it must be removed before
  // this test returns.
  TextPromptSheet::setTitleGenerator({});
}

// A title shows whole in the rename field: a short one on one line, a long one (in any script)
// wrapped onto as many lines as it needs, with nothing scrolled out of sight.
TEST_F(ChatStoreScreensTest, TheRenameFieldShowsItsWholeText) {
  // The last title is only 43 characters long and has no spaces, so it can't be wrapped at word
  // gaps and has to break between characters.
  for (const QString& title :
       {QStringLiteral("Short"),
        QStringLiteral("A rather long chat title about planning the garden beds for spring and summer"),
        QString::fromUtf8("来週の東京出張に向けた会議資料とホテルの予約と移動手段についての相談と確認事項のまとめ")}) {
    SCOPED_TRACE(title.toStdString());
    QString answer;
    auto asked = [&]() -> QCoro::Task<> {
      answer = co_await prompt(nullptr, QStringLiteral("Enter new title"), title, false, 1, QStringLiteral("a"));
    }();
    TextPromptSheet* sheet = nullptr;
    ASSERT_TRUE(test::waitUntil([&] {
      for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* s = w->findChild<TextPromptSheet*>(); s && w->isVisible()) sheet = s;
      return sheet != nullptr;
    }));
    // Showing, laying out and growing the field may each post further events, so one round might
    // not be enough before measuring.
    for (int i = 0; i < 5; ++i) QApplication::processEvents();
    auto* field = sheet->findChild<QPlainTextEdit*>(QStringLiteral("promptField"));
    // The tallest a one-line field may be: with a line spacing of 20 this is 34, and anything
    // above it counts as grown.
    const int oneLine = QFontMetrics(field->font()).lineSpacing() + 14;
    // A scroll range that ends at 0 means no text lies outside the view in that direction.
    EXPECT_EQ(field->horizontalScrollBar()->maximum(), 0);
    EXPECT_EQ(field->verticalScrollBar()->maximum(), 0);
    // Only a long title makes the field grow.
    EXPECT_EQ(field->height() > oneLine, title.size() > 40) << field->height();
    if (title.size() > 40) saveShot(*sheet->window(), "rename_long.png");
    sheet->window()->close();
    // A dismissed prompt answers with its initial title, which is never empty here, so this wait
    // ends each round before the next sheet is opened.
    ASSERT_TRUE(test::waitUntil([&] { return !answer.isEmpty(); }));
  }
}

}  // namespace
namespace {
// A line edit that hands out its own style option, to ask the style where its text goes.
struct ProbedLineEdit : QLineEdit {
  // initStyleOption() is protected in QLineEdit, which is why a subclass is needed to reach it.
  QRect textRect() {
    QStyleOptionFrame option;
    initStyleOption(&option);
    return style()->subElementRect(QStyle::SE_LineEditContents, &option, this);
  }
};
}  // namespace

// The app's field style at 100 % and 130 %: a one-line field (rename, branch name, template
// fields, search) and the name prompt's field have room for a whole line of their font.
TEST_F(ChatStoreScreensTest, OneLineFieldsShowAWholeLineAtEveryFontScale) {
  session().sharedPrefs = &platform::Preferences::instance();
  for (const double scale : {1.0, 1.3}) {
    SCOPED_TRACE(scale);
    // The scale is written before the theme is reset and applied, so the styles are built with the
    // new value.
    platform::Preferences::instance().setDouble(QStringLiteral("fontScale"), scale);
    AppTheme::resetForTesting();
    AppTheme::apply();
    ProbedLineEdit line;
    line.setText(QStringLiteral("Branch 2 Ágy"));
    // Takes the size the field asks for itself, which is the size under test; a fixed height could
    // hide a hint that is too small.
    line.resize(line.sizeHint());
    line.show();
    QApplication::processEvents();
    EXPECT_GE(line.textRect().height(), line.fontMetrics().height());

    TextPromptSheet sheet(QStringLiteral("Branch name"), QStringLiteral("Branch 2 Ágy"), true, 1, std::nullopt);
    sheet.resize(420, sheet.sizeHint().height());
    sheet.show();
    QApplication::processEvents();
    auto* field = sheet.findChild<QPlainTextEdit*>();
    ASSERT_TRUE(field);
    // The document puts its margin above and below the text, hence twice. With a line spacing of
    // 20 and a margin of 4 the viewport needs at least 28.
    EXPECT_GE(field->viewport()->height(),
              field->fontMetrics().lineSpacing() + 2 * int(field->document()->documentMargin()));
    // Compares with a value between the two scales instead of testing a double for equality.
    saveShot(sheet, scale > 1.2 ? "name_prompt_130.png" : "name_prompt_100.png");
  }
  // Puts the scale back and drops the enlarged theme, so later tests don't measure with it.
  platform::Preferences::instance().setDouble(QStringLiteral("fontScale"), 1.0);
  AppTheme::resetForTesting();
}

}  // namespace corvelle::app
