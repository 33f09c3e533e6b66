// The memory store on a real SQLite file: adding, replacing, retiring, the soft cap, the
// stored form, and the lists that arrive from the preferences (older builds and the legacy list).

#include "common/await_result.h"
#include "memory_home.h"

#include <QFile>

#include <gtest/gtest.h>

using namespace corvelle::app;
using corvelle::test::resultOf;
using json = nlohmann::ordered_json;

namespace {

// Each test works on its own temporary store. Calling m.fresh() in a test drops the instance and
// reads the file again, so what is checked after it was really saved and not just held in memory.
class Store : public ::testing::Test {
 protected:
  corvelle::test::MemoryHome m;

  // Empty when the store refuses the text, so tests that expect a fact may dereference it and the
  // others check for none.
  std::optional<MemoryFact> add(const QString& text, double importance = 0.5, QStringList tags = {}) {
    return resultOf(m.store().add(text, importance, tags));
  }
  // Empty when the replacement text is blank or the old fact is already retired.
  std::optional<MemoryFact> supersede(const QString& text, const QString& oldId, double importance = 0.5) {
    return resultOf(m.store().supersede(text, {}, oldId, importance));
  }
  QStringList ids(const QList<MemoryFact>& facts) {
    QStringList out;
    for (const auto& f : facts) out << f.id;
    return out;
  }
  // Builds one list element with just an id, a text and the two times; the other keys are left out
  // so that a test can see how the loader fills them.
  static QString factJson(const QString& id, const QString& content, const json& extra = json::object()) {
    json f = {{"id", id.toStdString()},
              {"content", content.toStdString()},
              {"validFrom", "2026-01-01T10:00:00.000000"},
              {"lastUsedAt", "2026-01-01T10:00:00.000000"}};
    // Extra keys are added or replace a default, and an explicit null is written as null, which is
    // not the same as leaving the key out.
    for (auto it = extra.begin(); it != extra.end(); ++it) f[it.key()] = it.value();
    return QString::fromStdString(f.dump());
  }
};

TEST_F(Store, AddTrimsRefusesBlanksAndReturnsCaseDuplicates) {
  EXPECT_FALSE(add(QStringLiteral("   \n ")));
  EXPECT_TRUE(m.store().storedElements().isEmpty());

  // Importance is held to 1.0 when a fact is added, unlike in a list moved from the preferences,
  // where a higher value is kept.
  const auto tea = add(QStringLiteral("  User likes tea "), 1.4, {QStringLiteral("food")});
  ASSERT_TRUE(tea);
  EXPECT_EQ(tea->content, QStringLiteral("User likes tea"));
  EXPECT_EQ(tea->importance, 1.0);
  EXPECT_EQ(tea->validFrom, tea->lastUsedAt);

  // A duplicate is found without regard to case, and the existing fact comes back under its old id
  // instead of a second one being stored.
  const auto again = add(QStringLiteral("USER LIKES TEA"));
  EXPECT_EQ(again->id, tea->id);
  EXPECT_EQ(m.store().getAllFactsIncludingHistory().size(), 1);

  // Only current facts count as duplicates.
  m.store().softDelete(tea->id);
  const auto renewed = add(QStringLiteral("user likes tea"));
  EXPECT_NE(renewed->id, tea->id);
}

TEST_F(Store, StoredElementsCarryThirteenKeysInOrderWithNulls) {
  add(QStringLiteral("Lives in Oslo"));
  const QStringList stored = m.store().storedElements();
  ASSERT_EQ(stored.size(), 1);
  // ordered_json keeps the keys in the order they were written; the plain json type would sort
  // them and make this check meaningless.
  const json element = json::parse(stored.first().toStdString());
  std::vector<std::string> keys;
  for (auto it = element.begin(); it != element.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "content", "tags", "sourcePersonaId", "sourceChatUuid", "validFrom",
                                            "invalidAt", "supersededBy", "replacesId", "importance", "lastUsedAt",
                                            "useCount", "embedding"}));
  EXPECT_TRUE(element["invalidAt"].is_null());
  EXPECT_TRUE(element["embedding"].is_null());
  EXPECT_TRUE(element["importance"].is_number_float());
  // Nothing of the list goes into preferences.json.
  QFile file(m.prefs().filePath());
  // The preferences file may not exist if nothing has been saved to it, and then there is nothing
  // to check.
  if (file.open(QIODevice::ReadOnly)) EXPECT_FALSE(file.readAll().contains("ai_memories_v2"));
}

