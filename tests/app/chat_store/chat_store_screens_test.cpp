#include "chat_store/chat_entry.h"
#include "chat_store/chat_list_store.h"
#include "chat_store/chat_store_testing.h"
#include "chat_store/ui/chat_search_sheet.h"
#include "chat_store/ui/screen_chat_history.h"
#include "common/temp_home.h"

#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMouseEvent>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QTest>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace corvelle::app {
namespace {

using nlohmann::ordered_json;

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

QStringList titles(QListView* list) {
  QStringList out;
  for (int r = 0; r < list->model()->rowCount(); ++r) out.append(list->model()->index(r, 0).data().toString());
  return out;
}

void clickAt(QListView* list, const QPoint& point) { QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, point); }

TEST_F(ChatStoreScreensTest, HistoryListsFiltersPinsAndChooses) {
  ScreenChatHistory screen;
  screen.resize(480, 420);
  screen.show();
  EXPECT_EQ(titles(screen.list()), (QStringList{"Lisbon trip", "Tax forms", "Garden plans"}));

  auto* filter = screen.findChild<QLineEdit*>(QStringLiteral("historyFilter"));
  ASSERT_TRUE(filter);
  filter->setText(QStringLiteral("TAX"));
  EXPECT_EQ(titles(screen.list()), QStringList{"Tax forms"});
  filter->clear();

  const QModelIndex tax = screen.model()->index(1, 0);
  clickAt(screen.list(), screen.pinButtonRect(tax).center());
  EXPECT_TRUE(screen.model()->index(1, 0).data(ChatHistoryModel::PinnedRole).toBool());
  EXPECT_EQ(ChatListStore::instance().infoAt(1).pinned, true);
  EXPECT_EQ(titles(screen.list()).at(1), QStringLiteral("Tax forms"));  // pinned chats keep their place

  QSignalSpy chosen(&screen, &ScreenChatHistory::chatChosen);
  clickAt(screen.list(), screen.list()->visualRect(screen.model()->index(2, 0)).center());
  ASSERT_EQ(chosen.size(), 1);
  EXPECT_EQ(chosen.at(0).at(0).toString(), QStringLiteral("d"));
  screen.grab().save(home.file(QStringLiteral("history.png")));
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
  EXPECT_TRUE(sheet.searching());
  ASSERT_TRUE(test::waitUntil([&] { return !sheet.searching(); }));
  EXPECT_EQ(sheet.model()->query(), QStringLiteral("river"));
  ASSERT_EQ(sheet.model()->results().size(), 2);  // the archived chat is left out
  EXPECT_EQ(body->currentWidget(), sheet.list());
  if (qEnvironmentVariableIsSet("CORVELLE_SCREENSHOT_DIR"))
    sheet.grab().save(qEnvironmentVariable("CORVELLE_SCREENSHOT_DIR") + QStringLiteral("/chat_search.png"));

  // Clearing while a search runs ends the spinner and the late hits are not shown.
  field->setText(QStringLiteral("tomatoes"));
  field->clear();
  EXPECT_FALSE(sheet.searching());
  QTest::qWait(200);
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
  sheet.chooseRow(0);
  EXPECT_EQ(closing.size(), 1);
  EXPECT_EQ(opened, QStringLiteral("d"));
}

TEST(ChatSearchHighlight, MarksEveryOccurrenceIgnoringCase) {
  using Spans = QList<QPair<QString, bool>>;
  EXPECT_EQ(ChatSearchSheet::highlightSpans(QStringLiteral("River and river"), QStringLiteral("RIVER")),
            (Spans{{"River", true}, {" and ", false}, {"river", true}}));
  EXPECT_EQ(ChatSearchSheet::highlightSpans(QStringLiteral("plain"), QString()), (Spans{{"plain", false}}));
}

}  // namespace
}  // namespace corvelle::app
