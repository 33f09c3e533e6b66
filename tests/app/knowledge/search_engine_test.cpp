// Keyword and hybrid ranking, with scores worked out by hand.

#include "knowledge/rag_search_engine.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace corvelle::app;

namespace {

DocumentChunk chunk(const QString& id, const QString& content, qint64 index = 0) {
  DocumentChunk c;
  c.id = id;
  c.documentId = QStringLiteral("doc");
  c.content = content;
  c.chunkIndex = index;
  c.endIndex = content.size();
  return c;
}

QStringList ids(const QList<SearchResult>& results) {
  QStringList out;
  for (const SearchResult& r : results) out.append(r.chunk.id);
  return out;
}

class Ranking : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* key : {"k", "stale"}) RAGSearchEngine::invalidateCache(QString::fromLatin1(key));
  }
};

}  // namespace

TEST_F(Ranking, QueryTerms) {
  struct Case {
    const char* query;
    QStringList terms;
  };
  const Case cases[] = {
      {"Café menu", {"café", "menu"}},
      {"the is it an be ok go", {}},
      // Words of every script are words. Chinese and Japanese put no spaces between words, so
      // a run is cut into overlapping pairs that match a word inside it; one character stays one.
      {"日本語のテキスト", {"日本", "本語", "語の", "のテ", "テキ", "キス", "スト"}},
      {"東 京都 ok Tokyo東京", {"東", "京都", "tokyo", "東京"}},
      {"สวัสดี", {"สวั", "วัส", "สดี"}},
      {"Ледники тают, реки ТЕКУТ", {"ледники", "тают", "реки", "текут"}},
      {"الأنهار الجليدية", {"الأنهار", "الجليدية"}},
      {"हिन्दी भाषा", {"हिन्दी", "भाषा"}},
      {"Rust_lang v2.0 and C++20 compilers", {"rust_lang", "compilers"}},
      {"ship ship SHIP", {"ship", "ship", "ship"}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(RAGSearchEngine::tokenize(QString::fromUtf8(c.query).toLower()), c.terms) << c.query;
}

TEST_F(Ranking, KeywordScoresFollowTfIdfWithBonusAndDepth) {
  // N = 4; "apple" in two chunks (idf ln 2), "pear" in one (idf ln 4), "fruit" in all (idf 0).
  const QList<DocumentChunk> chunks{
      chunk("a", "apple pear fruit"),  // in order: ×1.5
      chunk("b", "apple fruit"),       // no pear: no phrase
      chunk("c", "fruit basket", 12),
      chunk("d", "fruit bowl"),
  };
  const auto results = RAGSearchEngine::search(chunks, std::nullopt, QStringLiteral("apple pear"), 10, 0.0);
  const double ln2 = std::log(2.0), ln4 = std::log(4.0);
  const double a = (ln2 / 3 + ln4 / 3) / 2 * 1.5;
  const double b = (ln2 / 2) / 2;
  ASSERT_EQ(ids(results), (QStringList{"a", "b"})) << "0.3 × best removes the zero scores";
  EXPECT_NEAR(results[0].score, a, 1e-12);
  EXPECT_NEAR(results[1].score, b, 1e-12);
  EXPECT_EQ(results[0].matchedTerms, (QStringList{"apple", "pear"}));
  EXPECT_EQ(results[1].matchedTerms, (QStringList{"apple"}));

  // A term in every chunk adds nothing; weights of chunk index 0, 4 and 12 are 1, 0.8 and 0.5.
  const QList<DocumentChunk> deep{chunk("x0", "alpha beta", 0), chunk("x4", "alpha gamma", 4),
                                  chunk("x12", "alpha delta", 12), chunk("y", "zeta")};
  const auto weighted = RAGSearchEngine::search(deep, std::nullopt, QStringLiteral("alpha"), 10, 0.0);
  const double base = 0.5 * std::log(4.0 / 3.0) * 1.5;
  ASSERT_EQ(ids(weighted), (QStringList{"x0", "x4", "x12"}));
  EXPECT_NEAR(weighted[0].score, base, 1e-12);
  EXPECT_NEAR(weighted[1].score, base * 0.8, 1e-12);
  EXPECT_NEAR(weighted[2].score, base * 0.5, 1e-12);
  EXPECT_TRUE(RAGSearchEngine::search(deep, std::nullopt, QStringLiteral("zeta alpha"), 10, 0.0).size() >= 1);
}

TEST_F(Ranking, KeywordEdges) {
  const QList<DocumentChunk> one{chunk("only", "lonely words here")};
  // One chunk: every idf is 0, yet minimum 0 keeps it.
  auto single = RAGSearchEngine::search(one, std::nullopt, QStringLiteral("lonely"), 3, 0.0);
  ASSERT_EQ(single.size(), 1);
  EXPECT_EQ(single[0].score, 0.0);
  const QList<DocumentChunk> two{chunk("p", "red car"), chunk("q", "blue bike"), chunk("r", "green tram")};
  EXPECT_EQ(RAGSearchEngine::search(two, std::nullopt, QStringLiteral("yellow boat"), 2, 0.0).size(), 2);
  EXPECT_TRUE(RAGSearchEngine::search(two, std::nullopt, QStringLiteral("yellow boat"), 2, 0.0001).isEmpty());
  EXPECT_TRUE(RAGSearchEngine::search(two, std::nullopt, QStringLiteral("it is a"), 2, 0.0).isEmpty());
  EXPECT_TRUE(RAGSearchEngine::search(two, std::nullopt, QStringLiteral("   "), 2, 0.0).isEmpty());
  EXPECT_TRUE(RAGSearchEngine::search({}, std::nullopt, QStringLiteral("red"), 2, 0.0).isEmpty());
  EXPECT_EQ(RAGSearchEngine::search(two, std::nullopt, QStringLiteral("red blue green"), 99, 0.0).size(), 3);
}

TEST_F(Ranking, ThresholdIsThirtyPercentOfTheBest) {
  // Same idf for "kiwi" everywhere: scores go with tf, 1, 1/3 and 1/4 of the best.
  const QList<DocumentChunk> chunks{chunk("best", "kiwi"), chunk("third", "kiwi foo bar"),
                                    chunk("quarter", "kiwi foo bar baz"), chunk("none", "plain")};
  const auto results = RAGSearchEngine::search(chunks, std::nullopt, QStringLiteral("kiwi"), 10, 0.0001);
  ASSERT_EQ(ids(results), (QStringList{"best", "third"}));
  EXPECT_NEAR(results[1].score / results[0].score, 1.0 / 3.0, 1e-12);
}

TEST_F(Ranking, CachedIdfStaysUntilInvalidated) {
  const QList<DocumentChunk> before{chunk("1", "solar panel"), chunk("2", "wind turbine")};
  const QList<DocumentChunk> after{chunk("1", "solar panel"), chunk("2", "wind turbine"), chunk("3", "hydro dam")};
  const QString key = QStringLiteral("stale");
  RAGSearchEngine::search(before, key, QStringLiteral("solar"), 3, 0.0);
  // "hydro" is not in the cached table: it scores 0 until the key is dropped.
  EXPECT_TRUE(RAGSearchEngine::search(after, key, QStringLiteral("hydro"), 3, 0.0001).isEmpty());
  RAGSearchEngine::invalidateCache(key);
  const auto fresh = RAGSearchEngine::search(after, key, QStringLiteral("hydro"), 3, 0.0001);
  ASSERT_EQ(ids(fresh), (QStringList{"3"}));
}

TEST_F(Ranking, HybridMixesCosineAndKeywords) {
  const QList<DocumentChunk> chunks{chunk("near", "nothing matching"), chunk("word", "orbit orbit"),
                                    chunk("opposite", "more text"), chunk("short", "orbit text"),
                                    chunk("missing", "orbit")};
  ChunkVectors vectors;
  vectors.insert("near", QVector<double>{1, 0});
  vectors.insert("word", QVector<double>{0, 1});
  vectors.insert("opposite", QVector<double>{-1, 0});  // negative cosine counts as 0
  vectors.insert("short", QVector<double>{1, 0, 0});   // other length: cosine 0
  vectors.insert("missing", std::nullopt);
  const auto results =
      RAGSearchEngine::hybridSearch(vectors, chunks, QStringLiteral("k"), QStringLiteral("orbit"), {1, 0}, 10, 0.0);
  QHash<QString, double> score;
  for (const SearchResult& r : results) score.insert(r.chunk.id, r.score);
  EXPECT_NEAR(score.value("near"), 0.7, 1e-12);
  EXPECT_GT(score.value("word"), 0.0);
  EXPECT_LE(score.value("word"), 0.3 + 1e-12);
  EXPECT_FALSE(score.contains("opposite")) << "score 0 is below 0.1 × best";
  EXPECT_EQ(results[0].chunk.id, "near");

  // Without query terms the cosine alone ranks; 0.1 × the best (0.7) keeps 0.077 and drops 0.035.
  const QList<DocumentChunk> three{chunk("hi", "x"), chunk("mid", "y"), chunk("lo", "z")};
  ChunkVectors v2;
  const auto unit = [](double c) { return QVector<double>{c, std::sqrt(1 - c * c)}; };
  v2.insert("hi", unit(1.0));
  v2.insert("mid", unit(0.11));
  v2.insert("lo", unit(0.05));
  const auto byCosine =
      RAGSearchEngine::hybridSearch(v2, three, std::nullopt, QStringLiteral("the a"), {1, 0}, 10, 0.0);
  ASSERT_EQ(ids(byCosine), (QStringList{"hi", "mid"}));
  EXPECT_NEAR(byCosine[1].score, 0.077, 1e-9);
  EXPECT_DOUBLE_EQ(RAGSearchEngine::cosineSimilarityVec({}, {}), 0.0);
  EXPECT_DOUBLE_EQ(RAGSearchEngine::cosineSimilarityVec({0, 0}, {1, 1}), 0.0);
}

// A Chinese or Japanese question finds the passage that holds its words: those scripts put no
// spaces between words, so a whole sentence is not one word to be matched whole.
TEST_F(Ranking, WordsOfAScriptWithoutSpacesAreFound) {
  const auto prepared = RAGSearchEngine::prepare(
      {chunk(QStringLiteral("zh"), QStringLiteral("机器学习是人工智能的一个分支，研究计算机怎样学习。")),
       chunk(QStringLiteral("ja"), QStringLiteral("東京は日本の首都であり、人口が最も多い都市です。")),
       chunk(QStringLiteral("en"), QStringLiteral("Glaciers are melting across the Alps."))});
  for (const auto& [query, id] : {std::pair{QStringLiteral("机器学习"), QStringLiteral("zh")},
                                  std::pair{QStringLiteral("日本の首都"), QStringLiteral("ja")}}) {
    const auto results = RAGSearchEngine::rank(*prepared, query, std::nullopt, 3, 0.0001);
    EXPECT_EQ(ids(results), QStringList{id}) << query.toStdString();
  }
}
