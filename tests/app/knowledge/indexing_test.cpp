// Indexing, search and context on real files, real PDFs and a real tiny embedding model.

#include "common/await_result.h"
#include "common/pdf_fixture.h"
#include "knowledge/knowledge_store.h"
#include "knowledge/rag_embedding_manager.h"
#include "knowledge/rag_manager.h"
#include "knowledge/rag_search_engine.h"
#include "tiny_gguf.h"

#include <QDir>
#include <QFile>
#include <QTimer>

#include <gtest/gtest.h>

#include <cmath>

using namespace corvelle::app;
using corvelle::test::finish;
using corvelle::test::resultOf;

namespace {

// Drives the knowledge base end to end: each fixture test starts with one empty base, writes real
// files under a temporary home, indexes them, then checks the stored records, chunks, vectors and
// search hits. Data goes from a file through addDocument to a pending record, and indexDocument
// turns that into chunks, plus vectors when a model path is set. Searches then read the result per
// base. The order matters: a document must be added before it is indexed, and indexed before a
// search sees it. Indexing and searching are asynchronous, so the tests wait through finish and
// resultOf.
class Indexing : public ::testing::Test {
 protected:
  // Declared ahead of base because members are built in declaration order: the temporary home has
  // to exist before base's initialiser creates a record.
  corvelle::test::TempHome home;
  KnowledgeBase base =
      RAGManager::createKnowledgeBase(QStringLiteral("B"), QString(), QStringLiteral("📚"), QStringLiteral("#4285F4"));

  // The QFile closes when it leaves scope, so the bytes are flushed by the time a caller passes
  // the returned path to add.
  QString file(const QString& name, const QByteArray& bytes) {
    const QString path = home.file(name);
    QFile f(path);
    f.open(QIODevice::WriteOnly);
    f.write(bytes);
    return path;
  }
  RagDocument add(const QString& path) { return RAGManager::addDocument(path, base.id); }
  // Reads the record afresh from the base's list, because the RagDocument that add returned is a
  // copy and does not change when indexing updates the stored one. An unknown id gives a default
  // record, so a status check on it fails rather than crashes.
  RagDocument stored(const QString& id) {
    for (const RagDocument& d : RAGManager::getDocuments(base.id))
      if (d.id == id) return d;
    return {};
  }
  // The model path belongs to RagEmbeddingManager, not to the fixture, so the moment of this call
  // decides whether an index run or a search has a model to work with.
  static void installModel() {
    RagEmbeddingManager::setModelPath(QString::fromStdString(corvelle::test::tinyGgufPath()));
  }
  // Indexes and hands back the failure text, or an empty text on success.
  QString index(const QString& id) {
    try {
      finish(RAGManager::indexDocument(id));
      return {};
    } catch (const KnowledgeError& e) {
      // textForm carries the "Exception: " prefix that the expected texts below contain, while
      // message() is the bare text. Any other exception type is not caught here and fails the
      // test.
      return e.textForm();
    }
  }
};

}  // namespace

TEST_F(Indexing, TextWithTheModelStoresChunksAndVectors) {
  installModel();
  QByteArray text;
  // 60 repeats of 77 characters plus the closing sentence make 4657 characters, enough to need at
  // least two chunks. The penguins appear only at the very end, so a search for them has to reach
  // the last part of the text.
  for (int i = 0; i < 60; ++i) text += "The lighthouse keeper logs the weather at dawn. Ships pass the reef at noon. ";
  text += "Penguins nest on the southern cliffs.";
  const auto document = add(file(QStringLiteral("notes.md"), text));
  EXPECT_EQ(index(document.id), QString());
  const RagDocument indexed = stored(document.id);
  EXPECT_EQ(indexed.status, QStringLiteral("indexed"));
  EXPECT_GE(indexed.chunkCount, 2);
  EXPECT_GE(indexed.indexedAt, document.indexedAt);
  const auto chunks = RAGManager::getChunks(document.id);
  // The count in the document record and the length of the chunk list are stored separately and
  // must agree. It is an ASSERT because chunks[0] is read next.
  ASSERT_EQ(chunks.size(), indexed.chunkCount);
  EXPECT_EQ(chunks[0].metadata["fileName"], "notes.md");
  EXPECT_EQ(chunks[0].metadata["knowledgeBaseId"], base.id.toStdString());
  const auto vectors = RagEmbeddingManager::loadEmbeddings(document.id);
  ASSERT_TRUE(vectors);
  // Vectors pair with chunks by position, so the two lists need the same length. Each slot is
  // optional, hence the check that it is both present and not empty.
  ASSERT_EQ(vectors->size(), chunks.size());
  for (const auto& v : *vectors) ASSERT_TRUE(v && !v->isEmpty());
  EXPECT_FALSE(RAGManager::documentNeedsEmbeddingRefresh(document.id));

  const auto results = resultOf(RAGManager::semanticSearch(base.id, QStringLiteral("penguins cliffs"), 3, 0.0001));
  ASSERT_FALSE(results.isEmpty());
  EXPECT_TRUE(results[0].chunk.content.contains(QStringLiteral("Penguins")));
  // The refresh returns how many chunks it embedded, here all of them, even though their vectors
  // were already up to date.
  EXPECT_EQ(resultOf(RAGManager::reindexEmbeddings(document.id)), chunks.size());
}

