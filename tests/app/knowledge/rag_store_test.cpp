// Knowledge-base records in the SQLite store: decoding, cascades, captures, assignments,
// and lists that cannot be read in full.

#include "cloud_providers/sqlite_database.h"
#include "common/temp_home.h"
#include "knowledge/knowledge_store.h"
#include "knowledge/rag_embedding_manager.h"
#include "knowledge/rag_manager.h"
#include "memory/memory_manager.h"
#include "platform/preferences.h"
#include "platform/store_problems.h"

#include <QDir>
#include <QFile>

#include <algorithm>

#include <gtest/gtest.h>

using namespace corvelle::app;

namespace {

// Checks how knowledge-base records live in the store, mostly by writing raw text under a key and
// reading it back through RAGManager, or the other way round. Bases share one list, documents have
// a list per base, and chunks a list per document, while chat assignments form a single object.
// The later tests break the storage itself, with SQL triggers that refuse inserts or with
// overwritten and shortened database files. A database file is opened at its first use, so those
// tests reset the store before they touch the file and again to imitate a restart.
class Store : public ::testing::Test {
 protected:
  // Comes before store so that the temporary home is in place when the store is first reached. The
  // store is one shared instance, not a fresh object per test.
  corvelle::test::TempHome home;
  KnowledgeStore& store = KnowledgeStore::instance();

  // The default content is 10 bytes long, a number the size totals further down depend on.
  QString file(const QString& name, const QByteArray& bytes = "Some text.") {
    const QString path = home.file(name);
    QFile f(path);
    f.open(QIODevice::WriteOnly);
    f.write(bytes);
    return path;
  }
};

// Leaves out description, documentCount and totalSizeBytes on purpose, so that reading it shows
// their defaults.
const char* kBase =
    R"({"id":"1","name":"N","icon":"📚","color":"#4285F4","createdAt":"2026-01-02T03:04:05.123456","updatedAt":"2026-01-02T03:04:05.123456"})";
// Has no status, chunkCount or errorMessage. Its knowledgeBaseId matches the id in kBase, and so
// the key rag_documents_1.
const char* kDocument =
    R"({"id":"d","knowledgeBaseId":"1","fileName":"a.md","filePath":"/a.md","fileType":"md","fileSizeBytes":5,"createdAt":"2026-01-02T03:04:05.000000","indexedAt":"2026-01-02T03:04:05.000000"})";

}  // namespace

TEST_F(Store, MissingFieldsReadWithTheirDefaults) {
  store.setText(QStringLiteral("rag_knowledge_bases"), QStringLiteral("[%1]").arg(QString::fromUtf8(kBase)));
  store.setText(QStringLiteral("rag_documents_1"), QStringLiteral("[%1]").arg(QString::fromUtf8(kDocument)));
  const auto bases = RAGManager::getKnowledgeBases();
  ASSERT_EQ(bases.size(), 1);
  EXPECT_EQ(bases[0].description, QString());
  EXPECT_EQ(bases[0].documentCount, 0);
  EXPECT_EQ(bases[0].totalSizeBytes, 0);
  // The stored time has six decimals, .123456, while QDateTime keeps milliseconds, so 123 remains.
  EXPECT_EQ(bases[0].createdAt.time().msec(), 123);
  const auto documents = RAGManager::getDocuments(QStringLiteral("1"));
  ASSERT_EQ(documents.size(), 1);
  EXPECT_EQ(documents[0].status, QStringLiteral("pending"));
  EXPECT_EQ(documents[0].chunkCount, 0);
  EXPECT_FALSE(documents[0].errorMessage);
  // A key that was never written and a key with empty text both read as an empty list, and neither
  // counts as an error.
  EXPECT_TRUE(RAGManager::getDocuments(QStringLiteral("none")).isEmpty());
  store.setText(QStringLiteral("rag_documents_2"), QString());
  EXPECT_TRUE(RAGManager::getDocuments(QStringLiteral("2")).isEmpty());
}

