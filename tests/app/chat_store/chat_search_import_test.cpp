/*
 * Covers searching stored chats, keeping the search index in step with saves, and the plain-text
 * helpers used for sharing. Search tests write whole entries to ChatListStore and then ask
 * ChatSearcher, whose hits name a chat and a position in its stored message list. That position
 * differs from the one in messages(), which holds the newest message first. The snippet and
 * sharing tests call pure text functions and need no store.
 */
#include "chat_session/session_state.h"
#include "chat_store/chat_entry.h"
#include "chat_store/chat_import.h"
#include "chat_store/chat_list_store.h"
#include "chat_store/chat_searcher.h"
#include "chat_store/chat_sharing.h"
#include "chat_store/chat_store_testing.h"
#include "chat_store/stored_chats.h"
#include "common/temp_home.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace corvelle::app {
namespace {

using nlohmann::ordered_json;

// The message list is dumped to a string before it goes into the entry, as the store expects it
// nested. A null createdAt leaves the key out altogether, which is how the test gets an undated
// chat.
QString chatEntry(const char* uuid, const char* title, const ordered_json& messages, const char* createdAt,
                  bool archived = false) {
  ordered_json e = {{"title", title},  {"uuid", uuid},        {"model", nullptr}, {"messages", messages.dump()},
                    {"pinned", false}, {"archived", archived}};
  if (createdAt) e["createdAt"] = createdAt;
  return encodeCompact(e);
}

// The home member exists before SetUp and is destroyed after TearDown, so both store resets run
// with the temporary home in place.
class ChatSearchTest : public ::testing::Test {
 protected:
  void SetUp() override { resetChatStoresForTesting(); }
  void TearDown() override { resetChatStoresForTesting(); }
  test::TempHome home;
};

TEST_F(ChatSearchTest, FindsTitlesAndMessagesWithSnippetsNewestChatFirst) {
  // 100 + 6 + 194 = 300 characters, with enough text on both sides of the match for the snippet to
  // be cut at each end.
  const QString longText = QString(100, QLatin1Char('a')) + QStringLiteral("Budget") + QString(194, QLatin1Char('b'));
  const ordered_json recent = {
      {{"role", "system"}, {"content", "budget system prompt"}},
      {{"role", "user"}, {"content", "Budget for the trip?"}},
      {{"role", "assistant"}, {"content", toStd(longText)}},
      // base64 of "Budget budget": an image never matches, whatever its text holds
      {{"role", "user"}, {"type", "image"}, {"name", "b.png"}, {"size", "13"}, {"content", "QnVkZ2V0IGJ1ZGdldA=="}},
  };
  // Stored in an order that differs from the date order, so the sorting shows in the hits.
  const QStringList list = {
      chatEntry("old", "Old budget", ordered_json::array(), nullptr),
      chatEntry("recent", "Budget review", recent, "2026-05-02T08:00:00.000"),
      chatEntry("hidden", "budget archived", {{{"role", "user"}, {"content", "budget"}}}, "2026-06-01T08:00:00.000",
                true),
      chatEntry("middle", "Groceries", {{{"role", "assistant"}, {"content", "no match here"}}},
                "2026-01-01T08:00:00.000"),
  };
  ASSERT_TRUE(ChatListStore::instance().replaceAll(list));

  const auto hits = ChatSearcher::searchNow(QStringLiteral("  BUDGET "));
  // Three hits come from "recent" (its title and two messages) and one from the title of "old".
  // The system prompt, the image and the archived chat all contain or stand for the word but give
  // none.
  ASSERT_EQ(hits.size(), 4);
  EXPECT_EQ(hits[0].uuid, QStringLiteral("recent"));
  // A title hit has no message, so its index is -1.
  EXPECT_EQ(hits[0].messageIndex, -1);
  EXPECT_EQ(hits[0].snippet, QStringLiteral("Budget review"));
  // Positions count the system message, which sits at 0, so the first question is 1.
  EXPECT_EQ(hits[1].messageIndex, 1);
  EXPECT_TRUE(hits[1].isUserMessage);
  EXPECT_EQ(hits[1].snippet, QStringLiteral("Budget for the trip?"));  // a match at the start: no "…"
  EXPECT_EQ(hits[2].messageIndex, 2);
  EXPECT_FALSE(hits[2].isUserMessage);
  // 55 characters are kept on each side of the match, so 45 of the 100 leading ones are dropped
  // and both ends get a mark.
  const QString expected = QChar(0x2026) + QString(55, QLatin1Char('a')) + QStringLiteral("Budget") +
                           QString(55, QLatin1Char('b')) + QChar(0x2026);
  EXPECT_EQ(hits[2].snippet, expected);
  EXPECT_EQ(hits[3].uuid, QStringLiteral("old"));  // no createdAt: sorted as 1 January 2000
  EXPECT_EQ(hits[3].createdAt, QDateTime(QDate(2000, 1, 1), QTime(0, 0)));

  // The stored image content itself must not be searchable either.
  EXPECT_TRUE(ChatSearcher::searchNow(QStringLiteral("QnVkZ2V0")).isEmpty());
  EXPECT_TRUE(ChatSearcher::searchNow(QStringLiteral("   ")).isEmpty());
  // Shorter than the index's three characters: every row is read.
  const auto shortHits = ChatSearcher::searchNow(QStringLiteral("p?"));
  // The one match is the end of "trip?" in the user's message.
  ASSERT_EQ(shortHits.size(), 1);
  EXPECT_EQ(shortHits[0].messageIndex, 1);

  // The same search on a worker thread; a save changes what it finds.
  QList<ChatSearchResult> async;
  // The lambda is kept in a named variable because the coroutine reaches async through it and must
  // not outlive it.
  auto task = [&]() -> QCoro::Task<> { async = co_await ChatSearcher::search(QStringLiteral("groceries")); };
  ASSERT_TRUE(test::runTask(task()));
  ASSERT_EQ(async.size(), 1);
  EXPECT_EQ(async[0].uuid, QStringLiteral("middle"));
}

// A save hands the store the message list it built; the index must match the saved entry.
TEST_F(ChatSearchTest, SavingTheOpenChatKeepsItsSearchRowsInStep) {
  auto& store = ChatListStore::instance();
  ASSERT_TRUE(store.append(chatEntry("open", "Notes", ordered_json::array(), "2026-05-02T08:00:00.000")));
  session().currentChatUuid = QStringLiteral("open");
  auto message = [](const char* id, bool fromUser, const QString& text) {
    ChatMessage m;
    m.id = QString::fromLatin1(id);
    m.authorId = fromUser ? user().id : assistant().id;
    m.text = text;
    return m;
  };
  // The file name holds the query word, so a hit at the image's position would mean images are
  // indexed.
  ChatMessage image = message("img", true, QStringLiteral("kestrel.png"));
  image.kind = ChatMessage::Kind::Image;
  image.imageUri = QStringLiteral("data:image/png;base64,a2VzdHJlbA==");
  // Newest first: the reply, the image, the question. Saving turns this round behind a system
  // message, so they are stored at 3, 2 and 1.
  messages() = {message("a1", false, QStringLiteral("Kestrels winter in the south.")), image,
                message("q1", true, QStringLiteral("Where do kestrels go?"))};
  ASSERT_TRUE(saveChat(QStringLiteral("open")));
  auto indexes = [](const char* query) {
    QList<int> found;
    for (const auto& hit : ChatSearcher::searchNow(QString::fromLatin1(query))) found.append(hit.messageIndex);
    return found;
  };
  // After the system message: the question, the image (never searched), the reply.
  EXPECT_EQ(indexes("kestrel"), (QList<int>{1, 3}));

  // A regenerated reply: the old text leaves the index, the new one is found.
  messages()[0].text = QStringLiteral("Falcons stay put.");
  ASSERT_TRUE(saveChat(QStringLiteral("open")));
  EXPECT_EQ(indexes("kestrel"), (QList<int>{1}));
  EXPECT_EQ(indexes("falcons"), (QList<int>{3}));
  // Written again from its text alone, the entry gives the same rows.
  ASSERT_TRUE(store.replaceAt(0, store.entryAt(0)));
  EXPECT_EQ(indexes("kestrel"), (QList<int>{1}));
  EXPECT_EQ(indexes("falcons"), (QList<int>{3}));
  EXPECT_EQ(store.infoAt(0).title, QStringLiteral("Notes"));
  EXPECT_EQ(store.infoAt(0).uuid, QStringLiteral("open"));
}

TEST(ChatSnippet, CutsAroundTheMatch) {
  const QString q = QStringLiteral("needle");
  const QString text = QString(300, QLatin1Char('x'));
  // Without a match the snippet is the first 120 characters, with no mark.
  EXPECT_EQ(ChatSearcher::extractSnippet(text, q), QString(120, QLatin1Char('x')));
  const QString shortText = QStringLiteral("hay ") + q + QStringLiteral(" hay");
  EXPECT_EQ(ChatSearcher::extractSnippet(shortText, q), shortText);
  // 1 + 55 + 6 + 55 + 1 = 118, so this one fits within 120 and keeps both marks.
  const QString middle = QString(60, QLatin1Char('x')) + q + QString(60, QLatin1Char('y'));
  EXPECT_EQ(ChatSearcher::extractSnippet(middle, q),
            QChar(0x2026) + QString(55, QLatin1Char('x')) + q + QString(55, QLatin1Char('y')) + QChar(0x2026));
  // Longer than 120 with both marks: the cut takes the closing one.
  const QString longQuery = QStringLiteral("needle-long");
  // With an 11-character query the same sum is 123. Cutting to 120 drops the closing mark and two
  // of the trailing letters, leaving 53.
  const QString around = QString(60, QLatin1Char('x')) + longQuery + QString(60, QLatin1Char('y'));
  EXPECT_EQ(ChatSearcher::extractSnippet(around, longQuery),
            QChar(0x2026) + QString(55, QLatin1Char('x')) + longQuery + QString(53, QLatin1Char('y')));
  // A cut never splits a surrogate pair.
  const QString emoji = QString(119, QLatin1Char('x')) + QStringLiteral("😀") + QStringLiteral("tail");
  // The emoji takes two UTF-16 units, at 119 and 120. A plain cut at 120 would keep half of it, so
  // the snippet ends at 119.
  EXPECT_EQ(ChatSearcher::extractSnippet(emoji, QStringLiteral("zzz")), QString(119, QLatin1Char('x')));
}

TEST(ChatSharing, PlainTextHelpers) {
  using namespace chat_sharing;
  EXPECT_EQ(stripHtmlTags(QStringLiteral("one<br/>two<br >three")), QStringLiteral("one\ntwo\nthree"));
  EXPECT_EQ(stripHtmlTags(QStringLiteral("<p>Tom &amp; Jerry</p>")), QStringLiteral("Tom & Jerry"));
  // Entities are decoded once: "&amp;lt;" becomes "&lt;" and must not go on to become "<".
  EXPECT_EQ(stripHtmlTags(QStringLiteral("&amp;lt;b&amp;gt; &quot;x&quot; &#39;y&#39;&nbsp;")),
            QStringLiteral("&lt;b&gt; \"x\" 'y' "));
  // Underscores inside a word are not emphasis, so my_var_name survives. The rule line disappears,
  // and the run of newlines around it shrinks to one blank line.
  EXPECT_EQ(stripMarkdown(QStringLiteral("## Title\n**bold** and __strong__, *it* my_var_name `code`\n- item\n* two\n"
                                         "[label](http://x)\n---\n\n\n\nend")),
            QStringLiteral("Title\nbold and strong, it my_var_name code\n• item\n• two\nlabel\n\nend"));
  // The first picture is returned with its own letter case, although the tag is matched in any
  // case.
  EXPECT_EQ(extractInlineSvg(QStringLiteral("a <SVG w='1'>x</SVG> b <svg>y</svg>")),
            QStringLiteral("<SVG w='1'>x</SVG>"));
  EXPECT_FALSE(extractInlineSvg(QStringLiteral("no picture")));
}

}  // namespace
}  // namespace corvelle::app
