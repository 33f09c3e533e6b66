/*
 * Checks how stored chats become the grouped sidebar list, from the JSON text of an entry to the
 * rows a Qt model reports. The fixture resets the process-wide stores, tests fill ChatListStore
 * with encoded entries, and the results are read back through the list builder, the rename
 * function or the model. Grouping is judged against one fixed clock value, so it doesn't depend on
 * the day the tests run. The preview and last-message checks need no store and work on JSON they
 * build themselves.
 */
#include "chat_store/sidebar_chat_list.h"
#include "chat_session/session_state.h"
#include "chat_store/chat_entry.h"
#include "chat_store/chat_folder_manager.h"
#include "chat_store/chat_list_store.h"
#include "chat_store/chat_store_testing.h"
#include "chat_store/chat_tags_manager.h"
#include "chat_store/ui/sidebar_chat_list_model.h"
#include "common/temp_home.h"

#include <QSignalSpy>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace corvelle::app {
namespace {

using nlohmann::ordered_json;
using Kind = SidebarListItem::Kind;

// The two dates straddle midnight before this clock value. 23:59:59 on 9 May is only 15 hours and
// one second earlier, yet it is expected under the older header, so a rolling 24-hour window would
// fail these tests.
const QDateTime kNow(QDate(2026, 5, 10), QTime(15, 0));
const QString kToday = QStringLiteral("2026-05-10T08:00:00.000");
const QString kYesterday = QStringLiteral("2026-05-09T23:59:59.000");

struct Chat {
  QString uuid;
  QString title;
  QString createdAt;  // empty: none
  bool pinned = false;
  bool archived = false;
};

// The messages are encoded twice: the array becomes JSON text, and that text is stored as a string
// member of the entry. The date and both flags are written only when set, so an entry without them
// also tests how a missing member reads.
QString entryText(const Chat& c, const ordered_json& messages = ordered_json::array()) {
  ordered_json e = {
      {"title", toStd(c.title)}, {"uuid", toStd(c.uuid)}, {"messages", encodeCompact(messages).toStdString()}};
  if (!c.createdAt.isEmpty()) e["createdAt"] = toStd(c.createdAt);
  if (c.pinned) e["pinned"] = true;
  if (c.archived) e["archived"] = true;
  return encodeCompact(e);
}

class SidebarChatListTest : public ::testing::Test {
 protected:
  // The stores are reset on both sides of a test because they are singletons: entries, folders or
  // tags left behind would otherwise show up in the next test's list.
  void SetUp() override {
    resetChatStoresForTesting();
    resetSessionForTesting();
  }
  void TearDown() override { resetChatStoresForTesting(); }

  static ChatListStore& store() { return ChatListStore::instance(); }
  // Replaces the whole store, so the cases of a table don't add up. A failed assertion here leaves
  // only this function; the calling test runs on.
  static void fill(const QList<Chat>& chats) {
    QStringList texts;
    for (const Chat& c : chats) texts << entryText(c);
    ASSERT_TRUE(store().replaceAll(texts));
  }
  // The list as "T", "O", "+" (show all) and chat uuids.
  QStringList shape(const SidebarChatFilter& filter = {}) {
    QStringList out;
    for (const SidebarListItem& item : builder.build(store(), filter, kNow)) {
      switch (item.kind) {
        case Kind::TodayHeader:
          out << QStringLiteral("T");
          break;
        case Kind::OlderHeader:
          out << QStringLiteral("O");
          break;
        case Kind::ShowAll:
          out << QStringLiteral("+");
          break;
        case Kind::Chat:
          // An item carries an index into the store and not the chat itself, so the store must
          // stay unchanged between build and this lookup. An entry without a readable uuid comes
          // out as "?".
          out << store().infoAt(item.storeIndex).uuid.value_or(QStringLiteral("?"));
      }
    }
    return out;
  }