TEST_F(Indexing, FailuresMarkTheDocument) {
  struct Case {
    const char* name;
    QByteArray bytes;
    const char* error;
  };
  // The blank file holds six whitespace bytes, so emptiness is judged by content and not by size.
  // In latin1.txt the byte E9 opens a multi-byte UTF-8 sequence, but a space follows, which makes
  // the text invalid. The PDF message is nested: the reason for the failed opening sits inside two
  // outer prefixes.
  const Case cases[] = {
      {"blank.txt", " \n\n \t\n", "Exception: File is empty. Please add some content to the file first."},
      {"latin1.txt", "caf\xe9 au lait", "Exception: Unable to read file. Please ensure it is a valid text file."},
      {"broken.pdf", "%PDF-1.4 nonsense",
       "Exception: Failed to read PDF: Failed to extract text from PDF: The PDF could not be opened"},
  };
  for (const Case& c : cases) {
    const auto document = add(file(QString::fromLatin1(c.name), c.bytes));
    EXPECT_EQ(index(document.id), QString::fromUtf8(c.error)) << c.name;
    // The failure has to reach both places with the same wording: the exception for the caller and
    // errorMessage in the record.
    const RagDocument failed = stored(document.id);
    EXPECT_EQ(failed.status, QStringLiteral("error")) << c.name;
    EXPECT_EQ(failed.errorMessage, QString::fromUtf8(c.error)) << c.name;
    EXPECT_EQ(failed.chunkCount, 0);
  }
  const auto moved = add(file(QStringLiteral("moved.txt"), "Words here."));
  // Renamed after add, so the record still points at a path where no file exists any more.
  QFile::rename(home.file(QStringLiteral("moved.txt")), home.file(QStringLiteral("elsewhere.txt")));
  EXPECT_EQ(index(moved.id), QStringLiteral("Exception: File not found. The file may have been moved or deleted."));
  EXPECT_EQ(index(QStringLiteral("nope")), QStringLiteral("Exception: Document not found: nope"));

  // Moved back, the error document indexes again.
  QFile::rename(home.file(QStringLiteral("elsewhere.txt")), home.file(QStringLiteral("moved.txt")));
  EXPECT_EQ(index(moved.id), QString());
  EXPECT_EQ(stored(moved.id).status, QStringLiteral("indexed"));
  // errorMessage is optional and must be unset again after a success, not merely left beside the
  // new status.
  EXPECT_FALSE(stored(moved.id).errorMessage);
}