TEST_F(Store, SupersedeSoftDeleteAndUsage) {
  const auto old = add(QStringLiteral("Works as a nurse"), 0.8);
  // An empty replacement would retire the fact and keep an empty one.
  EXPECT_FALSE(supersede(QStringLiteral("  "), old->id));
  EXPECT_TRUE(m.store().getById(old->id)->isCurrent());

  m.advance(60);
  const auto replacement = supersede(QStringLiteral("Works as a doctor"), old->id, 0.9);
  ASSERT_TRUE(replacement);
  // The link runs both ways: the new fact names the one it replaces, and the old one names its
  // successor and gets an end time.
  EXPECT_EQ(replacement->replacesId, old->id);
  const auto retired = m.store().getById(old->id);
  EXPECT_EQ(retired->supersededBy, replacement->id);
  EXPECT_TRUE(retired->invalidAt);
  // A retired fact cannot be replaced again, which keeps one successor for each and the history a
  // single chain.
  EXPECT_FALSE(supersede(QStringLiteral("Works as a vet"), old->id));

  // Comparing the whole stored form shows that retiring a retired fact does not overwrite its end
  // time or its successor, and that unknown or retired ids in a usage bump are passed over.
  const QStringList before = m.store().storedElements();
  m.store().softDelete(old->id);
  m.store().bumpUsage({QStringLiteral("missing"), old->id});
  EXPECT_EQ(m.store().storedElements(), before);

  m.advance(60);
  m.store().bumpUsage({replacement->id});
  // A usage bump is written at once, so the reopened store already sees it; the time of use comes
  // from the test's clock.
  EXPECT_EQ(m.fresh().getById(replacement->id)->useCount, 1);
  EXPECT_EQ(m.store().getById(replacement->id)->lastUsedAt, *m.clock);

  m.store().softDelete(replacement->id);
  EXPECT_EQ(m.store().getById(replacement->id)->supersededBy, QString());
  EXPECT_TRUE(m.store().getCurrentFacts().isEmpty());
  // Clearing removes the history too, not just the current facts, and does so in the file as well.
  m.store().clearAll();
  EXPECT_TRUE(m.fresh().getAllFactsIncludingHistory().isEmpty());
  EXPECT_TRUE(m.store().storedElements().isEmpty());
}

TEST_F(Store, SoftCapRetiresTheLowestUnpinnedFact) {
  QString seventh;
  // Fills the store exactly to the cap, so nothing is retired yet. Moving the clock a second after
  // each fact gives them different times of use, which is what decides between facts 7 and 9 at
  // equal importance.
  for (int i = 0; i < MemoryManager::kSoftCap; ++i) {
    const auto fact = add(QStringLiteral("fact %1").arg(i), i == 7 || i == 9 ? 0.2 : 0.5);
    if (i == 7) seventh = fact->id;
    m.advance(1);
  }
  // Fact 7 was used longest ago among the two of the lowest importance.
  const auto added = add(QStringLiteral("one more"), 0.6);
  EXPECT_TRUE(added->isCurrent());
  const auto current = m.store().getCurrentFacts();
  EXPECT_EQ(current.size(), MemoryManager::kSoftCap);
  // Goes through the history as well, so a second fact retired by mistake would fail the id check.
  for (const auto& f : m.store().getAllFactsIncludingHistory())
    if (!f.isCurrent()) {
      // Retired without a replacement: its words go with it.
      EXPECT_EQ(f.id, seventh);
      EXPECT_TRUE(f.content.isEmpty());
      EXPECT_EQ(f.supersededBy, QString());
    }
  // A new fact that is itself the lowest goes at once.
  const auto lowest = add(QStringLiteral("trivia"), 0.1);
  // The add still returns the fact although the cap has retired it: 0.1 is below the 0.2 of fact
  // 9, the lowest one left. Its state has to be looked up again by id.
  EXPECT_FALSE(m.store().getById(lowest->id)->isCurrent());
}

