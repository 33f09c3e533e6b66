// Note chunks, the chunk cache, relative windows, and search on a temporary home: keywords
// alone, and hybrid ranking with vectors from a real tiny embedding model.

#include "notes/note_index.h"
#include "common/await_result.h"
#include "knowledge/rag_embedding_manager.h"
#include "notes/note_store.h"
#include "tiny_gguf.h"

#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

using namespace corvelle::app;
using corvelle::test::finish;
using corvelle::test::resultOf;

namespace {

// Builds a note without touching the store. The creation time must be one NoteTime can parse,
// since the result is dereferenced unchecked.
Note indexNote(const QString& id, QList<NoteSegment> segments, const QString& createdAt = "2026-09-01T10:00:00.000") {
  Note n;
  n.id = id;
  n.title = "Title " + id;
  n.createdAt = *NoteTime::parse(createdAt);
  n.segments = std::move(segments);
  return n;
}

// A file that cannot be opened gives an empty array, the same as an empty file, so callers that
// need real content check for that first.
QByteArray fileBytes(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Starts each search test with an empty index cache and no model installed; a test that wants
// vectors calls installModel itself. The home is declared before the store and is therefore built
// first, so the documents folder is looked up with the temporary home in place.
class NoteSearch : public ::testing::Test {
 protected:
  corvelle::test::TempHome home;
  NoteStore store = NoteStore::documents();
  void SetUp() override { NoteIndex::clearForTesting(); }
  QList<NoteHit> search(const QString& query, std::optional<QString> category = std::nullopt,
                        std::optional<NoteTime> since = std::nullopt, int topK = 5) {
    // Lists the store anew on each call, so a search sees the notes as last written.
    return resultOf(searchNotes(category, store.list(), query, since, topK));
  }
  static void installModel() {
    RagEmbeddingManager::setModelPath(QString::fromStdString(corvelle::test::tinyGgufPath()));
  }
};

}  // namespace

TEST(NoteChunks, TranscriptWindowsAndActions) {
  // The first two segments would need 700 + 1 + 600 = 1301 units, over the limit of 1200, so the
  // second opens a new window. The third is trimmed and joined to it with a space: 600 + 1 + 10 =
  // 611, the expected end index. The blank fourth adds nothing.
  Note n = indexNote(
      "note_1", {{0, QString(700, 'a')}, {5000, QString(600, 'b')}, {9000, " " + QString(10, 'c')}, {9500, "   "}});
  n.category = "Work";
  auto chunks = buildNoteChunks(n);
  ASSERT_EQ(chunks.size(), 2);
  EXPECT_EQ(chunks[0].id, "note_1#t0");
  EXPECT_EQ(chunks[0].content.size(), 700);
  EXPECT_EQ(chunks[1].id, "note_1#t1");
  EXPECT_EQ(chunks[1].content, QString(600, 'b') + " " + QString(10, 'c'));
  EXPECT_EQ(chunks[1].chunkIndex, 1);
  EXPECT_EQ(chunks[1].endIndex, 611);
  EXPECT_EQ(chunks[1].documentId, "note_1");
  // Compared as text, so the order of the keys counts too. startMs is that of the window's first
  // segment, 5000, not of the one joined at 9000.
  EXPECT_EQ(chunks[1].metadata.dump(), R"({"noteId":"note_1","title":"Title note_1",)"
                                       R"("createdAt":"2026-09-01T10:00:00.000","category":"Work",)"
                                       R"("startMs":5000,"kind":"transcript"})");

  // Exactly 1200 fits; one more unit starts a new window; a single long segment stays whole.
  EXPECT_EQ(buildNoteChunks(indexNote("n", {{0, QString(600, 'a')}, {1, QString(599, 'b')}})).size(), 1);
  EXPECT_EQ(buildNoteChunks(indexNote("n", {{0, QString(600, 'a')}, {1, QString(600, 'b')}})).size(), 2);
  EXPECT_EQ(buildNoteChunks(indexNote("n", {{0, QString(3000, 'a')}}))[0].content.size(), 3000);

  // Without a transcript the actions alone give chunks. The Spanish summary is used although the
  // output language is English, its text is trimmed, and key points are left out of the index.
  Note summaryOnly = indexNote("note_2", {});
  summaryOnly.actions.set("summary@es", "  Resumen  ");
  summaryOnly.actions.set("key_points", "not indexed");
  summaryOnly.actions.set("action_items", "- call");
  summaryOnly.outputLanguage = "en";
  chunks = buildNoteChunks(summaryOnly);
  ASSERT_EQ(chunks.size(), 2);
  EXPECT_EQ(chunks[0].id, "note_2#summary");
  EXPECT_EQ(chunks[0].content, "Resumen");
  EXPECT_EQ(chunks[0].chunkIndex, 0);
  EXPECT_EQ(chunks[1].id, "note_2#action_items");
  const NoteHit hit{summaryOnly, chunks[1], 1.0};
  EXPECT_EQ(hit.kind(), "action_items");
  // An action chunk has no place in the recording, so its start reads as 0.
  EXPECT_EQ(hit.startMs(), 0);
}

TEST(NoteChunks, CacheFollowsTheFingerprint) {
  NoteIndex::clearForTesting();
  Note n = indexNote("note_3", {{0, "hello"}});
  n.engineId = "whisper-base";
  n.title = "Team sync";
  n.actions.set("summary", "abc");
  n.translations.set("es", {{0, "hola"}, {1, "mundo"}});
  // The fingerprint holds counts and lengths, not the text itself: here one segment of 5
  // characters, one action of 3 and one translation with 2 segments. The engine and the title
  // appear in full.
  EXPECT_EQ(NoteIndex::fingerprint(n), "1:5:1:3:1:2:9:whisper-base:Team sync");
  EXPECT_EQ(NoteIndex::chunksFor(n)[0].metadata["title"], "Team sync");
  // The title is part of the fingerprint, so a rename rebuilds the chunks without a call to
  // invalidate.
  const Note renamed = n.copyWith({.title = "Renamed"});
  EXPECT_EQ(NoteIndex::chunksFor(renamed)[0].metadata["title"], "Renamed");
  // Same fingerprint: the cached chunks come back even for an edit of equal length.
  const Note sameLength = renamed.copyWith({.segments = QList<NoteSegment>{{0, "jello"}}});
  EXPECT_EQ(NoteIndex::chunksFor(sameLength)[0].content, "hello");
  // An edit that keeps the counts and lengths needs this call, because the fingerprint alone
  // cannot tell hello from jello.
  NoteIndex::invalidate(n.id);
  EXPECT_EQ(NoteIndex::chunksFor(sameLength)[0].content, "jello");
}

TEST(NoteSince, Table) {
  const QDateTime sept8 = NoteTime::parse("2026-09-08T12:00:00.000")->time;
  struct Case {
    const char* text;
    const char* now;
    const char* expected;
  };
  // Months go back by calendar and stop at the last day of a shorter month: one month before 31
  // March 2026 is 28 February, and a leap year such as 2028 gives the 29th. Fourteen months cross
  // two year ends. A date alone means midnight, and a trailing Z is kept.
  const Case cases[] = {
      {"7d", "2026-09-08T12:00:00.000", "2026-09-01T12:00:00.000"},
      {" 2w ", "2026-09-08T12:00:00.000", "2026-08-25T12:00:00.000"},
      {"0w", "2026-09-08T12:00:00.250", "2026-09-08T12:00:00.250"},
      {"1m", "2026-03-31T09:15:00.000", "2026-02-28T09:15:00.000"},
      {"3m", "2026-05-31T09:15:00.000", "2026-02-28T09:15:00.000"},
      {"3m", "2028-05-31T09:15:00.000", "2028-02-29T09:15:00.000"},
      {"1m", "2026-01-15T08:00:00.000", "2025-12-15T08:00:00.000"},
      {"14m", "2026-01-15T08:00:00.000", "2024-11-15T08:00:00.000"},
      {"2026-09-01", "2026-09-08T12:00:00.000", "2026-09-01T00:00:00.000"},
      {"2026-09-01T08:00:00Z", "2026-09-08T12:00:00.000", "2026-09-01T08:00:00.000Z"},
  };
  for (const Case& c : cases) {
    const auto since = parseSince(QString::fromUtf8(c.text), NoteTime::parse(c.now)->time);
    ASSERT_TRUE(since) << c.text;
    EXPECT_EQ(since->text(), QString::fromUtf8(c.expected)) << c.text << " at " << c.now;
  }
  // A missing value means no time limit, while the blank strings below are refused as errors.
  EXPECT_FALSE(parseSince(std::nullopt, sept8));
  // Upper case, an inner space, a sign and a number too large for 64 bits are all refused, not
  // corrected.
  for (const char* bad : {"7D", "", "   ", "7 d", "-3d", "last week", "99999999999999999999d"}) {
    try {
      parseSince(QString::fromUtf8(bad), sept8);
      ADD_FAILURE() << bad;
    } catch (const NoteArgumentError& e) {
      EXPECT_EQ(e.argument(), "since");
      EXPECT_TRUE(e.message().contains(R"(like "7d", "2w" or "3m", or an ISO date like "2026-09-01")")) << bad;
    }
  }
}

TEST(NoteFilter, CategoryAndSince) {
  Note a = indexNote("a", {}, "2026-09-01T10:00:00.000");
  a.category = "Work";
  Note b = indexNote("b", {}, "2026-09-05T10:00:00.000");
  b.category = "work";
  const Note c = indexNote("c", {}, "2026-08-01T10:00:00.000");
  const auto ids = [](const QList<Note>& notes) {
    QStringList out;
    for (const Note& n : notes) out << n.id;
    return out;
  };
  EXPECT_EQ(ids(filterNotes({a, b, c}, std::nullopt)), QStringList({"a", "b", "c"}));
  // The category must match exactly: "work" is not "Work".
  EXPECT_EQ(ids(filterNotes({a, b, c}, std::nullopt, QString("Work"))), QStringList({"a"}));
  // The limit includes its own moment, so the note created exactly then is kept and the one from
  // August falls away.
  EXPECT_EQ(ids(filterNotes({a, b, c}, NoteTime::parse("2026-09-01T10:00:00.000"))), QStringList({"a", "b"}));
}

TEST_F(NoteSearch, KeywordsAloneWithoutAModel) {
  store.write(indexNote("note_a", {{0, "The lighthouse keeper logs the weather"}, {4000, "Penguins nest"}},
                        "2026-09-01T10:00:00.000"));
  Note b = indexNote("note_b", {{0, "Budget review for the quarter"}}, "2026-09-03T10:00:00.000");
  b.category = "Work";
  b.actions.set("summary", "Quarterly budget numbers were approved");
  store.write(b);

  const auto hits = search("budget");
  // Hits are chunks, not notes: the transcript and the summary of the same note both contain the
  // word, which makes two.
  ASSERT_EQ(hits.size(), 2);
  for (const NoteHit& hit : hits) EXPECT_EQ(hit.note.id, "note_b");
  EXPECT_GE(hits[0].score, hits[1].score);

  // The blanks around the query are ignored and so is case, as the note has "Penguins".
  const auto penguins = search("  penguins  ");
  ASSERT_EQ(penguins.size(), 1);
  EXPECT_EQ(penguins[0].kind(), "transcript");

  EXPECT_TRUE(search("zebra").isEmpty());
  EXPECT_TRUE(search("   ").isEmpty());
  EXPECT_TRUE(search("budget", QString("Personal")).isEmpty());
  EXPECT_EQ(search("budget", QString("Work")).size(), 2);
  // The only note that mentions penguins dates from the day before this limit.
  EXPECT_TRUE(search("penguins", std::nullopt, NoteTime::parse("2026-09-02")).isEmpty());

  // A write drops the cached statistics: the next search sees the new text.
  store.write(b.copyWith({.segments = QList<NoteSegment>{{0, "Zebra crossing plans"}}}));
  EXPECT_EQ(search("zebra").size(), 1);
}

TEST_F(NoteSearch, VectorsFollowTheTextAndLeaveWithTheNote) {
  installModel();
  ASSERT_TRUE(RagEmbeddingManager::isAvailable());
  Note n = indexNote("note_v", {{0, "The lighthouse keeper logs the weather at dawn"}});
  store.write(n);
  finish(ensureNoteEmbeddings(n));
  const QString vectors = RagEmbeddingManager::embeddingPath(n.id);
  const QByteArray first = fileBytes(vectors);
  ASSERT_FALSE(first.isEmpty());
  // The stored stamp records which text the vectors were made from; a match with the current
  // chunks is what marks them as up to date.
  EXPECT_EQ(NoteIndex::storedVectorFingerprint(n.id), NoteIndex::vectorFingerprint(NoteIndex::chunksFor(n)));

  // Up to date: nothing is embedded again.
  RagEmbeddingManager::saveEmbeddings(n.id, {QVector<double>{9, 9}});
  const QByteArray marker = fileBytes(vectors);
  finish(ensureNoteEmbeddings(n));
  EXPECT_EQ(fileBytes(vectors), marker);
  {
    QFile restore(vectors);
    ASSERT_TRUE(restore.open(QIODevice::WriteOnly));
    restore.write(first);
  }

  // Hybrid ranking: a query sharing no word with the note still finds it by its vector.
  EXPECT_FALSE(search("ships harbour").isEmpty());

  // New text, same number of chunks: the old vectors are no longer used, and are replaced.
  const Note edited = n.copyWith({.segments = QList<NoteSegment>{{0, "Penguins nest on the southern cliffs"}}});
  store.write(edited);
  // The query shares no word with the new text either, so an empty result shows that the old
  // vector was left out, even though the chunk count still fits.
  EXPECT_TRUE(search("ships harbour").isEmpty());
  finish(ensureNoteEmbeddings(edited));
  EXPECT_NE(fileBytes(vectors), first);
  EXPECT_FALSE(search("ships harbour").isEmpty());

  // Deleting the note takes the vector file and its stamp with it.
  EXPECT_TRUE(store.deleteNote(n.id));
  EXPECT_FALSE(QFileInfo::exists(vectors));
  EXPECT_FALSE(QFileInfo::exists(NoteIndex::vectorStampPath(n.id)));
  // A deleted note gets no vectors back.
  finish(ensureNoteEmbeddings(edited));
  EXPECT_FALSE(QFileInfo::exists(vectors));
}