TEST_F(Indexing, PdfsTextAndScanned) {
  const QString textPdf = home.file(QStringLiteral("paper.pdf"));
  // The middle page has no text. It must neither fail the document nor cut off the page after it,
  // and all the text still fits in a single chunk.
  corvelle::test::writePdf(
      textPdf, {QStringLiteral("Quantum gardening basics."), QString(), QStringLiteral("Compost and qubits.")});
  const auto paper = add(textPdf);
  EXPECT_EQ(index(paper.id), QString());
  const auto chunks = RAGManager::getChunks(paper.id);
  ASSERT_EQ(chunks.size(), 1);
  EXPECT_TRUE(chunks[0].content.contains(QStringLiteral("Quantum gardening basics.")));
  EXPECT_TRUE(chunks[0].content.contains(QStringLiteral("--- Page 1 ---")));
  EXPECT_TRUE(chunks[0].content.contains(QStringLiteral("Compost and qubits.")));

  const QString scanned = home.file(QStringLiteral("scan.pdf"));
  // This PDF opens normally but yields no text on either page, so it gets its own message instead
  // of the one for a file that cannot be opened.
  corvelle::test::writePdf(scanned, {corvelle::test::kImageOnlyPage, corvelle::test::kImageOnlyPage});
  const auto scan = add(scanned);
  EXPECT_EQ(index(scan.id), QStringLiteral("Exception: This PDF contains no extractable text. It may be image-based or "
                                           "scanned. Please use a text-based PDF or OCR the document first."));
}

TEST_F(Indexing, WithoutAModelKeywordsOnlyThenRefresh) {
  const auto document = add(file(QStringLiteral("plain.txt"), "Volcanoes erupt lava. Glaciers carve valleys."));
  // Indexing without a model is a success: the chunks are stored, and only the vectors are absent.
  EXPECT_EQ(index(document.id), QString());
  EXPECT_EQ(stored(document.id).status, QStringLiteral("indexed"));
  EXPECT_FALSE(RagEmbeddingManager::loadEmbeddings(document.id));
  // Missing vectors alone do not call for a refresh while no model is set, since a refresh could
  // not produce them. The same question turns true below once the model is installed.
  EXPECT_FALSE(RAGManager::documentNeedsEmbeddingRefresh(document.id));
  try {
    resultOf(RAGManager::reindexEmbeddings(document.id));
    // FAIL records the failure and returns from the test; it throws nothing, so the catch below
    // cannot swallow it.
    FAIL();
  } catch (const KnowledgeError& e) {
    EXPECT_EQ(e.message(), QStringLiteral("Embedding model is not downloaded."));
  }
  // Keyword search on a base with a single chunk: every idf is 0, so minimum 0 is needed.
  auto found = resultOf(RAGManager::semanticSearch(base.id, QStringLiteral("glaciers"), 3, 0.0));
  // With the minimum of 0.0001 used in other tests, this score of 0 would be cut and the list
  // would be empty.
  ASSERT_EQ(found.size(), 1);

  installModel();
  EXPECT_TRUE(RAGManager::documentNeedsEmbeddingRefresh(document.id));
  EXPECT_EQ(resultOf(RAGManager::reindexEmbeddings(document.id)), 1);
  EXPECT_FALSE(RAGManager::documentNeedsEmbeddingRefresh(document.id));
}

// A refresh whose model gives no vector at all (a file that is no model) fails and leaves the
// vectors of the earlier model in place.
TEST_F(Indexing, ARefreshThatEmbedsNothingKeepsTheOldVectors) {
  installModel();
  const auto document = add(file(QStringLiteral("reef.txt"), "Corals build reefs in warm shallow seas."));
  EXPECT_EQ(index(document.id), QString());
  const auto before = RagEmbeddingManager::loadEmbeddings(document.id);
  // The text is short enough for one chunk, so one filled vector is expected. Without it the
  // comparison at the end could pass on two empty results.
  ASSERT_TRUE(before && before->size() == 1 && before->front());
  // The path now names a file that exists but cannot be loaded as a model, which differs from
  // having no model at all.
  RagEmbeddingManager::setModelPath(file(QStringLiteral("not-a-model.gguf"), "this is no model"));
  try {
    resultOf(RAGManager::reindexEmbeddings(document.id));
    FAIL() << "a refresh that embedded nothing was a success";
  } catch (const KnowledgeError&) {
  }
  // Compares the complete vector list by value, so a partly overwritten file would show up too.
  EXPECT_EQ(RagEmbeddingManager::loadEmbeddings(document.id), before);
}