TEST_F(Store, AnUnreadableListIsKeptAsideAndOnlyItsBadRecordsSkipped) {
  // One complete record beside one that has nothing but an id, so the list is valid JSON and only
  // its second entry fails to decode.
  const QString mixed = QStringLiteral(R"([%1,{"id":"broken"}])").arg(QString::fromUtf8(kBase));
  store.setText(QStringLiteral("rag_knowledge_bases"), mixed);
  auto bases = RAGManager::getKnowledgeBases();
  ASSERT_EQ(bases.size(), 1);
  EXPECT_EQ(bases[0].id, "1");
  // The copy is the entire original text, the readable record included, not just the entry that
  // was skipped.
  EXPECT_EQ(store.text(QStringLiteral("rag_knowledge_bases_unreadable")), mixed);
  // The next write replaces the list; the bad record survives in the copy.
  RAGManager::createKnowledgeBase(QStringLiteral("Second"), QString(), QStringLiteral("🧠"),
                                  QStringLiteral("#000000"));
  EXPECT_EQ(RAGManager::getKnowledgeBases().size(), 2);
  // Later reads and writes must leave the first copy as it was, since it is now the only place
  // that holds the bad record.
  EXPECT_EQ(store.text(QStringLiteral("rag_knowledge_bases_unreadable")), mixed);

  // Not JSON at all: empty, kept aside under a numbered key beside the first copy.
  store.setText(QStringLiteral("rag_knowledge_bases"), QStringLiteral("{not json"));
  EXPECT_TRUE(RAGManager::getKnowledgeBases().isEmpty());
  EXPECT_EQ(store.text(QStringLiteral("rag_knowledge_bases_unreadable2")), QStringLiteral("{not json"));

  // An assignment that is not text is skipped alone.
  store.setText(QStringLiteral("rag_chat_kb_assignments"), QStringLiteral(R"({"c1":"1","c2":7})"));
  // The number 7 in c2 is no base id, yet the assignment for c1 in the same object must still be
  // read.
  EXPECT_EQ(RAGManager::getKnowledgeBaseForChat(QStringLiteral("c1")), QStringLiteral("1"));
  EXPECT_FALSE(RAGManager::getKnowledgeBaseForChat(QStringLiteral("c2")));
}

TEST_F(Store, NothingIsWrittenWhenTheCopyCannotBeMade) {
  // The 42 is valid JSON but no document record, so reading this list calls for a copy to be kept
  // aside.
  store.setText(QStringLiteral("rag_documents_1"), QStringLiteral("[%1,42]").arg(QString::fromUtf8(kDocument)));
  {
    // A trigger is stored in the database file, so one made through this second connection also
    // applies to the store's own. It refuses only keys that contain "unreadable": ordinary inserts
    // would still go through, so the refusal below has to come from the hold on the list.
    SqliteDatabase side(KnowledgeStore::databasePath());
    side.exec(
        "CREATE TRIGGER no_copies BEFORE INSERT ON lists WHEN NEW.key LIKE '%unreadable%' "
        "BEGIN SELECT RAISE(ABORT, 'disk full'); END;");
  }
  const QString original = *store.text(QStringLiteral("rag_documents_1"));
  // This read does two things: it returns the one good record, and it tries to make the copy. When
  // that fails the key becomes held, which the next check relies on.
  EXPECT_EQ(RAGManager::getDocuments(QStringLiteral("1")).size(), 1);
  EXPECT_TRUE(store.isHeld(QStringLiteral("rag_documents_1")));
  // Writing the list now would lose the 42 for good, so addDocument has to throw instead of
  // replacing it.
  EXPECT_THROW(RAGManager::addDocument(file(QStringLiteral("b.txt")), QStringLiteral("1")), KnowledgeError);
  EXPECT_EQ(store.text(QStringLiteral("rag_documents_1")), original);
}

