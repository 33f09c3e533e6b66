/*
 * Chooses the stored facts that fit one chat turn and renders them as a text block. contextFor
 * drives the rest: it filters the current facts, joins and tokenizes the query, tries to get a
 * query vector, scores the facts and keeps the best few. Word overlap can carry the ranking by
 * itself, so a missing vector lowers scores but does not stop recall. The helpers keep no state of
 * their own, and usage is bumped only for facts that end up in the text.
 */
#include "memory/memory_retrieval.h"

#include "knowledge/rag_embedding_manager.h"
#include "memory/memory_manager.h"
#include "platform/preferences.h"

#include <QHash>
#include <QSet>

#include <algorithm>
#include <cmath>
#include <numeric>

namespace corvelle::app {

namespace {

// isOpen is tested first so that instance() is not reached while the preferences are closed. An
// unset key reads as false, so memory is off until it is switched on.
bool memoryEnabled() {
  return platform::Preferences::isOpen() &&
         platform::Preferences::instance().getBool(QString::fromLatin1(MemoryManager::kEnabledKey), false);
}

// The text is taken by value so that the coroutine frame owns it across the suspension. An
// unavailable embedder and a thrown std::exception both end as nullopt, which scoreAll counts as
// similarity 0.
QCoro::Task<std::optional<QVector<double>>> maybeEmbed(QString text) {
  if (!RagEmbeddingManager::isAvailable()) co_return std::nullopt;
  try {
    auto embedding = RagEmbeddingManager::embed(text, EmbeddingTaskType::Query);
    auto vector = co_await std::move(embedding);
    co_return vector;
  } catch (const std::exception&) {
    co_return std::nullopt;
  }
}

}  // namespace

QList<MemoryFact> MemoryRetrieval::applyScope(const QList<MemoryFact>& facts, const std::optional<QString>& scopeId,
                                              const std::optional<QStringList>& tagAllowlist) {
  QList<MemoryFact> out;
  for (const MemoryFact& fact : facts) {
    // A fact without a persona passes in every scope. With an empty scopeId the comparison is
    // unequal for any fact that has a persona, so only the unbound facts remain.
    if (fact.sourcePersonaId && fact.sourcePersonaId != scopeId) continue;
    // An empty allowlist filters nothing, and untagged facts pass any list. A tagged fact needs
    // just one tag in the list, matched exactly, case included.
    if (tagAllowlist && !tagAllowlist->isEmpty() && !fact.tags.isEmpty()) {
      const bool allowed = std::any_of(fact.tags.cbegin(), fact.tags.cend(),
                                       [&](const QString& t) { return tagAllowlist->contains(t); });
      if (!allowed) continue;
    }
    out << fact;
  }
  return out;
}

QString MemoryRetrieval::composeQuery(const QString& query, const std::optional<QString>& recentText) {
  QString text = query.trimmed();
  const QString recent = recentText ? recentText->trimmed() : QString();
  if (!recent.isEmpty()) text += u' ' + recent;
  if (text.size() > kMaxQueryUnits) {
    int cut = kMaxQueryUnits;
    // If unit 1999 is the first half of a pair, the cut moves from 2000 to 1999 and drops that
    // half too. The query stands first, so the recent text is what gets lost first.
    if (text.at(cut - 1).isHighSurrogate()) --cut;
    text.truncate(cut);
  }
  return text;
}

QStringList MemoryRetrieval::tokenize(const QString& text) {
  QStringList out;
  QString piece;
  auto flush = [&]() {
    if (piece.size() >= 2) out << piece;
    piece.clear();
  };
  // Only ASCII letters and digits build a token, and anything else ends it: "Don't" gives "don",
  // while the single "t" is dropped by flush. Text without such characters yields no tokens, and
  // contextFor then returns nothing.
  for (const QChar c : text.toLower()) {
    if ((c >= u'a' && c <= u'z') || (c >= u'0' && c <= u'9'))
      piece += c;
    else
      flush();
  }
  // The last piece has no separator behind it, so it must be flushed here.
  flush();
  return out;
}

double MemoryRetrieval::bm25(const QStringList& searchTokens, const QStringList& factTokens) {
  if (factTokens.isEmpty()) return 0;
  QHash<QString, int> tf;
  for (const QString& t : factTokens) ++tf[t];
  const double dl = double(factTokens.size());
  double score = 0;
  for (const QString& t : searchTokens) {
    const double f = tf.value(t, 0);
    if (f == 0) continue;
    // Term frequency saturates and is normalised against a length of 20 tokens, with no weight for
    // rare words. One hit in a 20-token fact gives 2.5 / 2.5 = 1; in a 4-token fact it gives 2.5 /
    // 1.6, about 1.56. A word repeated in the search counts each time.
    score += f * 2.5 / (f + 1.5 * (0.25 + 0.75 * dl / 20.0));
  }
  return score;
}

double MemoryRetrieval::cosine(const QVector<double>& a, const QVector<double>& b) {
  if (a.size() != b.size() || a.isEmpty()) return 0;
  double dot = 0, na = 0, nb = 0;
  for (qsizetype i = 0; i < a.size(); ++i) {
    dot += a[i] * b[i];
    na += a[i] * a[i];
    nb += b[i] * b[i];
  }
  const double norm = std::sqrt(na) * std::sqrt(nb);
  // Values too large to square (a damaged stored vector) would give NaN and upset the ranking.
  const double similarity = norm == 0 ? 0 : dot / norm;
  return std::isfinite(similarity) ? similarity : 0;
}

QList<double> MemoryRetrieval::scoreAll(const QStringList& searchTokens,
                                        const std::optional<QVector<double>>& queryVector,
                                        const QList<MemoryFact>& facts) {
  if (searchTokens.isEmpty()) return {};
  QList<double> raw;
  raw.reserve(facts.size());
  for (const MemoryFact& fact : facts) raw << bm25(searchTokens, tokenize(fact.content + u' ' + fact.tags.join(u' ')));
  const double max = raw.isEmpty() ? 0 : *std::max_element(raw.cbegin(), raw.cend());
  QList<double> scores;
  scores.reserve(facts.size());
  for (qsizetype i = 0; i < facts.size(); ++i) {
    // Dividing by the best raw score puts words in 0 to 1, so the top word match gets 1 however
    // weak it is. When no fact shares a word, max is 0 and the division is skipped.
    const double words = max != 0 ? raw[i] / max : 0;
    const double similarity = queryVector && facts[i].embedding ? cosine(*queryVector, *facts[i].embedding) : 0.0;
    // With no vector, the best word match at importance 0.5 scores 0.4 * 1 * 0.85 = 0.34, still
    // above kMinScore.
    scores << (0.6 * similarity + 0.4 * words) * (0.7 + 0.3 * facts[i].importance);
  }
  return scores;
}

QString MemoryRetrieval::ageLabel(const MemoryFact& fact, const QDateTime& now) {
  if (fact.isPinned()) return QStringLiteral("pinned");
  // Counts full 24-hour spans, not calendar dates: 23 hours is still "today", even across
  // midnight, and 25 hours is "yesterday".
  const qint64 days = fact.validFrom.msecsTo(now) / (24LL * 3600 * 1000);
  if (days == 0) return QStringLiteral("remembered today");
  if (days == 1) return QStringLiteral("remembered yesterday");
  return QStringLiteral("remembered %1 days ago").arg(days);
}

QString MemoryRetrieval::summaryBlock(const QList<MemoryFact>& facts) {
  QSet<QString> seen;
  QStringList tags;
  for (const MemoryFact& fact : facts)
    for (const QString& tag : fact.tags) {
      const QString t = tag.trimmed();
      if (!t.isEmpty() && !seen.contains(t)) {
        seen.insert(t);
        tags << t;
      }
    }
  std::sort(tags.begin(), tags.end(), [](const QString& a, const QString& b) { return a < b; });
  QString out = heading() + u'\n';
  if (!facts.isEmpty()) {
    out += QStringLiteral("I have %1 saved fact%2 about you").arg(facts.size()).arg(facts.size() == 1 ? "" : "s");
    if (!tags.isEmpty()) out += QStringLiteral(", covering: ") + tags.mid(0, 8).join(QStringLiteral(", "));
    out += QStringLiteral(".\n");
    out += QStringLiteral(
        "The facts themselves are not shown here. To answer anything specific about what you remember, use the "
        "memory_search tool. Never state a remembered fact you have not looked up.\n");
  } else {
    out += QStringLiteral("I have no saved facts about you yet.\n");
  }
  out += QStringLiteral(
      "Saving a new fact requires the memory_remember tool. Never say you have saved, stored or noted something "
      "unless that tool ran.");
  return out;
}

QCoro::Task<std::optional<QString>> MemoryRetrieval::contextFor(std::optional<QString> scopeId,
                                                                std::optional<QStringList> tagAllowlist,
                                                                std::optional<QString> recentText, QString query,
                                                                bool forceEnabled, bool summaryOnly) {
  if (!forceEnabled && !memoryEnabled()) co_return std::nullopt;
  auto& store = MemoryManager::instance();
  const QList<MemoryFact> facts = applyScope(store.getCurrentFacts(), scopeId, tagAllowlist);
  // The summary comes before the empty check because it has its own wording for having no facts.
  // It also needs neither a query nor an embedding.
  if (summaryOnly) co_return summaryBlock(facts);
  if (facts.isEmpty()) co_return std::nullopt;
  const QString search = composeQuery(query, recentText);
  if (search.trimmed().isEmpty()) co_return std::nullopt;
  const QStringList tokens = tokenize(search);
  if (tokens.isEmpty()) co_return std::nullopt;
  auto embedding = maybeEmbed(search);
  const auto queryVector = co_await std::move(embedding);
  // The facts may have changed while the query was embedded.
  const QList<MemoryFact> ranked = applyScope(store.getCurrentFacts(), scopeId, tagAllowlist);
  const QList<double> scores = scoreAll(tokens, queryVector, ranked);
  if (scores.isEmpty()) co_return std::nullopt;
  QList<int> order(ranked.size());
  std::iota(order.begin(), order.end(), 0);
  // Sorting indices keeps ranked and scores aligned. The stable sort leaves equal scores in the
  // store's order, and the descending order lets the loop below stop at the first score under
  // kMinScore.
  std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return scores[a] > scores[b]; });
  QList<int> kept;
  for (int i : order) {
    if (scores[i] < kMinScore) break;
    kept << i;
    if (kept.size() == kTopCount) break;
  }
  if (kept.isEmpty()) co_return std::nullopt;
  QStringList ids;
  for (int i : kept) ids << ranked[i].id;
  store.bumpUsage(ids);
  const QDateTime now = store.currentTime();
  QStringList lines{heading()};
  for (int i : kept)
    lines << QStringLiteral("- ") + ranked[i].content + QStringLiteral("  ·  ") + ageLabel(ranked[i], now);
  co_return lines.join(u'\n');
}

}  // namespace corvelle::app