TEST_F(Indexing, SearchSkipsUnindexedDocumentsAndSeesNewSnippets) {
  const auto pending = add(file(QStringLiteral("p.txt"), "Pending words."));
  // The minimum of 0 lets even a score of 0 through, so an empty result here comes from the
  // pending status and not from a low score.
  EXPECT_TRUE(resultOf(RAGManager::semanticSearch(base.id, QStringLiteral("pending"), 3, 0.0)).isEmpty());
  const auto document = add(file(QStringLiteral("a.txt"), "Rivers flow to the sea."));
  EXPECT_EQ(index(document.id), QString());
  // The base needs this second chunk as well: with a single one every idf is 0, and the search for
  // rivers could not reach 0.0001.
  RAGManager::addCapturedChunk(QStringLiteral("Mountains are tall."), base.id, {});
  // The first search caches the table; a snippet captured after it must still be found.
  EXPECT_FALSE(resultOf(RAGManager::semanticSearch(base.id, QStringLiteral("rivers"), 3, 0.0001)).isEmpty());
  RAGManager::addCapturedChunk(QStringLiteral("Deserts are dry."), base.id, {QStringLiteral("geo")});
  const auto found = resultOf(RAGManager::semanticSearch(base.id, QStringLiteral("deserts"), 3, 0.0001));
  ASSERT_EQ(found.size(), 1);
  // Tags are written into the content as a bracketed prefix, so they become part of the searchable
  // text.
  EXPECT_EQ(found[0].chunk.content, QStringLiteral("[geo] Deserts are dry."));
  (void)pending;

  // A document with the model installed but no vector file is still found by its words.
  installModel();
  const auto withModel = resultOf(RAGManager::semanticSearch(base.id, QStringLiteral("rivers sea"), 3, 0.0001));
  ASSERT_FALSE(withModel.isEmpty());
  EXPECT_EQ(withModel[0].chunk.documentId, document.id);
}

// With vectors, a passage below the chat's relevance floor is not sent: one as near as the
// question passes, one barely related (cosine 0.2, which the 10 % cut alone keeps) does not,
// and a base with nothing near gives nothing.
TEST_F(Indexing, PassagesBelowTheRelevanceFloorAreNotSent) {
  installModel();
  // This word occurs in neither document, so keywords add nothing and the ranking rests on the
  // vectors saved below.
  const QString question = QStringLiteral("zzqx");
  // Embedded as a query, the way a search treats its question, so a passage given this same
  // direction gets a cosine of 1.
  const auto q = resultOf(RagEmbeddingManager::embed(question, EmbeddingTaskType::Query));
  ASSERT_TRUE(q && !q->isEmpty());
  // Scales a copy to length 1, after which a plain dot product of two results is their cosine. The
  // input must not be all zeros, or the division has no meaning.
  const auto unit = [](QVector<double> v) {
    double n = 0;
    for (double x : v) n += x * x;
    for (double& x : v) x /= std::sqrt(n);
    return v;
  };
  const QVector<double> along = unit(*q);
  QVector<double> other(along.size());
  // Builds a direction at right angles to the question: start from the repeating pattern -1, 0, 1,
  // then subtract its projection on along. The dot product must be complete before the first
  // element changes, which is why the loops are separate.
  for (qsizetype i = 0; i < other.size(); ++i) other[i] = (i % 3) - 1.0;
  double dot = 0;
  for (qsizetype i = 0; i < other.size(); ++i) dot += other[i] * along[i];
  for (qsizetype i = 0; i < other.size(); ++i) other[i] -= dot * along[i];
  other = unit(other);
  QVector<double> faint(along.size());
  // The length stays 1, since 0.04 + 0.96 = 1, and the cosine with the question is 0.2 * 1 + 0.98
  // * 0 = 0.2.
  for (qsizetype i = 0; i < faint.size(); ++i) faint[i] = 0.2 * along[i] + std::sqrt(1 - 0.04) * other[i];

  const auto near = add(file(QStringLiteral("near.txt"), "Harbour lanterns."));
  const auto far = add(file(QStringLiteral("far.txt"), "Mountain goats."));
  // Indexing comes first because it marks the documents as indexed and writes the model's own
  // vectors, which the two saves below then replace. Each text is one chunk, so each save passes
  // one vector.
  for (const auto& d : {near, far}) ASSERT_EQ(index(d.id), QString());
  RagEmbeddingManager::saveEmbeddings(near.id, {along});
  RagEmbeddingManager::saveEmbeddings(far.id, {faint});
  const auto unfloored = resultOf(RAGManager::semanticSearch(base.id, question, 3, 0.0001));
  EXPECT_EQ(unfloored.size(), 2);
  const auto sent = resultOf(RAGManager::semanticSearch(base.id, question, 3, 0.0001, RAGManager::kChatRelevanceFloor));
  ASSERT_EQ(sent.size(), 1);
  EXPECT_EQ(sent[0].chunk.documentId, near.id);

  // Now near has cosine 0 and the faint passage at 0.2 is the best hit. A cut relative to the best
  // score would keep it, so only the fixed floor can empty the list.
  RagEmbeddingManager::saveEmbeddings(near.id, {other});
  EXPECT_TRUE(
      resultOf(RAGManager::semanticSearch(base.id, question, 3, 0.0001, RAGManager::kChatRelevanceFloor)).isEmpty());
  EXPECT_TRUE(RAGManager::buildRAGContext({}).isEmpty());
}