TEST_F(Store, AddDocumentRecordsTheFileAndUpdatesTheBase) {
  const auto base = RAGManager::createKnowledgeBase(QStringLiteral("Docs"), QStringLiteral("d"), QStringLiteral("📁"),
                                                    QStringLiteral("#FF0000"));
  const auto document = RAGManager::addDocument(file(QStringLiteral("Report.PDF"), "12345"), base.id);
  EXPECT_EQ(document.fileName, QStringLiteral("Report.PDF"));
  // The type is the file's suffix in lower case. A name without a dot, such as README below, gives
  // its whole name in lower case.
  EXPECT_EQ(document.fileType, QStringLiteral("pdf"));
  EXPECT_EQ(document.fileSizeBytes, 5);
  EXPECT_EQ(document.status, QStringLiteral("pending"));
  const auto noDot = RAGManager::addDocument(file(QStringLiteral("README")), base.id);
  EXPECT_EQ(noDot.fileType, QStringLiteral("readme"));
  // Two documents added right after each other must still get different ids, because chunks and
  // vectors are stored under them.
  EXPECT_NE(noDot.id, document.id);
  // Read again because base is a copy from before the two documents were added. The totals are
  // kept in the base's own record: 5 bytes for the report and 10 for the default content.
  auto stored = *RAGManager::getKnowledgeBaseById(base.id);
  EXPECT_EQ(stored.documentCount, 2);
  EXPECT_EQ(stored.totalSizeBytes, 5 + 10);
  EXPECT_EQ(stored.createdAt, base.createdAt);
  try {
    RAGManager::addDocument(home.file(QStringLiteral("missing.txt")), base.id);
    FAIL();
  } catch (const KnowledgeError& e) {
    EXPECT_EQ(e.textForm(), QStringLiteral("Exception: File not found: ") + home.file(QStringLiteral("missing.txt")));
  }
  // The failed add left no record behind; the two earlier documents are still the only ones.
  EXPECT_EQ(RAGManager::getDocuments(base.id).size(), 2);

  const QDateTime before = stored.updatedAt;
  RAGManager::deleteDocument(document.id);
  RAGManager::deleteDocument(noDot.id);
  stored = *RAGManager::getKnowledgeBaseById(base.id);
  EXPECT_EQ(stored.documentCount, 0);
  EXPECT_EQ(stored.totalSizeBytes, 0);
  // Compared with >= because both times may fall on the same clock value when the deletions follow
  // quickly.
  EXPECT_GE(stored.updatedAt, before);
}

TEST_F(Store, DeletingABaseRemovesEverythingUnderIt) {
  const auto base = RAGManager::createKnowledgeBase(QStringLiteral("Gone"), QString(), QStringLiteral("📁"),
                                                    QStringLiteral("#00FF00"));
  const auto other = RAGManager::createKnowledgeBase(QStringLiteral("Kept"), QString(), QStringLiteral("📁"),
                                                     QStringLiteral("#00FF00"));
  const auto document = RAGManager::addDocument(file(QStringLiteral("a.txt")), base.id);
  // The document was only added, never indexed, so its chunks and vectors are put in place by hand
  // to give the deletion something to remove.
  store.setText(QStringLiteral("rag_chunks_") + document.id, QStringLiteral("[]"));
  RagEmbeddingManager::saveEmbeddings(document.id, {QVector<double>{1.0}});
  RAGManager::assignKnowledgeBaseToChat(QStringLiteral("chat1"), other.id);
  RAGManager::assignKnowledgeBaseToChat(QStringLiteral("chat1"), base.id);  // replaces
  RAGManager::assignKnowledgeBaseToChat(QStringLiteral("chat2"), base.id);
  RAGManager::assignKnowledgeBaseToChat(QStringLiteral("chat3"), other.id);
  EXPECT_EQ(RAGManager::getKnowledgeBaseForChat(QStringLiteral("chat1")), base.id);

  RAGManager::deleteKnowledgeBase(base.id);
  EXPECT_FALSE(RAGManager::getKnowledgeBaseById(base.id));
  EXPECT_TRUE(RAGManager::getDocuments(base.id).isEmpty());
  EXPECT_FALSE(store.text(QStringLiteral("rag_chunks_") + document.id));
  EXPECT_FALSE(RagEmbeddingManager::loadEmbeddings(document.id));
  // The assignment to the other base was replaced, not stacked, so chat1 ends with no base and
  // does not fall back to the earlier one.
  EXPECT_FALSE(RAGManager::getKnowledgeBaseForChat(QStringLiteral("chat1")));
  EXPECT_FALSE(RAGManager::getKnowledgeBaseForChat(QStringLiteral("chat2")));
  // Only assignments to the deleted base may go; chat3 points to the base that was kept.
  EXPECT_EQ(RAGManager::getKnowledgeBaseForChat(QStringLiteral("chat3")), other.id);
  EXPECT_TRUE(RAGManager::removeKnowledgeBaseFromChat(QStringLiteral("chat3")));
  EXPECT_FALSE(RAGManager::getKnowledgeBaseForChat(QStringLiteral("chat3")));
}

