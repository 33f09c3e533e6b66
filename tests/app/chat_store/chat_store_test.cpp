/*
 * Checks that stored chats survive loading, saving, branching, deleting, damage and a new start of
 * the app. A test seeds preferences or appends entries, calls the chat functions and managers, and
 * then reads the raw JSON entries back to compare them. The functions share the session state
 * (open chat id and message list), the preferences and one store instance, all of which live under
 * a temporary home. The in-memory message list runs newest first while the stored list runs oldest
 * first, so an index in one is mirrored in the other. Tests that must prove something reached the
 * disk call restart() before reading again.
 */
#include "chat_session/session_state.h"
#include "chat_store/chat_entry.h"
#include "chat_store/chat_folder_manager.h"
#include "chat_store/chat_list_store.h"
#include "chat_store/chat_store_testing.h"
#include "chat_store/chat_tags_manager.h"
#include "chat_store/conversation_branch_manager.h"
#include "chat_store/message_feedback_manager.h"
#include "chat_store/sqlite_db.h"
#include "chat_store/stored_chats.h"
#include "common/temp_home.h"
#include "platform/preferences.h"
#include "platform/store_problems.h"

#include <QFile>
#include <QRegularExpression>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>

namespace corvelle::app {
namespace {

using nlohmann::ordered_json;

// Entries as the stored format writes them: a saved chat with an image and metadata, a
// branch stub and a chat the turn pipeline created but never saved.
const QString kSavedUuid = QStringLiteral("6f1c2a9e-8b3d-4c57-9e21-0a4b5c6d7e8f");
// The first entry holds its messages as a JSON string inside the JSON, the last as a real array,
// and the branch stub has none, so readers must cope with each form. No message here has an id,
// which the id tests below rely on.
const QStringList kFixture = {
    QStringLiteral(
        R"({"title":"Trip plans","uuid":"6f1c2a9e-8b3d-4c57-9e21-0a4b5c6d7e8f","model":"llama3.2:3b","messages":"[{\"role\":\"system\",\"content\":\"You are a helpful assistant\"},{\"role\":\"user\",\"content\":\"Plan a day in Lisbon\"},{\"role\":\"assistant\",\"content\":\"Start at Belém — pastéis first.\",\"metadata\":{\"thinking\":\"short walk\",\"tokensPerSecond\":12.5,\"totalTokens\":42}},{\"role\":\"user\",\"type\":\"image\",\"name\":\"map.png\",\"size\":\"4\",\"content\":\"iVBORw==\"}]","pinned":true,"archived":false,"createdAt":"2026-03-01T09:15:00.250731","updatedAt":"2026-03-02T18:40:12.004"})"),
    QStringLiteral(
        R"({"uuid":"0b7e4f7a-1c2d-4e5f-8a9b-0c1d2e3f4a5b","title":"Branch 1","isBranch":true,"parentChatId":"6f1c2a9e-8b3d-4c57-9e21-0a4b5c6d7e8f"})"),
    QStringLiteral(
        R"({"title":"Unnamed Chat","uuid":"9a8b7c6d-5e4f-4a3b-9c2d-1e0f9a8b7c6d","messages":[],"createdAt":"2026-03-03T07:00:00.000"})"),
};

// The home is a member, so it exists before SetUp runs and outlives TearDown: the stores are reset
// while their directory is still there. Resetting on both sides keeps the process-wide singletons
// from carrying one test's chats into the next.
class ChatStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    resetChatStoresForTesting();
    resetSessionForTesting();
  }
  void TearDown() override {
    resetChatStoresForTesting();
    resetSessionForTesting();
  }
  // A new start of the app against the same files.
  static void restart() {
    // Only in-memory state is dropped; the files under the home stay. Whatever a test reads after
    // this call must therefore have been written out before it.
    resetChatStoresForTesting();
    platform::Preferences::resetForTesting();
    resetSessionForTesting();
  }
  static platform::Preferences& prefs() { return platform::Preferences::instance(); }
  static ChatListStore& store() { return ChatListStore::instance(); }
  // The decoded result is dereferenced unchecked, so the index must be that of an entry that
  // decodes to a JSON object. Tests with broken records compare the raw strings instead.
  static ordered_json entry(int index) { return *decodeJsonObject(store().entryAt(index)); }
  static ordered_json messagesOf(const ordered_json& e) { return storedMessages(e); }
  // ordered_json iterates in insertion order, so comparing this list checks the order of the
  // written fields as well as their presence.
  static std::vector<std::string> keys(const ordered_json& o) {
    std::vector<std::string> out;
    for (auto it = o.begin(); it != o.end(); ++it) out.push_back(it.key());
    return out;
  }
  static ChatMessage text(const QString& id, bool fromUser, const QString& body) {
    ChatMessage m;
    m.id = id;
    m.authorId = fromUser ? user().id : assistant().id;
    m.text = body;
    return m;
  }
  // Appends an entry with an empty message list, the state of a chat that was created but not yet
  // saved. The uuid is handed back so that a caller can name the chat in one line.
  static QString newChat(const QString& uuid) {
    ordered_json e = {{"title", "Unnamed Chat"},
                      {"uuid", toStd(uuid)},
                      {"messages", ordered_json::array()},
                      {"createdAt", "2026-04-01T10:00:00.000"}};
    store().append(encodeCompact(e));
    return uuid;
  }