// Words of every script are words: a Russian and an Arabic base find their own words.
TEST_F(Indexing, KeywordSearchFindsRussianAndArabicWords) {
  const auto russian = add(file(QStringLiteral("ru.txt"), "Ледники медленно движутся к морю. Реки текут на север."));
  const auto arabic = add(file(QStringLiteral("ar.txt"), "تتحرك الأنهار الجليدية ببطء نحو البحر."));
  const auto english = add(file(QStringLiteral("en.txt"), "Volcanoes erupt lava."));
  // Three one-chunk documents also give a word found in just one of them an idf above 0, which the
  // minimum of 0.0001 relies on.
  for (const auto& d : {russian, arabic, english}) ASSERT_EQ(index(d.id), QString());
  const auto ru = resultOf(RAGManager::semanticSearch(base.id, QStringLiteral("ЛЕДНИКИ"), 3, 0.0001));
  ASSERT_EQ(ru.size(), 1);
  EXPECT_EQ(ru[0].chunk.documentId, russian.id);
  // The question is in capitals and the matched term comes back in lower case, so case folding has
  // to work beyond ASCII.
  EXPECT_EQ(ru[0].matchedTerms, QStringList({QStringLiteral("ледники")}));
  // In the document this word is followed directly by a full stop, so punctuation must not become
  // part of the word.
  const auto ar = resultOf(RAGManager::semanticSearch(base.id, QStringLiteral("البحر"), 3, 0.0001));
  ASSERT_EQ(ar.size(), 1);
  EXPECT_EQ(ar[0].chunk.documentId, arabic.id);
}