TEST_F(Store, AssignmentsFromThePreferencesMoveIntoTheStore) {
  auto& prefs = corvelle::platform::Preferences::instance();
  // Puts the assignments where the store does not look first, so that the next read has to find
  // them and move them across.
  prefs.setString(QStringLiteral("rag_chat_kb_assignments"), QStringLiteral(R"({"old":"kb7"})"));
  EXPECT_EQ(RAGManager::getKnowledgeBaseForChat(QStringLiteral("old")), QStringLiteral("kb7"));
  EXPECT_FALSE(prefs.getString(QStringLiteral("rag_chat_kb_assignments")));
  // The preference is gone by now, so this second answer can only come from the store.
  EXPECT_EQ(RAGManager::getKnowledgeBaseForChat(QStringLiteral("old")), QStringLiteral("kb7"));

  // A store that cannot take them yet: they are read from the preferences and stay there.
  store.remove(QStringLiteral("rag_chat_kb_assignments"));
  {
    SqliteDatabase side(KnowledgeStore::databasePath());
    // With no WHEN condition this trigger refuses every insert into lists, so the move cannot be
    // completed.
    side.exec("CREATE TRIGGER full BEFORE INSERT ON lists BEGIN SELECT RAISE(ABORT, 'disk full'); END;");
  }
  // The value differs from the earlier kb7, so an answer left over from the first half would be
  // noticed.
  prefs.setString(QStringLiteral("rag_chat_kb_assignments"), QStringLiteral(R"({"old":"kb8"})"));
  // Declared outside the macro because a variable declared within EXPECT_NO_THROW would not be
  // visible after it.
  std::optional<QString> found;
  EXPECT_NO_THROW(found = RAGManager::getKnowledgeBaseForChat(QStringLiteral("old")));
  EXPECT_EQ(found, QStringLiteral("kb8"));
  // Since the store refused the write, the preference is the sole copy and must not be cleared.
  EXPECT_TRUE(prefs.getString(QStringLiteral("rag_chat_kb_assignments")));
}

TEST_F(Store, CapturedSnippets) {
  // Nobody created the quick-capture base: the first capture makes it, and the second one must
  // reuse both the base and its one document.
  const QString first = RAGManager::addCapturedChunk(QStringLiteral("x"), QStringLiteral("quick-capture"),
                                                     {QStringLiteral("a"), QStringLiteral("b")});
  const QString second = RAGManager::addCapturedChunk(QStringLiteral("y"), QStringLiteral("quick-capture"), {});
  EXPECT_TRUE(first.startsWith(QStringLiteral("cap-")));
  EXPECT_NE(first, second);
  const auto base = RAGManager::getKnowledgeBaseById(QStringLiteral("quick-capture"));
  ASSERT_TRUE(base);
  EXPECT_EQ(base->name, QStringLiteral("Quick Capture"));
  EXPECT_EQ(base->icon, QStringLiteral("bookmark_add"));
  EXPECT_EQ(RAGManager::getKnowledgeBases().size(), 1);
  const auto documents = RAGManager::getDocuments(QStringLiteral("quick-capture"));
  ASSERT_EQ(documents.size(), 1);
  EXPECT_EQ(documents[0].fileName, QStringLiteral("Quick Captures"));
  // The captures document is indexed from the start, without an index run, so that searches do not
  // pass over it.
  EXPECT_EQ(documents[0].status, QStringLiteral("indexed"));
  EXPECT_TRUE(documents[0].id.startsWith(QStringLiteral("captures-")));
  const auto chunks = RAGManager::getChunks(documents[0].id);
  ASSERT_EQ(chunks.size(), 2);
  EXPECT_EQ(chunks[0].content, QStringLiteral("[a, b] x"));
  // "[a, b] x" is 8 characters, so the end index counts the tag prefix as well as the captured
  // text.
  EXPECT_EQ(chunks[0].endIndex, 8);
  EXPECT_EQ(chunks[1].content, QStringLiteral("y"));
  EXPECT_EQ(chunks[1].chunkIndex, 1);
  try {
    // Only quick-capture is created on demand. Any other unknown id is refused, and the count at
    // the end shows that no base was added.
    RAGManager::addCapturedChunk(QStringLiteral("z"), QStringLiteral("nope"), {});
    FAIL();
  } catch (const KnowledgeError& e) {
    EXPECT_EQ(e.message(), QStringLiteral("Knowledge base \"nope\" not found."));
  }
  EXPECT_EQ(RAGManager::getKnowledgeBases().size(), 1);
}