  test::TempHome home;
};

// The first read through the store moves the list out of preferences and removes the key. After
// the restart that key can no longer supply the entries, so the second comparison proves that the
// store kept them itself, in order and unchanged.
TEST_F(ChatStoreTest, StoredListMovesOutOfPreferencesAndRoundTripsByteForByte) {
  prefs().setStringList(QStringLiteral("chats"), kFixture);
  EXPECT_EQ(store().entries(), kFixture);
  EXPECT_FALSE(prefs().containsKey(QStringLiteral("chats")));
  restart();
  EXPECT_EQ(store().entries(), kFixture);
  EXPECT_EQ(store().count(), 3);
}

TEST_F(ChatStoreTest, SavedChatReopensAsItWasAndSavesInTheStoredForm) {
  prefs().setStringList(QStringLiteral("chats"), kFixture);
  ASSERT_TRUE(loadChat(kSavedUuid));
  // Four stored messages become three: the system entry is left out and the rest are reversed.
  // Stored positions 1, 2 and 3 turn up at 2, 1 and 0, which puts the image first and the question
  // last.
  ASSERT_EQ(messages().size(), 3);
  const ChatMessage image = messages().at(0);
  EXPECT_EQ(image.kind, ChatMessage::Kind::Image);
  EXPECT_EQ(image.imageUri, QStringLiteral("data:image/png;base64,iVBORw=="));
  EXPECT_EQ(image.imageSize, 4);
  EXPECT_EQ(image.text, QStringLiteral("map.png"));
  EXPECT_EQ(image.authorId, user().id);
  const ChatMessage reply = messages().at(1);
  EXPECT_EQ(reply.authorId, assistant().id);
  EXPECT_EQ(reply.metadata.value(QStringLiteral("tokensPerSecond")).toDouble(), 12.5);
  // The type is checked because the value alone would not tell: 42 read as a double would still
  // compare equal. An integer has to remain one, next to 12.5, which is a real fraction.
  EXPECT_EQ(reply.metadata.value(QStringLiteral("totalTokens")).typeId(), QMetaType::LongLong);
  EXPECT_EQ(messages().at(2).text, QStringLiteral("Plan a day in Lisbon"));
  EXPECT_EQ(session().currentModelName, QStringLiteral("llama3.2:3b"));

  session().currentChatUuid = kSavedUuid;
  ASSERT_TRUE(saveChat(kSavedUuid));
  // Three entries before and three after: the save replaced the chat's entry and did not add a
  // second one.
  ASSERT_EQ(store().count(), 3);
  const ordered_json saved = entry(0);
  EXPECT_EQ(keys(saved), (std::vector<std::string>{"title", "uuid", "model", "messages", "pinned", "archived",
                                                   "createdAt", "updatedAt"}));
  // The creation time keeps its six fraction digits exactly as stored, so it must be carried over
  // as text or without loss of precision.
  EXPECT_EQ(saved["createdAt"], "2026-03-01T09:15:00.250731");
  EXPECT_EQ(saved["pinned"], true);
  // Fractions of three or six digits both pass, since the stored format has both: the fixture
  // contains .004 and .250731.
  static const QRegularExpression iso(QStringLiteral(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(\d{3})?$)"));
  EXPECT_TRUE(iso.match(fromStd(saved["updatedAt"].get<std::string>())).hasMatch());
  EXPECT_FALSE(store().entryAt(0).contains(QStringLiteral("\": ")));  // compact

  const ordered_json list = messagesOf(saved);
  // Saving puts the system entry back at the front and returns to oldest first, so three messages
  // in memory make four stored. Index 2 is the reply again and index 3 the image.
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[0], (ordered_json{{"role", "system"}, {"content", "You are a helpful assistant"}}));
  // The new id goes after the fields that were already there, so their order does not change for a
  // chat that was stored without ids.
  EXPECT_EQ(keys(list[2]), (std::vector<std::string>{"role", "content", "metadata", "id"}));
  EXPECT_EQ(list[2]["metadata"]["tokensPerSecond"], 12.5);
  EXPECT_EQ(keys(list[3]), (std::vector<std::string>{"role", "type", "name", "size", "content", "id"}));
  // The size is a number in memory but a string in the stored form, and the data URI prefix is
  // stripped again from the content.
  EXPECT_EQ(list[3]["size"], "4");
  EXPECT_EQ(list[3]["content"], "iVBORw==");
}

// An image message may point to a file on disk. The save has to read that file and embed its
// bytes, because the path alone would be worthless once the file is gone.
TEST_F(ChatStoreTest, AnImageFileIsStoredAsItsBytes) {
  const QString uuid = newChat(QStringLiteral("c1"));
  QFile file(home.file(QStringLiteral("photo.jpg")));
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.write("\xff\xd8\xff\xe0", 4);
  file.close();
  ChatMessage m;
  m.kind = ChatMessage::Kind::Image;
  m.id = QStringLiteral("img");
  m.authorId = user().id;
  m.text = QStringLiteral("photo.jpg");
  m.imageUri = file.fileName();
  messages() = {m};
  ASSERT_TRUE(saveChat(uuid));
  const ordered_json list = messagesOf(entry(0));
  // Index 0 is the system entry, so the image is at 1. The content is the base64 form of the four
  // bytes written above, and since the test sets no imageSize, the "4" comes from the file's own
  // length.
  EXPECT_EQ(list[1]["content"], "/9j/4A==");
  EXPECT_EQ(list[1]["size"], "4");

  // The same message now points to a file that does not exist. The save must fail as a whole and
  // leave the entry as it was, or the image bytes stored a moment ago would be lost.
  messages()[0].imageUri = home.file(QStringLiteral("missing.png"));
  const QString before = store().entryAt(0);
  EXPECT_FALSE(saveChat(uuid));
  EXPECT_EQ(store().entryAt(0), before);
}

TEST_F(ChatStoreTest, MessageIdsReactionsAndFeedbackSurviveReopen) {
  // A chat stored without ids gets them at its first save and keeps them from then on.
  prefs().setStringList(QStringLiteral("chats"), kFixture);
  ASSERT_TRUE(loadChat(kSavedUuid));
  // The fixture has no ids, so this one was given out by loadChat. Reactions and feedback are
  // filed under it, which is why it has to be the very id that the save below writes.
  const QString replyId = messages().at(1).id;
  session().currentChatUuid = kSavedUuid;
  reactions::chatReactions().addReaction(replyId, QStringLiteral("👍"));
  // Adding the same emoji again counts up and does not toggle it off: two calls give a count of 2.
  reactions::chatReactions().addReaction(replyId, QStringLiteral("👍"));
  reactions::chatReactions().addReaction(replyId, QStringLiteral("🔥"));
  reactions::saveReactions(kSavedUuid);
  MessageFeedbackManager::recordFeedback(kSavedUuid, replyId, FeedbackType::helpful);
  ASSERT_TRUE(saveChat(kSavedUuid));

  // One restart shows that the id was stored. The second shows that loading and saving again, as
  // the first pass does at its end, does not hand out a new one and orphan the reactions and
  // feedback.
  for (int start = 0; start < 2; ++start) {
    restart();
    MessageFeedbackManager::initialize();
    ASSERT_TRUE(loadChat(kSavedUuid));
    ASSERT_EQ(messages().size(), 3);
    EXPECT_EQ(messages().at(1).id, replyId);
    const auto counts = reactions::chatReactions().getReactions(replyId);
    ASSERT_EQ(counts.size(), 2);
    // The thumb was both added first and used more often, so it leads the list under either
    // ordering.
    EXPECT_EQ(counts.at(0), qMakePair(QStringLiteral("👍"), qint64(2)));
    EXPECT_EQ(counts.at(1), qMakePair(QStringLiteral("🔥"), qint64(1)));
    ASSERT_TRUE(MessageFeedbackManager::getFeedback(replyId));
    EXPECT_EQ(MessageFeedbackManager::totalHelpful(), 1);
    session().currentChatUuid = kSavedUuid;
    ASSERT_TRUE(saveChat(kSavedUuid));
  }
}

TEST_F(ChatStoreTest, BranchOpensWithItsMessagesAndKeepsItsMarksWhenSaved) {
  const QString parent = newChat(QStringLiteral("parent"));
  session().currentChatUuid = parent;
  // Newest first, as the session holds them, so "third" comes before "first" here.
  messages() = {text(QStringLiteral("m3"), true, QStringLiteral("third")),
                text(QStringLiteral("m2"), false, QStringLiteral("second")),
                text(QStringLiteral("m1"), true, QStringLiteral("first"))};
  ASSERT_TRUE(saveChat(parent));

  // The branch takes the chosen message and everything older: m2 and m1 are picked, m3 is newer
  // and stays behind.
  const ordered_json picked = ConversationBranchManager::branchMessages(messages(), QStringLiteral("m2"));
  ASSERT_EQ(picked.size(), 2u);
  const auto branch =
      ConversationBranchManager::createBranch(parent, QStringLiteral("m2"), QStringLiteral("Branch 1"), picked);
  ASSERT_TRUE(branch);
  // The parent was the only entry, so finding the branch at index 0 means that it was put in front
  // of the parent.
  EXPECT_EQ(store().infoAt(0).uuid, *branch);
  EXPECT_TRUE(ConversationBranchManager::isBranch(*branch));
  EXPECT_FALSE(ConversationBranchManager::isBranch(parent));

  restart();
  // Branch records are read back in after the restart. The load that follows can use nothing but
  // stored data, since the session's messages were dropped.
  ConversationBranchManager::initialize();
  ASSERT_TRUE(loadChat(*branch));
  ASSERT_EQ(messages().size(), 2);
  EXPECT_EQ(messages().at(0).id, QStringLiteral("m2"));
  EXPECT_EQ(messages().at(1).text, QStringLiteral("first"));

  session().currentChatUuid = *branch;
  // Prepending makes this the newest message, the same way that a new turn grows the list.
  messages().prepend(text(QStringLiteral("b1"), true, QStringLiteral("branch reply")));
  ASSERT_TRUE(saveChat(*branch));
  const ordered_json saved = entry(0);
  // A save rebuilds the entry with the usual fields. The two branch fields have to be carried over
  // behind them, or the branch would turn into an ordinary chat at its first save.
  EXPECT_EQ(keys(saved), (std::vector<std::string>{"title", "uuid", "model", "messages", "pinned", "archived",
                                                   "createdAt", "updatedAt", "isBranch", "parentChatId"}));
  EXPECT_EQ(saved["title"], "Branch 1");
  EXPECT_EQ(messagesOf(saved).size(), 4u);  // system entry and three messages

  // Deleting the parent takes the branch's entry and record with it.
  EXPECT_TRUE(deleteChat(parent));
  EXPECT_EQ(store().count(), 0);
  EXPECT_FALSE(prefs().containsKey(QStringLiteral("chat-") + *branch));
  EXPECT_TRUE(ConversationBranchManager::getBranchesForChat(parent).isEmpty());
}

// A branch of a chat that was never saved (its first turn just ended), opened at once: it holds
// the messages up to the chosen one and has a date to be listed under.
TEST_F(ChatStoreTest, ABranchOfANewChatOpensAtOnceWithItsMessagesAndDate) {
  const QString parent = newChat(QStringLiteral("fresh"));
  session().currentChatUuid = parent;
  messages() = {text(QStringLiteral("r1"), false, QStringLiteral("reply")),
                text(QStringLiteral("u1"), true, QStringLiteral("question"))};
  const ordered_json picked = ConversationBranchManager::branchMessages(messages(), QStringLiteral("r1"));
  ASSERT_EQ(picked.size(), 2u);
  const auto branch =
      ConversationBranchManager::createBranch(parent, QStringLiteral("r1"), QStringLiteral("Branch 1"), picked);
  ASSERT_TRUE(branch);
  // The parent's entry has createdAt but no updatedAt, so the branch cannot have copied both dates
  // from it; creating the branch has to supply them.
  const ordered_json listed = entry(0);
  EXPECT_TRUE(listed.contains("createdAt"));
  EXPECT_TRUE(listed.contains("updatedAt"));
  EXPECT_EQ(store().infoAt(0).uuid, *branch);
  // There is no restart and no save in between: the branch must be loadable from what createBranch
  // alone has written.
  ASSERT_TRUE(loadChat(*branch));
  ASSERT_EQ(messages().size(), 2);
  EXPECT_EQ(messages().at(0).text, QStringLiteral("reply"));
  EXPECT_EQ(messages().at(1).text, QStringLiteral("question"));
}

// With no messages in the session, what a save does depends on whether the chat is the open one.
TEST_F(ChatStoreTest, EmptyOpenChatIsDiscardedOtherEmptyChatIsSaved) {
  const QString open = newChat(QStringLiteral("open"));
  const QString other = newChat(QStringLiteral("other"));
  session().currentChatUuid = open;
  // The open chat is empty, so its entry is removed, the session forgets its id and the result is
  // false. Here false means that nothing was stored, not that an error occurred.
  EXPECT_FALSE(saveChat(open));
  EXPECT_EQ(store().firstIndexOf(open), -1);
  EXPECT_FALSE(session().currentChatUuid);
  EXPECT_TRUE(saveChat(other));
  // No chat is open any more, so this one is kept although it is empty. Its single stored message
  // is the system entry.
  EXPECT_EQ(messagesOf(entry(0)).size(), 1u);
}

// A commit does not wait for the disk: a worker copies the log into the database file soon
// after, so the file on its own (without its log) holds the save.
TEST_F(ChatStoreTest, ASaveReachesTheDatabaseFileItselfSoonAfter) {
  const QString uuid = newChat(QStringLiteral("c1"));
  messages() = {text(QStringLiteral("m1"), true, QStringLiteral("Is the file up to date?"))};
  ASSERT_TRUE(saveChat(uuid));
  const QString copy = home.file(QStringLiteral("copy.db"));
  // QFile::copy refuses to overwrite, so the previous copy goes first. A leftover log or
  // shared-memory file next to it would be taken by SQLite as part of the new copy and could
  // falsify the answer, so those go too.
  auto fileHolds = [&](const QString& needle) {
    QFile::remove(copy);
    QFile::remove(copy + QStringLiteral("-wal"));
    QFile::remove(copy + QStringLiteral("-shm"));
    // The main file alone is copied, without its log. A save that is still only in the log is
    // therefore not found, and the caller simply tries again.
    if (!QFile::copy(ChatListStore::databasePath(), copy)) return false;
    SqliteDb db;
    if (!db.open(copy)) return false;
    // The statement is declared after the database, so it is destroyed first, before the
    // connection it was prepared on closes.
    SqliteStatement q(db, "SELECT body FROM chat_entries WHERE uuid = ?");
    q.bind(1, uuid);
    return q.step() && q.text(0).contains(needle);
  };
  EXPECT_TRUE(test::waitUntil([&] { return fileHolds(QStringLiteral("Is the file up to date?")); }));
  // A second save shows that the copying happens again after later commits and not just once after
  // opening.
  messages().prepend(text(QStringLiteral("m2"), false, QStringLiteral("It is now.")));
  ASSERT_TRUE(saveChat(uuid));
  EXPECT_TRUE(test::waitUntil([&] { return fileHolds(QStringLiteral("It is now.")); }));
  // The store itself reads its latest state all along.
  EXPECT_TRUE(store().entryAt(0).contains(QStringLiteral("It is now.")));
}

// One unreadable stored record never takes the others down, and is never written over.
TEST_F(ChatStoreTest, UnreadableStoredRecordsAreSkippedAndKept) {
  // Two kinds of unreadable entry: the first is not valid JSON at all, the second parses but is an
  // array where an object is needed.
  const QString bad1 = QStringLiteral("{\"title\":\"cut off");
  const QString bad2 = QStringLiteral("[1,2]");
  prefs().setStringList(QStringLiteral("chats"), {bad1, kFixture.at(0), bad2, kFixture.at(2)});
  ASSERT_TRUE(loadChat(kSavedUuid));
  session().currentChatUuid = kSavedUuid;
  ASSERT_TRUE(saveChat(kSavedUuid));
  // The fixture chat starts out pinned, so this call unpins it. The true result therefore reports
  // success and is not the new pin state.
  EXPECT_TRUE(togglePinChat(kSavedUuid));
  EXPECT_TRUE(deleteChat(QStringLiteral("9a8b7c6d-5e4f-4a3b-9c2d-1e0f9a8b7c6d")));
  EXPECT_TRUE(store().entries().contains(bad1));
  EXPECT_TRUE(store().entries().contains(bad2));
  // Four entries less the deleted one leave three: both unreadable records and the saved chat.
  EXPECT_EQ(store().count(), 3);

  // One preference key, a text its manager cannot use, and a call that makes that manager read the
  // key and write it again.
  struct Case {
    const char* key;
    const char* unreadable;
    std::function<void()> use;
  };
  const QString chat = kSavedUuid;
  // The texts fail in different ways: some are cut off or not JSON, others are valid JSON of the
  // wrong shape, such as a number or a plain string where a list belongs. A parse check alone
  // would let the second kind through.
  const Case cases[] = {
      {"conversation_branches", "{\"p\":[{\"id\":1}]}",
       [&] {
         ConversationBranchManager::initialize();
         ASSERT_TRUE(ConversationBranchManager::createBranch(chat, QStringLiteral("m"), QStringLiteral("B"),
                                                             ordered_json::array()));
       }},
      {"chat_folders", "[{\"id\":\"1\"", [] { ChatFolderManager::createFolder("#FF6B6B", "📁", "Work"); }},
      {"chat_folder_assignments", "{\"c\":5}", [&] { ChatFolderManager::assignChatToFolder(chat, "1"); }},
      {"chat_tags", "{\"c\":\"work\"}",
       [&] {
         ChatTagsManager::initialize();
         ChatTagsManager::addTag(chat, QStringLiteral("travel"));
       }},
      {"all_tags", "not json",
       [&] {
         ChatTagsManager::initialize();
         ChatTagsManager::addTag(chat, QStringLiteral("travel"));
       }},
      {"message_feedback", "{\"m\":{\"messageId\":\"m\"",
       [&] {
         MessageFeedbackManager::initialize();
         MessageFeedbackManager::recordFeedback(chat, QStringLiteral("m"), FeedbackType::helpful);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    const QString key = QString::fromLatin1(c.key);
    const QString unreadable = QString::fromUtf8(c.unreadable);
    // The text is set before the restart so that the manager meets it as it would at a new start
    // of the app.
    prefs().setString(key, unreadable);
    restart();
    c.use();
    // The old text must be found under the "_unreadable" key, since the manager has just written a
    // fresh value to the original one. The checks below confirm that this value exists, differs
    // and decodes.
    EXPECT_EQ(prefs().getString(key + QStringLiteral("_unreadable")), unreadable);
    const auto now = prefs().getString(key);
    ASSERT_TRUE(now);
    EXPECT_NE(*now, unreadable);
    EXPECT_TRUE(decodeJson(*now));
    // A second start finds the copy already kept and does not make another.
    restart();
    prefs().setString(key, unreadable);
    c.use();
    EXPECT_FALSE(prefs().containsKey(key + QStringLiteral("_unreadable_2")));
  }
}

// A chats file that is not a database is moved aside whole, the person told where, and a fresh
// store takes the next chat.
TEST_F(ChatStoreTest, ADamagedChatsFileIsKeptAsideAndSaid) {
  QString told;
  // The handler captures a local variable by reference, so it has to be cleared before the test
  // returns, as its last line does.
  platform::setStoreProblemHandler([&told](platform::StoreProblem kind, const QString& reason) {
    if (kind == platform::StoreProblem::KeptAside) told = reason;
  });
  // 15 characters repeated 300 times give 4500 bytes, enough to compare the kept file in full and
  // not just its start.
  const QByteArray garbage = QByteArray("not a database ").repeated(300);
  {
    QFile f(ChatListStore::databasePath());
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(garbage);
  }
  restart();
  // Appending makes the store open its file, which is when the damage is noticed. The same call
  // has to succeed on the fresh store.
  newChat(QStringLiteral("fresh-1"));
  EXPECT_TRUE(told.startsWith(ChatListStore::databasePath() + QStringLiteral(".corrupt-"))) << told.toStdString();
  QFile kept(told);
  ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
  EXPECT_EQ(kept.readAll(), garbage);
  restart();
  EXPECT_EQ(store().count(), 1);
  platform::setStoreProblemHandler({});
}

// Tags of chats that no longer exist are dropped at start, but an entry that cannot be decoded
// might be the very chat they belong to. So while one such entry exists, nothing is dropped.
TEST_F(ChatStoreTest, TagCleanUpRunsOnlyWhenEveryChatDecodes) {
  const QString tags = QStringLiteral(R"({"6f1c2a9e-8b3d-4c57-9e21-0a4b5c6d7e8f":["work"],"gone":["old"]})");
  prefs().setString(QStringLiteral("chat_tags"), tags);
  prefs().setStringList(QStringLiteral("chats"), {QStringLiteral("{broken"), kFixture.at(0)});
  ChatTagsManager::initialize();
  EXPECT_EQ(ChatTagsManager::getTagsForChat(QStringLiteral("gone")), QStringList{QStringLiteral("old")});
  // The stored text is compared as a whole: the skipped clean-up must not rewrite the key either.
  EXPECT_EQ(prefs().getString(QStringLiteral("chat_tags")), tags);

  // Removes the broken entry at index 0. Now the list of existing chats is complete, and the next
  // start may drop "gone" along with "old", the tag that no other chat uses.
  store().removeAt(0);
  restart();
  ChatTagsManager::initialize();
  EXPECT_TRUE(ChatTagsManager::getTagsForChat(QStringLiteral("gone")).isEmpty());
  EXPECT_EQ(ChatTagsManager::allTags(), QStringList{QStringLiteral("work")});
}

// Each of these records lives under its own key or in its own manager, so each one is created
// first and then checked for separately. A new kind of per-chat record belongs in both halves of
// this test.
TEST_F(ChatStoreTest, DeleteClearsEverythingHungOnTheChat) {
  const QString uuid = newChat(QStringLiteral("doomed"));
  session().currentChatUuid = uuid;
  messages() = {text(QStringLiteral("r"), false, QStringLiteral("reply"))};
  ASSERT_TRUE(saveChat(uuid));
  prefs().setBool(thinkingEnabledKey(uuid), true);
  reactions::chatReactions().addReaction(QStringLiteral("r"), QStringLiteral("👍"));
  reactions::saveReactions(uuid);
  const auto folder = ChatFolderManager::createFolder("#FF6B6B", "📁", "Work");
  ChatFolderManager::assignChatToFolder(uuid, folder.id);
  ChatTagsManager::addTag(uuid, QStringLiteral(" Work "));
  MessageFeedbackManager::recordFeedback(uuid, QStringLiteral("r"), FeedbackType::notHelpful);

  EXPECT_TRUE(deleteChat(uuid));
  EXPECT_EQ(store().count(), 0);
  // The deleted chat was the open one, so the session has to let go of its id and messages;
  // otherwise a later save could bring it back.
  EXPECT_FALSE(session().currentChatUuid);
  EXPECT_TRUE(messages().isEmpty());
  EXPECT_FALSE(prefs().containsKey(thinkingEnabledKey(uuid)));
  EXPECT_FALSE(prefs().containsKey(QStringLiteral("chat_reactions_") + uuid));
  EXPECT_FALSE(ChatFolderManager::getFolderForChat(uuid));
  EXPECT_TRUE(ChatTagsManager::allTags().isEmpty());
  EXPECT_FALSE(MessageFeedbackManager::getFeedback(QStringLiteral("r")));
  // The total is checked on its own, as it has to fall together with the record that it counted.
  EXPECT_EQ(MessageFeedbackManager::totalNotHelpful(), 0);
}

}  // namespace
}  // namespace corvelle::app