// A base of 20 MB is prepared and searched off the UI thread: a 5 ms timer keeps firing while
// the first search (which prepares it) and a second one run, and both find the passage.
TEST_F(Indexing, ALargeBaseAnswersWhileTheUiThreadRuns) {
  // Only the record is wanted from this small file. The chunks are written to the store by hand
  // below, which skips the indexer.
  RagDocument document = add(file(QStringLiteral("big.txt"), "placeholder"));
  nlohmann::ordered_json chunks = nlohmann::ordered_json::array();
  const QString filler = QStringLiteral("harbour lanterns drift past quiet wharves at dusk ").repeated(20);
  qint64 characters = 0;
  // The filler is 50 * 20 = 1000 characters, so the loop ends after 20,000 chunks, and the one
  // passage with the albatross, at index 12,345, lies well inside.
  for (int c = 0; characters < 20'000'000; ++c) {
    DocumentChunk chunk;
    chunk.id = document.id + QStringLiteral("_chunk_") + QString::number(c);
    chunk.documentId = document.id;
    chunk.content = c == 12'345 ? QStringLiteral("The albatross sleeps on the wing. ") + filler : filler;
    chunk.chunkIndex = c;
    chunk.endIndex = chunk.content.size();
    characters += chunk.content.size();
    chunks.push_back(chunk.toJson());
  }
  ASSERT_TRUE(KnowledgeStore::instance().write(QStringLiteral("rag_chunks_") + document.id, chunks));
  auto documents = RAGManager::getDocuments(base.id);
  ASSERT_EQ(documents.size(), 1);
  // Search passes over documents that are not indexed, so the status is set by hand along with the
  // chunks.
  documents[0].status = QStringLiteral("indexed");
  nlohmann::ordered_json list = nlohmann::ordered_json::array({documents[0].toJson()});
  ASSERT_TRUE(KnowledgeStore::instance().write(QStringLiteral("rag_documents_") + base.id, list));

  int ticks = 0;
  QTimer timer;
  // The timer fires only when this thread's event loop gets to run, so ticks measures how free the
  // thread is during a search.
  QObject::connect(&timer, &QTimer::timeout, [&ticks]() { ++ticks; });
  timer.start(5);
  for (int round = 0; round < 2; ++round) {
    const int before = ticks;
    const auto found = resultOf(RAGManager::semanticSearch(base.id, QStringLiteral("albatross"), 3, 0.0001), 120000);
    ASSERT_EQ(found.size(), 1) << round;
    EXPECT_EQ(found[0].chunk.chunkIndex, 12'345);
    // At least two ticks are required, and only in the first round, because a search on a base
    // already prepared may end before the timer fires twice.
    if (round == 0) EXPECT_GT(ticks, before + 1) << "the UI thread stood still while the base was prepared";
  }
}

TEST_F(Indexing, ADocumentDeletedWhileIndexingLeavesNothing) {
  installModel();
  QByteArray text;
  for (int i = 0; i < 40; ++i) text += "Sentence about orchards and apples in autumn. ";
  const auto document = add(file(QStringLiteral("orchard.txt"), text));
  // The task is kept and not awaited, so that the deletion can happen while it is still under way.
  auto indexing = RAGManager::indexDocument(document.id);
  // The chunks are written before the first embedding returns; delete the document then.
  ASSERT_TRUE(corvelle::test::waitUntil(
      [&]() { return KnowledgeStore::instance().text(QStringLiteral("rag_chunks_") + document.id).has_value(); }));
  RAGManager::deleteDocument(document.id);
  // The run must end without an exception although its document is gone, and it must not write
  // back any chunks, vectors or record.
  finish(std::move(indexing));
  EXPECT_FALSE(KnowledgeStore::instance().text(QStringLiteral("rag_chunks_") + document.id));
  EXPECT_FALSE(RagEmbeddingManager::loadEmbeddings(document.id));
  EXPECT_TRUE(RAGManager::getDocuments(base.id).isEmpty());

  // The same while its vectors are refreshed: the refresh fails and writes no file.
  const auto again = add(file(QStringLiteral("orchard2.txt"), text));
  EXPECT_EQ(index(again.id), QString());
  // With the old vectors removed first, any found at the end could only have been written by the
  // refresh.
  RagEmbeddingManager::deleteEmbeddings(again.id);
  auto refreshing = RAGManager::reindexEmbeddings(again.id);
  RAGManager::deleteDocument(again.id);
  // Unlike an index run, which ends quietly, a refresh reports the deleted document to its caller
  // as an error.
  EXPECT_THROW(resultOf(std::move(refreshing)), KnowledgeError);
  EXPECT_FALSE(RagEmbeddingManager::loadEmbeddings(again.id));
  EXPECT_FALSE(KnowledgeStore::instance().text(QStringLiteral("rag_chunks_") + again.id));
}

TEST(RagContext, HeadingsNameFileAndChunk) {
  DocumentChunk first;
  first.content = QStringLiteral("alpha");
  first.metadata = {{"fileName", "a.md"}};
  DocumentChunk snippet;
  snippet.content = QStringLiteral("beta");
  // Headings count from 1, so index 4 is shown as Chunk 5. This chunk has no fileName in its
  // metadata, which gives the name Unknown. The scores 1 and 0.5 do not appear in the text.
  snippet.chunkIndex = 4;
  EXPECT_EQ(RAGManager::buildRAGContext({}), QString());
  EXPECT_EQ(RAGManager::buildRAGContext({SearchResult{first, 1, {}}, SearchResult{snippet, 0.5, {}}}),
            QStringLiteral("Relevant context from your documents:\n\n--- Source 1: a.md (Chunk 1) ---\nalpha\n\n"
                           "--- Source 2: Unknown (Chunk 5) ---\nbeta\n\n"));
}