// A store file that is not a database (or a damaged one) is moved aside whole, the person is
// told where it went, and a fresh store takes new records; the bytes moved aside are the
// person's, unchanged.
TEST_F(Store, DamagedStoreFilesAreKeptAsideAndSaid) {
  QList<QString> told;
  // The handler is shared by the program and refers to the local list told, so it is replaced at
  // the end of the test, before that list goes out of scope.
  corvelle::platform::setStoreProblemHandler([&](corvelle::platform::StoreProblem kind, const QString& reason) {
    if (kind == corvelle::platform::StoreProblem::KeptAside) told.append(reason);
  });
  const QByteArray garbage = QByteArray("not a database at all ").repeated(400);
  const auto damage = [&](const QString& path) {
    // Both stores are reset before the file is overwritten, so that the next access opens the
    // damaged file instead of going on with an open database.
    store.resetForTesting();
    MemoryManager::resetForTesting();
    // The memory database may not have been opened before, in which case its folder does not exist
    // yet.
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(garbage);
  };
  const auto keptAside = [&](const QString& path) {
    // Exactly one report per damaged file. The list is cleared afterwards, so the next call can
    // again expect a single entry.
    ASSERT_EQ(told.size(), 1) << path.toStdString();
    // The reported reason is the new path itself: the old path plus ".corrupt-" and a further
    // suffix. The file can therefore be opened straight from the message.
    EXPECT_TRUE(told[0].startsWith(path + QStringLiteral(".corrupt-")));
    QFile kept(told[0]);
    ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
    EXPECT_EQ(kept.readAll(), garbage);
    told.clear();
  };

  damage(KnowledgeStore::databasePath());
  const auto base = RAGManager::createKnowledgeBase(QStringLiteral("Fresh"), QString(), QStringLiteral("📚"),
                                                    QStringLiteral("#000000"));
  keptAside(KnowledgeStore::databasePath());
  // Forces a reopening, which shows that the new base reached the disk and that the replacement
  // file is not reported as damaged.
  store.resetForTesting();
  ASSERT_EQ(RAGManager::getKnowledgeBases().size(), 1);
  EXPECT_EQ(RAGManager::getKnowledgeBases()[0].id, base.id);
  EXPECT_TRUE(told.isEmpty());

  damage(MemoryManager::databasePath());
  auto& memory = MemoryManager::instance();
  // This first read opens the damaged file. It has to give an empty list rather than throw, and
  // the file is moved aside on the way.
  EXPECT_TRUE(memory.getCurrentFacts().isEmpty());
  keptAside(MemoryManager::databasePath());
  // The coroutine reaches memory through the lambda's captures, so the lambda must live until it
  // is done. The temporary lasts to the end of this full expression, and runTask waits within it.
  ASSERT_TRUE(
      corvelle::test::runTask([&]() -> QCoro::Task<> { co_await memory.add(QStringLiteral("Likes tea"), 0.5); }()));
  MemoryManager::resetForTesting();
  ASSERT_EQ(MemoryManager::instance().getCurrentFacts().size(), 1);
  MemoryManager::resetForTesting();
  corvelle::platform::setStoreProblemHandler({});
}

// A store whose first page reads but whose records were cut (a crash that lost the end of the
// file): the person hears of it and a new base made now is there after a restart.
TEST_F(Store, AStoreCutShortIsSaidAndTakesNewRecords) {
  QList<corvelle::platform::StoreProblem> told;
  corvelle::platform::setStoreProblemHandler(
      [&](corvelle::platform::StoreProblem kind, const QString&) { told.append(kind); });
  // 40 descriptions of 2,000 characters come to 80,000, so the records fill far more than the two
  // blocks of 4096 bytes that are left after the cut.
  for (int i = 0; i < 40; ++i)
    RAGManager::createKnowledgeBase(QStringLiteral("Base %1").arg(i), QString(2'000, QLatin1Char('d')),
                                    QStringLiteral("📚"), QStringLiteral("#000000"));
  store.resetForTesting();
  {
    QFile f(KnowledgeStore::databasePath());
    // Makes sure that the cut really removes something: the file must be larger than 12,288 bytes
    // before it is reduced to 8,192.
    ASSERT_GT(f.size(), 3 * 4096);
    ASSERT_TRUE(f.resize(2 * 4096));
  }
  // The first access after the cut is a write, so the damage has to be noticed and dealt with
  // while this base is being created.
  const auto base = RAGManager::createKnowledgeBase(QStringLiteral("After"), QString(), QStringLiteral("📚"),
                                                    QStringLiteral("#000000"));
  // The kind of problem is left open; what counts is that at least one was reported.
  EXPECT_FALSE(told.isEmpty()) << "nothing was said of the damaged store";
  store.resetForTesting();
  const auto bases = RAGManager::getKnowledgeBases();
  // Only the new base is required after the reopening. How many of the 40 earlier ones survive is
  // not checked, since their pages may lie in the part that was cut off.
  EXPECT_TRUE(std::any_of(bases.begin(), bases.end(), [&](const auto& b) { return b.id == base.id; }))
      << "the base made after the damage is gone";
  corvelle::platform::setStoreProblemHandler({});
}