  // As a member, the home exists before SetUp runs and is destroyed only after TearDown, so both
  // resets happen while it is in place.
  test::TempHome home;
  // One builder serves all the calls of a test, so anything it wrongly kept from an earlier fill
  // would show in a later result.
  SidebarChatList builder;
};

// All chats share one date, so their expected order is simply the order in which they were stored:
// o0, o1, o2 and so on.
QList<Chat> older(int n, const QString& prefix = QStringLiteral("o")) {
  QList<Chat> out;
  for (int i = 0; i < n; ++i)
    out.append({prefix + QString::number(i), QStringLiteral("Older chat %1").arg(i), kYesterday});
  return out;
}

TEST_F(SidebarChatListTest, GroupsPinsCapsAndFilters) {
  struct Case {
    const char* name;
    QList<Chat> chats;
    SidebarChatFilter filter;
    QStringList expected;
  };
  QList<Chat> twelve = older(12);
  QStringList firstTen;
  for (int i = 0; i < 10; ++i) firstTen << QStringLiteral("o%1").arg(i);
  QStringList allTwelve = firstTen;
  allTwelve << QStringLiteral("o10") << QStringLiteral("o11");
  // Pinned chats don't count towards the cap of ten. With 13 chats and 3 pinned, exactly 10 remain
  // and nothing is hidden; with 14, 11 remain, so o13 is left out and the show-all row appears.
  QList<Chat> thirteen = older(13);
  for (int i : {4, 7, 12}) thirteen[i].pinned = true;
  QList<Chat> fourteen = older(14);
  for (int i : {4, 7, 12}) fourteen[i].pinned = true;

  // A query lifts the cap and ignores case: "older" finds "Older chat 0". A chat with no date,
  // like "d", goes to the older group, and a header appears only when its group has a chat.
  const QList<Case> cases = {
      {"12 older: ten and show-all", twelve, {}, QStringList{"O"} + firstTen + QStringList{"+"}},
      {"a query all titles hold shows all 12", twelve, {QStringLiteral("older")}, QStringList{"O"} + allTwelve},
      {"3 pinned of 13: 10 unpinned, no show-all",
       thirteen,
       {},
       QStringList{"O", "o4", "o7", "o12", "o0", "o1", "o2", "o3", "o5", "o6", "o8", "o9", "o10", "o11"}},
      {"3 pinned of 14: 11 unpinned, show-all",
       fourteen,
       {},
       QStringList{"O", "o4", "o7", "o12", "o0", "o1", "o2", "o3", "o5", "o6", "o8", "o9", "o10", "o11", "+"}},
      {"pinned heads each group, today never capped",
       {{"a", "A", kToday}, {"b", "B", kYesterday, true}, {"c", "C", kToday, true}, {"d", "D", {}}},
       {},
       {"T", "c", "a", "O", "b", "d"}},
      {"archived never shows, whatever the filter",
       {{"a", "Plan", kToday, false, true}, {"b", "Plan", kToday}},
       {QStringLiteral("plan")},
       {"T", "b"}},
      {"title query", {{"a", "Project Plan", kToday}, {"b", "Other", kToday}}, {QStringLiteral("plan")}, {"T", "a"}},
      {"title query that no longer matches", {{"a", "Project Plan", kToday}}, {QStringLiteral("plan x")}, {}},
      {"no chats", {}, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fill(c.chats);
    EXPECT_EQ(shape(c.filter), c.expected);
  }
}

TEST_F(SidebarChatListTest, FolderAndTagFiltersAndUnreadableEntries) {
  fill({{"a", "A", kToday}, {"b", "B", kToday}, {"c", "C", kYesterday}});
  ASSERT_TRUE(store().append(QStringLiteral("not json")));
  // Only "b" gets the folder and only "c" the tag, so no readable chat has both.
  const ChatFolder work =
      ChatFolderManager::createFolder(QStringLiteral("#4285F4"), QStringLiteral("💼"), QStringLiteral("Work"));
  ChatFolderManager::assignChatToFolder(QStringLiteral("b"), work.id);
  ChatTagsManager::addTag(QStringLiteral("c"), QStringLiteral("coding"));

  // An unreadable entry passes every filter and lists as an older unpinned chat.
  EXPECT_EQ(shape(), (QStringList{"T", "a", "b", "O", "c", "?"}));
  EXPECT_EQ(shape({{}, work.id, {}}), (QStringList{"T", "b", "O", "?"}));
  EXPECT_EQ(shape({{}, {}, QStringLiteral("coding")}), (QStringList{"O", "c", "?"}));
  // Folder and tag must both match. "b" fails the tag and "c" the folder, which leaves just the
  // unreadable entry.
  EXPECT_EQ(shape({{}, work.id, QStringLiteral("coding")}), (QStringList{"O", "?"}));
}

TEST_F(SidebarChatListTest, PreviewTakesTheNewestNonBlankText) {
  const auto preview = [](const ordered_json& messages) {
    return chatPreview(entryText({"u", "T", kToday}, messages).toUtf8());
  };
  const QString sixty(60, QLatin1Char('x'));
  struct Case {
    const char* name;
    ordered_json messages;
    QString expected;
  };
  // Stored messages run from oldest to newest, so the search goes from the end of the array. The
  // limit applies to the text before the dots: 61 characters become 60 plus "...", 63 in all.
  const QList<Case> cases = {
      {"newest non-blank",
       ordered_json::array({{{"role", "user"}, {"content", "first"}},
                            {{"role", "assistant"}, {"content", "second"}},
                            {{"role", "user"}, {"content", "  \n "}}}),
       QStringLiteral("second")},
      {"white space runs become one blank",
       ordered_json::array({{{"role", "user"}, {"content", " line one\n\nline  two\t "}}}),
       QStringLiteral("line one line two")},
      {"exactly 60 shows whole", ordered_json::array({{{"role", "user"}, {"content", toStd(sixty)}}}), sixty},
      {"61 is cut to 60 and ...", ordered_json::array({{{"role", "user"}, {"content", toStd(sixty + "y")}}}),
       sixty + QStringLiteral("...")},
      {"images and the system entry are no text",
       ordered_json::array({{{"role", "system"}, {"content", "You are helpful"}},
                            {{"role", "user"}, {"type", "image"}, {"name", "a.png"}, {"content", "iVBORw=="}}}),
       QStringLiteral("No messages yet")},
      {"no messages", ordered_json::array(), QStringLiteral("No messages yet")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(preview(c.messages), c.expected);
  }
  // An entry that can't be read gives an empty preview, not the "No messages yet" of a readable
  // chat without text.
  EXPECT_EQ(chatPreview("not json"), QString());
}

TEST_F(SidebarChatListTest, OpenThreadReadsTheNewestMessage) {
  const ordered_json assistantLast =
      ordered_json::array({{{"role", "user"}, {"content", "hi"}}, {{"role", "assistant"}, {"content", "hello"}}});
  EXPECT_TRUE(lastMessageIsFromAssistant(assistantLast));
  // The messages may come as an array or as its encoded text, the form entries store them in; both
  // must give the same answer. Empty lists, broken text and other JSON types count as not from the
  // assistant.
  EXPECT_TRUE(lastMessageIsFromAssistant(encodeCompact(assistantLast).toStdString()));
  EXPECT_FALSE(lastMessageIsFromAssistant(ordered_json::array({{{"role", "user"}, {"content", "hi"}}})));
  EXPECT_FALSE(lastMessageIsFromAssistant(ordered_json::array()));
  EXPECT_FALSE(lastMessageIsFromAssistant("[broken"));
  EXPECT_FALSE(lastMessageIsFromAssistant(42));
}

TEST_F(SidebarChatListTest, RenameWritesEveryEntryOfTheChatAndNothingElse) {
  // Two entries share the uuid "a" and differ in title, date and pin, so a rename that stopped at
  // the first match would leave "Old copy" at index 2.
  fill({{"a", "Old", kToday, true}, {"b", "Other", kToday}, {"a", "Old copy", kYesterday}});
  ASSERT_TRUE(renameStoredChat(QStringLiteral("a"), QStringLiteral("New")));
  EXPECT_EQ(store().infoAt(0).title, QStringLiteral("New"));
  EXPECT_TRUE(store().infoAt(0).pinned);
  EXPECT_EQ(store().infoAt(1).title, QStringLiteral("Other"));
  EXPECT_EQ(store().infoAt(2).title, QStringLiteral("New"));
  // The date is read from the raw entry, which shows that the rename kept the members it doesn't
  // concern.
  EXPECT_EQ(decodeJsonObject(store().entryAt(0))->value("createdAt", ""), kToday.toStdString());
  // A chat removed meanwhile leaves the list as it was.
  EXPECT_FALSE(renameStoredChat(QStringLiteral("gone"), QStringLiteral("x")));
  EXPECT_EQ(store().count(), 3);
}

TEST_F(SidebarChatListTest, ModelReadsEachEntryOnceAndReportsOnlyChangedRows) {
  const ordered_json said = ordered_json::array({{{"role", "user"}, {"content", "hello there"}}});
  QStringList texts;
  for (int i = 0; i < 5; ++i)
    texts << entryText({QStringLiteral("c%1").arg(i), QStringLiteral("Chat %1").arg(i), kToday}, said);
  ASSERT_TRUE(store().replaceAll(texts));
  SidebarChatListModel model;
  model.refresh({}, kNow);
  // Five chats of today and their header make six rows. Row 0 is the header, which is why the
  // loops start at 1.
  ASSERT_EQ(model.rowCount(), 6);
  for (int row = 1; row < 6; ++row) EXPECT_EQ(model.index(row).data(SidebarChatListModel::PreviewRole), "hello there");
  // Second pass over the same rows: the previews must come from what the model kept, so the read
  // count stays at 5.
  for (int row = 1; row < 6; ++row) model.index(row).data(SidebarChatListModel::PreviewRole);
  EXPECT_EQ(model.entryReads(), 5);

  // A rename in place: one row reports a change, one entry is read again, no reset.
  QSignalSpy resets(&model, &QAbstractItemModel::modelReset);
  QSignalSpy changes(&model, &QAbstractItemModel::dataChanged);
  ASSERT_TRUE(renameStoredChat(QStringLiteral("c2"), QStringLiteral("Renamed")));
  model.refresh({}, kNow);
  EXPECT_EQ(resets.count(), 0);
  int rowChanges = 0;
  // Only signals that cover a single row are counted; one spanning several rows is passed over.
  // The changed row is 3 because the header, c0 and c1 come before c2.
  for (const auto& args : changes)
    if (args.at(0).toModelIndex() == args.at(1).toModelIndex()) {
      ++rowChanges;
      EXPECT_EQ(args.at(0).toModelIndex().row(), 3);
    }
  EXPECT_EQ(rowChanges, 1);
  EXPECT_EQ(model.index(3).data(SidebarChatListModel::TitleRole), "Renamed");
  for (int row = 1; row < 6; ++row) model.index(row).data(SidebarChatListModel::PreviewRole);
  // Five reads from the first pass plus one for c2. A model that dropped all its previews on
  // refresh would reach 10.
  EXPECT_EQ(model.entryReads(), 6);

  // A filter changes the rows: the model is reset.
  model.refresh({QStringLiteral("renamed")}, kNow);
  EXPECT_EQ(resets.count(), 1);
  // The header and the one chat whose new title matches.
  EXPECT_EQ(model.rowCount(), 2);
}

}  // namespace
}  // namespace corvelle::app