TEST_F(Store, AllPinnedFactsStayAboveTheCap) {
  // One fact more than the cap, all at importance 1.0. Pinned facts are never picked for
  // retirement, so the store grows past the cap instead of losing one.
  for (int i = 0; i <= MemoryManager::kSoftCap; ++i) add(QStringLiteral("pinned %1").arg(i), 1.0);
  EXPECT_EQ(m.store().getCurrentFacts().size(), MemoryManager::kSoftCap + 1);
}

TEST_F(Store, ListFromThePreferencesMovesAndKeepsUnreadableElements) {
  // Valid JSON, but the text is a number, so it cannot be read as a fact.
  const QString bad = QStringLiteral("{\"id\":\"b\",\"content\":7}");
  m.prefs().setString(QStringLiteral("ai_memories_v2"),
                      QStringLiteral("[") + factJson("a", "Pinned hard", {{"importance", 1.7}}) + "," + bad + "," +
                          factJson("c", "No importance", {{"importance", nullptr}, {"useCount", 2.9}}) + "]");
  // The list is taken over when the store starts, so it has to be in the preferences before this
  // call.
  auto& store = m.fresh();
  const auto facts = store.getCurrentFacts();
  ASSERT_EQ(facts.size(), 2);
  // The stored 1.7 is kept rather than cut to 1.0, and anything from 1.0 up counts as pinned.
  EXPECT_EQ(facts[0].importance, 1.7);
  EXPECT_TRUE(facts[0].isPinned());
  // A null importance falls back to 0.5, and a fractional use count loses its fraction: 2.9
  // becomes 2.
  EXPECT_EQ(facts[1].importance, 0.5);
  EXPECT_EQ(facts[1].useCount, 2);
  // The key goes once the list has been moved; if it stayed, the same list would be met again at
  // the next start.
  EXPECT_FALSE(m.prefs().containsKey(QStringLiteral("ai_memories_v2")));

  // A change writes the facts; the element that could not be read stays in its place, unchanged.
  store.bumpUsage({QStringLiteral("a"), QStringLiteral("c")});
  resultOf(store.add(QStringLiteral("New one"), 0.5));
  const QStringList stored = m.fresh().storedElements();
  // Two facts, the unreadable element between them and the new fact at the end. It is compared as
  // text, so even a changed space would show.
  ASSERT_EQ(stored.size(), 4);
  EXPECT_EQ(stored[1], bad);
  EXPECT_EQ(m.store().getCurrentFacts().size(), 3);
}

TEST_F(Store, ARepeatedIdInTheMovedListKeepsTheLaterValueInTheFirstPlace) {
  m.prefs().setString(QStringLiteral("ai_memories_v2"), QStringLiteral("[") + factJson("x", "Lives in Oslo") + "," +
                                                            factJson("y", "Has a cat") + "," +
                                                            factJson("x", "Lives in Bergen") + "]");
  // The second "x" overwrites the first in place, so Bergen stands ahead of the cat although it
  // came last in the list.
  QStringList contents;
  for (const auto& f : m.fresh().getCurrentFacts()) contents << f.content;
  EXPECT_EQ(contents, (QStringList{QStringLiteral("Lives in Bergen"), QStringLiteral("Has a cat")}));
  // Adding a fact writes the store again; the order must survive that and the restart that
  // follows.
  resultOf(m.store().add(QStringLiteral("New one"), 0.5));
  contents.clear();
  for (const auto& f : m.fresh().getCurrentFacts()) contents << f.content;
  EXPECT_EQ(contents,
            (QStringList{QStringLiteral("Lives in Bergen"), QStringLiteral("Has a cat"), QStringLiteral("New one")}));
}

