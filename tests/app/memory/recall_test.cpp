// Recall of facts into a prompt: scope and tag filters, the word score, vectors from a real
// tiny embedding model, the block's lines, the usage bump and the summary form.

#include "common/await_result.h"
#include "knowledge/rag_embedding_manager.h"
#include "memory/memory_retrieval.h"
#include "memory_home.h"
#include "tiny_gguf.h"

#include <gtest/gtest.h>

using namespace corvelle::app;
using corvelle::test::resultOf;

namespace {

// Each test gets a fresh store with recall switched on. The embedding model path is cleared
// afterwards because it is held statically and would otherwise carry over into the next test.
class Recall : public ::testing::Test {
 protected:
  corvelle::test::MemoryHome m;
  void SetUp() override { m.prefs().setBool(QStringLiteral("memory_v2_enabled"), true); }
  void TearDown() override { RagEmbeddingManager::setModelPath(QString()); }

  // Dereferences the result of the store's add, which is empty for blank text, so pass text that
  // is not blank. Without a scope the fact belongs to no single character.
  MemoryFact add(const QString& text, double importance = 0.5, QStringList tags = {},
                 std::optional<QString> scope = std::nullopt) {
    return *resultOf(m.store().add(text, importance, tags, std::nullopt, scope));
  }
  // Goes through the full path that builds the prompt block. The fifth argument stays false here,
  // so the memory_v2_enabled preference decides whether anything is recalled.
  std::optional<QString> recall(const QString& query, std::optional<QString> scope = std::nullopt,
                                std::optional<QStringList> allow = std::nullopt, bool summaryOnly = false) {
    return resultOf(MemoryRetrieval::contextFor(scope, allow, std::nullopt, query, false, summaryOnly));
  }
};

TEST_F(Recall, RanksTheThreeBestAndBumpsThem) {
  const auto a = add(QStringLiteral("Dog Rex likes long walks"));
  const auto b = add(QStringLiteral("Has a dog named Rex"));
  const auto c = add(QStringLiteral("Enjoys long walks"), 1.0);
  // Shares "long walks" with the query just as the pinned fact does, but with importance 0.0 it
  // falls out of the best three.
  const auto d = add(QStringLiteral("Reads about long walks"), 0.0);
  add(QStringLiteral("Plays chess"));
  // Thirty hours after noon on 1 March is 18:00 on 2 March, hence "remembered yesterday" in the
  // lines below.
  m.advance(30 * 3600);
  const auto block = recall(QStringLiteral("my dog Rex likes long walks"));
  ASSERT_TRUE(block);
  const QStringList lines = block->split(u'\n');
  // The heading plus three facts.
  ASSERT_EQ(lines.size(), 4) << block->toStdString();
  EXPECT_EQ(lines[0], QStringLiteral("## What I remember about you"));
  EXPECT_EQ(lines[1], QStringLiteral("- Dog Rex likes long walks  ·  remembered yesterday"));
  // Importance lifts the pinned fact above one with a better word score; the fourth is left out.
  EXPECT_EQ(lines[2], QStringLiteral("- Enjoys long walks  ·  pinned"));
  EXPECT_EQ(lines[3], QStringLiteral("- Has a dog named Rex  ·  remembered yesterday"));
  // Only facts that made it into the block count as used; the one left out stays at 0.
  EXPECT_EQ(m.store().getById(a.id)->useCount, 1);
  EXPECT_EQ(m.store().getById(d.id)->useCount, 0);
}

TEST_F(Recall, NothingToAdd) {
  add(QStringLiteral("Plays chess on Sundays"));
  // Single characters and punctuation give no search words, so there is nothing to match.
  EXPECT_FALSE(recall(QStringLiteral("a b c ! ?")));
  // Here there are search words, but no fact shares one. A fact that scores zero is not used to
  // fill up the block.
  EXPECT_FALSE(recall(QStringLiteral("weather tomorrow")));
  m.prefs().setBool(QStringLiteral("memory_v2_enabled"), false);
  EXPECT_FALSE(recall(QStringLiteral("chess")));
  // The last argument, true, recalls even though the preference has just been switched off.
  EXPECT_TRUE(
      resultOf(MemoryRetrieval::contextFor(std::nullopt, std::nullopt, std::nullopt, QStringLiteral("chess"), true)));
}

TEST_F(Recall, ScopeAndTagFilters) {
  const QStringList food{QStringLiteral("food")};
  struct Case {
    const char* name;
    std::optional<QString> scope;
    std::optional<QStringList> allow;
    QStringList expected;
  };
  // The facts differ in scope and tags only. The one tagged "Food" checks that tags are compared
  // with case, and the one with two tags that a single allowed tag is enough.
  add(QStringLiteral("tea everywhere"));
  add(QStringLiteral("tea with Mira"), 0.5, {}, QStringLiteral("mira"));
  add(QStringLiteral("tea with Odo"), 0.5, {}, QStringLiteral("odo"));
  add(QStringLiteral("tea food"), 0.5, {QStringLiteral("drink"), QStringLiteral("food")});
  add(QStringLiteral("tea drink"), 0.5, {QStringLiteral("drink")});
  add(QStringLiteral("tea snack"), 0.5, {QStringLiteral("Food")});
  // A scoped fact shows up for its own character alone, while unscoped facts show up for everyone.
  // A fact without tags passes any allow-list here, and an empty allow-list filters nothing, just
  // like none at all.
  const QList<Case> cases{
      {"no scope", std::nullopt, std::nullopt, {"tea everywhere", "tea food", "tea drink", "tea snack"}},
      {"one character",
       QStringLiteral("mira"),
       std::nullopt,
       {"tea everywhere", "tea with Mira", "tea food", "tea drink", "tea snack"}},
      {"allow-list", std::nullopt, food, {"tea everywhere", "tea food"}},
      {"empty allow-list", std::nullopt, QStringList(), {"tea everywhere", "tea food", "tea drink", "tea snack"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QStringList got;
    for (const auto& f : MemoryRetrieval::applyScope(m.store().getCurrentFacts(), c.scope, c.allow)) got << f.content;
    EXPECT_EQ(got, c.expected);
  }
  // The same filter holds in the finished block, even when the query names the other character's
  // fact word for word.
  EXPECT_FALSE(recall(QStringLiteral("tea with Odo"), QStringLiteral("mira"))->contains(QStringLiteral("Odo")));
}

TEST_F(Recall, ScoresAndLabels) {
  MemoryFact one = MemoryFact::create(QStringLiteral("likes tea"), "1", {}, {}, {}, 0.5, QDateTime::currentDateTime());
  MemoryFact none = MemoryFact::create(QStringLiteral("plays chess"), "2", {}, {}, {}, 0.5, one.validFrom);
  const auto scores =
      MemoryRetrieval::scoreAll(MemoryRetrieval::tokenize(QStringLiteral("tea time")), std::nullopt, {one, none});
  // Works out to 0.4 * 0.85 = 0.34. One shared word of the two in the query already earns the full
  // word part of 0.4, which the importance of 0.5 then scales to 0.85 of itself.
  EXPECT_DOUBLE_EQ(scores[0], 0.4 * (0.7 + 0.3 * 0.5));
  EXPECT_DOUBLE_EQ(scores[1], 0.0);
  // Without search words the result is an empty list, not a list of zeros, so it must not be
  // indexed by fact.
  EXPECT_TRUE(MemoryRetrieval::scoreAll({}, std::nullopt, {one}).isEmpty());
  // A stored vector too large to square adds nothing, rather than a score that sorts anywhere.
  MemoryFact huge = one;
  // Squaring 1.7e308 overflows a double to infinity, and dividing infinity by infinity gives NaN,
  // which compares false with everything and would upset a sort. The score must therefore be the
  // word part alone, 0.34 again.
  huge.embedding = QVector<double>{1.7e308, 1.7e308};
  const auto hostile =
      MemoryRetrieval::scoreAll(MemoryRetrieval::tokenize(QStringLiteral("tea")), QVector<double>{0.9, 0.9}, {huge});
  EXPECT_DOUBLE_EQ(hostile[0], 0.4 * (0.7 + 0.3 * 0.5));
  // Words are lower-cased and split at anything but ASCII letters and digits, so "é" ends "caf".
  // The single letters left from "n'a" are dropped.
  EXPECT_EQ(MemoryRetrieval::tokenize(QStringLiteral("Café x2 n'a OK")), (QStringList{"caf", "x2", "ok"}));

  const QDateTime now = one.validFrom;
  EXPECT_EQ(MemoryRetrieval::ageLabel(one, now.addSecs(3600)), QStringLiteral("remembered today"));
  EXPECT_EQ(MemoryRetrieval::ageLabel(one, now.addDays(5)), QStringLiteral("remembered 5 days ago"));
}

TEST_F(Recall, TheSearchTextIsCutOnACodePointBoundary) {
  // The emoji takes two UTF-16 units, at positions 1999 and 2000. A plain cut at 2000 units would
  // keep half of it, so the cut moves back to 1999.
  const QString query = QString(1999, u'a') + QStringLiteral("😀 tail");
  const QString cut = MemoryRetrieval::composeQuery(query, std::nullopt);
  EXPECT_EQ(cut.size(), 1999);
  // With one letter fewer the emoji ends exactly at unit 2000 and stays; only the "x" goes.
  EXPECT_EQ(MemoryRetrieval::composeQuery(QString(1998, u'a') + QStringLiteral("😀x"), std::nullopt).size(), 2000);
  EXPECT_EQ(MemoryRetrieval::composeQuery(QStringLiteral(" hi "), QStringLiteral(" there ")),
            QStringLiteral("hi there"));
}

TEST_F(Recall, SummaryForm) {
  // The summary form gives a block even with no facts and whatever the query is, because it also
  // tells the model not to claim that it saved something.
  EXPECT_EQ(*recall(QStringLiteral("anything"), std::nullopt, std::nullopt, true),
            QStringLiteral("## What I remember about you\nI have no saved facts about you yet.\nSaving a new fact "
                           "requires the memory_remember tool. Never say you have saved, stored or noted something "
                           "unless that tool ran."));
  QStringList tags;
  for (const char* t : {"zeta", "Beta", "alpha", "eta", "delta", "gamma", "iota", "theta", "kappa"}) tags << t;
  add(QStringLiteral("one"), 0.5, tags.mid(0, 5));
  // The padded " alpha " is trimmed and merges with the "alpha" of the first fact, leaving nine
  // different tags.
  add(QStringLiteral("two"), 0.5, tags.mid(5) << QStringLiteral(" alpha "));
  const QString block = *recall(QStringLiteral("x"), std::nullopt, std::nullopt, true);
  // Eight tags at most are listed, sorted with case, so "Beta" comes before "alpha" and "zeta",
  // the ninth, is left out.
  EXPECT_TRUE(block.contains(QStringLiteral(
      "I have 2 saved facts about you, covering: Beta, alpha, delta, eta, gamma, iota, kappa, theta.\n")))
      << block.toStdString();
  // The summary shows no single fact, so it does not count as a use.
  EXPECT_EQ(m.store().getCurrentFacts().first().useCount, 0);
}

TEST_F(Recall, VectorsFindAFactWithoutSharedWords) {
  RagEmbeddingManager::setModelPath(QString::fromStdString(corvelle::test::tinyGgufPath()));
  const QString query = QStringLiteral("what should I cook tonight");
  const auto vector = resultOf(RagEmbeddingManager::embed(query, EmbeddingTaskType::Query));
  ASSERT_TRUE(vector && !vector->isEmpty());
  // Every fact gets the query's own vector, so the two match perfectly although they share no
  // word. Recall can then come from the vector part of the score alone.
  m.store().setEmbedder([v = *vector](QString) -> QCoro::Task<std::optional<QVector<double>>> { co_return v; });
  add(QStringLiteral("Vegetarian since 2019"));
  const auto block = recall(query);
  ASSERT_TRUE(block);
  EXPECT_TRUE(block->contains(QStringLiteral("- Vegetarian since 2019")));
}

}  // namespace