TEST_F(Store, LegacyListJoinsWithOrWithoutTheCurrentList) {
  struct Case {
    const char* name;
    bool withCurrent;
  };
  for (const Case c : {Case{"alone", false}, Case{"beside current facts", true}}) {
    SCOPED_TRACE(c.name);
    // A home of its own for each case, so the second does not start with the facts of the first.
    corvelle::test::MemoryHome home;
    if (c.withCurrent) {
      home.prefs().setString(QStringLiteral("ai_memories_v2"),
                             QStringLiteral("[") + factJson("keep", "Current fact") + "]");
      // Opens the store once so that the current list is already moved when the legacy one
      // appears, as for someone whose old list turns up later.
      home.fresh().getCurrentFacts();
    }
    // The first element reuses the id "keep", which the current list has too in the second case.
    // The other has no id at all.
    home.prefs().setString(
        QStringLiteral("ai_memories_v1"),
        QStringLiteral("[{\"id\":\"keep\",\"content\":\"Old copy\"},"
                       "{\"content\":\"Has a cat\",\"createdAt\":\"2025-05-01T08:00:00.000\",\"useCount\":3}]"));
    const auto facts = home.fresh().getAllFactsIncludingHistory();
    // Two facts either way. With a current list, its own "keep" wins and the old copy is dropped;
    // without one, the old copy is taken.
    ASSERT_EQ(facts.size(), 2);
    const MemoryFact& cat = facts.last();
    EXPECT_EQ(cat.content, QStringLiteral("Has a cat"));
    // A legacy fact without an id is given a new one, recognised here by its underscore.
    EXPECT_TRUE(cat.id.contains(u'_'));
    EXPECT_EQ(cat.useCount, 3);
    EXPECT_EQ(cat.importance, 0.5);
    EXPECT_EQ(facts.first().content, c.withCurrent ? QStringLiteral("Current fact") : QStringLiteral("Old copy"));
    EXPECT_FALSE(home.prefs().containsKey(QStringLiteral("ai_memories_v1")));
    // Another start must not bring the legacy facts in a second time.
    EXPECT_EQ(home.fresh().getAllFactsIncludingHistory().size(), 2);
  }
}

TEST_F(Store, VectorsFromTheEmbedderAndTheBackfill) {
  // Added before an embedder is set, so it is stored without a vector and left for the backfill.
  add(QStringLiteral("Before any model"));
  int calls = 0;
  // Uses the text length as the second number, so each vector can be traced to its text: "Likes
  // hiking" has 12 characters.
  m.store().setEmbedder([&calls](QString text) -> QCoro::Task<std::optional<QVector<double>>> {
    ++calls;
    if (text.contains(QStringLiteral("fail"))) throw std::runtime_error("no model");
    co_return QVector<double>{1.0, double(text.size())};
  });
  const auto withVector = add(QStringLiteral("Likes hiking"));
  EXPECT_EQ(withVector->embedding, (QVector<double>{1.0, 12.0}));
  // A failing embedder does not lose the fact; it is saved without a vector.
  EXPECT_FALSE(add(QStringLiteral("will fail"))->embedding);
  // The backfill tries the two facts that lack a vector and returns how many it filled. "will
  // fail" throws again, which leaves 1 and does not reach the caller.
  EXPECT_EQ(resultOf(m.store().backfillMissingEmbeddings()), 1);
  // Two calls from the adds and two from the backfill; the fact that already has a vector is not
  // embedded again.
  EXPECT_EQ(calls, 4);
  EXPECT_TRUE(m.fresh().getCurrentFacts().first().embedding);
}

}  // namespace
