/*
 * Splits text into tokens and ranks chunks against a query by TF-IDF, on its own or mixed with the
 * cosine of embedding vectors. Two routes give the same scores: search and hybridSearch tokenize
 * every chunk on each call and share a process-wide IDF cache, while prepare tokenizes once into
 * postings that rank then reads. The first route ends in cut; rank repeats its threshold, stable
 * order and limit on indexes. The weights, bonus, penalty and threshold factors stand in both
 * routes, so a change in one has to be made in the other.
 */
#include "knowledge/rag_search_engine.h"

#include <QSet>

#include <algorithm>
#include <cmath>

namespace corvelle::app {

namespace {

// One table per cache key, shared by the whole process and held without a lock. Whatever reaches
// it, invalidateCache included, has to stay on one thread.
QHash<QString, QHash<QString, double>>& idfCache() {
  static QHash<QString, QHash<QString, double>> cache;
  return cache;
}

// The comparison is case-sensitive, so tokens have to be lowercased before they get here.
bool isStopWord(const QString& token) {
  static const QSet<QString> words{QStringLiteral("a"),    QStringLiteral("an"),  QStringLiteral("the"),
                                   QStringLiteral("is"),   QStringLiteral("are"), QStringLiteral("was"),
                                   QStringLiteral("were"), QStringLiteral("be"),  QStringLiteral("he"),
                                   QStringLiteral("she"),  QStringLiteral("it"),  QStringLiteral("they"),
                                   QStringLiteral("and"),  QStringLiteral("or"),  QStringLiteral("but")};
  return words.contains(token);
}

}  // namespace

namespace {

// Scripts written without spaces between words: a run of them is no one word, so it is cut
// into overlapping pairs of characters, which find a word of any length inside a sentence.
enum class Run { none, cjk, thai };

Run unspacedRun(char32_t code) {
  // Tested before the script, because Unicode files these marks under the Common script: the
  // switch would answer none and cut a katakana word in two.
  if (code == 0x30FC || code == 0xFF70) return Run::cjk;  // the long-vowel mark counts as kana
  switch (QChar::script(code)) {
    case QChar::Script_Han:
    case QChar::Script_Hiragana:
    case QChar::Script_Katakana:
      return Run::cjk;
    case QChar::Script_Thai:
      // Thai digits and vowel signs stay in the run; punctuation of the Thai script ends it.
      return QChar::isLetterOrNumber(code) || QChar::isMark(code) ? Run::thai : Run::none;
    default:
      return Run::none;
  }
}

}  // namespace

// Two buffers collect the text, current for spaced words and run for unspaced scripts, and at most
// one of them holds anything at a time. Tokens come out in text order, which containsPhrase relies
// on. For example "the cat日本語" gives "cat", "日本" and "本語": "the" is a stop word, and the first Han
// character closes "cat".
QStringList RAGSearchEngine::tokenize(const QString& lowerText) {
  QStringList tokens;
  QString current;
  auto finish = [&] {
    // The size counts UTF-16 units, so a letter made of a surrogate pair counts as two.
    if (current.size() >= 3 && !isStopWord(current)) tokens.append(current);
    current.clear();
  };
  // The characters of an unspaced run, each with the marks that follow it.
  QStringList run;
  Run runKind = Run::none;
  auto finishRun = [&] {
    // A lone character has no neighbour to pair with and would otherwise be lost. An empty run
    // adds nothing here or in the loop.
    if (run.size() == 1) tokens.append(run.front());
    for (qsizetype i = 0; i + 1 < run.size(); ++i) tokens.append(run.at(i) + run.at(i + 1));
    run.clear();
    runKind = Run::none;
  };
  // Words of every script: letters, digits and their combining marks (Arabic vowel signs,
  // Devanagari matras) belong to the word; surrogate pairs stay whole.
  for (qsizetype i = 0; i < lowerText.size(); ++i) {
    const QChar c = lowerText.at(i);
    char32_t code = c.unicode();
    qsizetype width = 1;
    if (c.isHighSurrogate() && i + 1 < lowerText.size() && lowerText.at(i + 1).isLowSurrogate()) {
      code = QChar::surrogateToUcs4(c, lowerText.at(i + 1));
      width = 2;
    }
    const QString piece = lowerText.mid(i, width);
    // Together with the loop's own step this moves past both halves of a surrogate pair.
    i += width - 1;
    // Comes before the script test: a Thai vowel sign would else become an element of its own, and
    // pairs would split a character from its marks.
    if (QChar::isMark(code) && !run.isEmpty()) {
      run.last().append(piece);
      continue;
    }
    const Run kind = unspacedRun(code);
    if (kind != Run::none) {
      finish();
      // Closes the run at a change of script, so no pair mixes two. It has to precede the
      // assignment below, since finishRun resets runKind.
      if (kind != runKind) finishRun();
      runKind = kind;
      run.append(piece);
      continue;
    }
    finishRun();
    if (QChar::isLetterOrNumber(code) || QChar::isMark(code) || code == U'_') {
      current.append(piece);
    } else {
      // Any other character, white space or not, ends the token.
      finish();
    }
  }
  // The text may end inside a word or a run. Only one buffer can be filled, so the order of these
  // two calls doesn't matter.
  finish();
  finishRun();
  return tokens;
}

// IDF is ln(chunks / chunks holding the term): with 4 chunks, a term in one of them gets 1.386, a
// term in all four gets 0. A cached table is returned without a look at the chunks, so the key has
// to be invalidated when they change. Without a key the table is built anew on each call.
RAGSearchEngine::IdfTable RAGSearchEngine::idfFor(const QList<DocumentChunk>& chunks,
                                                  const std::optional<QString>& cacheKey) {
  if (cacheKey) {
    const auto it = idfCache().constFind(*cacheKey);
    if (it != idfCache().constEnd()) return *it;
  }
  QHash<QString, int> df;
  for (const DocumentChunk& chunk : chunks) {
    const QStringList terms = tokenize(chunk.content.toLower());
    // A set, so that a term repeated within one chunk counts that chunk once.
    const QSet<QString> distinct(terms.begin(), terms.end());
    for (const QString& term : distinct) ++df[term];
  }
  IdfTable idf;
  const double n = double(chunks.size());
  for (auto it = df.constBegin(); it != df.constEnd(); ++it) idf.insert(it.key(), std::log(n / double(it.value())));
  if (cacheKey) idfCache().insert(*cacheKey, idf);
  return idf;
}

// True when the terms occur in query order, with gaps allowed: "red", "car" matches "red old car".
// Terms are found as substrings, and a single term passes wherever it occurs.
bool RAGSearchEngine::containsPhrase(const QString& lowerContent, const QStringList& queryTerms) {
  if (queryTerms.isEmpty()) return false;
  qsizetype position = -1;
  for (const QString& term : queryTerms) {
    // Starts one past the start of the last match, not past its end, so overlapping pairs work: in
    // "日本語", "日本" is found at 0 and "本語" at 1. A repeated term needs a further occurrence.
    position = lowerContent.indexOf(term, position + 1);
    if (position < 0) return false;
  }
  return true;
}

// Works on substrings, not tokens: "car" is listed for a text holding only "scar", though it adds
// nothing to the score. Repeated query terms are listed again.
QStringList RAGSearchEngine::matchedTerms(const QStringList& queryTerms, const QString& lowerContent) {
  QStringList matched;
  for (const QString& term : queryTerms)
    if (lowerContent.contains(term)) matched.append(term);
  return matched;
}

// Averages tf * idf over the query terms, then applies bonus and penalty. Take two query terms and
// a chunk of 10 tokens at index 4: one term occurs twice with IDF 0.693, the other is absent. The
// sum 0.1386 is halved to 0.0693, earns no bonus, and times 0.8 gives about 0.055.
double RAGSearchEngine::scoreChunk(const DocumentChunk& chunk, const QString& lowerContent,
                                   const QStringList& queryTerms, const IdfTable& idf) {
  const QStringList terms = tokenize(lowerContent);
  // Guards the two divisions below, by the token count and by the number of query terms.
  if (terms.isEmpty() || queryTerms.isEmpty()) return 0;
  QHash<QString, int> counts;
  for (const QString& term : terms) ++counts[term];
  double sum = 0;
  for (const QString& term : queryTerms) {
    const double tf = double(counts.value(term)) / double(terms.size());
    sum += tf * idf.value(term, 0.0);
  }
  double score = sum / double(queryTerms.size());
  if (containsPhrase(lowerContent, queryTerms)) score *= 1.5;
  // Takes 5% off per position, down to half: index 0 loses nothing, index 10 and later all get
  // 0.5.
  score *= 1.0 - std::min(0.5, 0.05 * double(chunk.chunkIndex));
  return score;
}

// A score equal to the threshold stays.
QList<SearchResult> RAGSearchEngine::cut(QList<SearchResult> results, double threshold, int topK) {
  results.erase(std::remove_if(results.begin(), results.end(),
                               [threshold](const SearchResult& r) { return r.score < threshold; }),
                results.end());
  // Stable, so chunks with equal scores keep the order they came in.
  std::stable_sort(results.begin(), results.end(),
                   [](const SearchResult& a, const SearchResult& b) { return a.score > b.score; });
  // A negative topK means no limit; 0 leaves nothing.
  if (topK >= 0 && results.size() > topK) results.resize(topK);
  return results;
}

QList<SearchResult> RAGSearchEngine::search(const QList<DocumentChunk>& chunks, const std::optional<QString>& cacheKey,
                                            const QString& query, int topK, double minScore) {
  if (chunks.isEmpty() || query.trimmed().isEmpty()) return {};
  const QStringList queryTerms = tokenize(query.toLower());
  if (queryTerms.isEmpty()) return {};
  const IdfTable idf = idfFor(chunks, cacheKey);
  QList<SearchResult> results;
  results.reserve(chunks.size());
  double best = 0;
  for (const DocumentChunk& chunk : chunks) {
    const QString lower = chunk.content.toLower();
    SearchResult result{chunk, scoreChunk(chunk, lower, queryTerms, idf), matchedTerms(queryTerms, lower)};
    best = std::max(best, result.score);
    results.append(std::move(result));
  }
  // The floor follows the best score: with a best of 0.2 it is 0.06, unless minScore is higher.
  return cut(std::move(results), std::max(minScore, 0.3 * best), topK);
}

// Unlike search, a query without usable terms still ranks, by cosine alone. The keyword score is
// divided by the best one to bring it to 0..1 before mixing: cosine 0.8 with half the best keyword
// score gives 0.56 + 0.15 = 0.71.
QList<SearchResult> RAGSearchEngine::hybridSearch(const ChunkVectors& vectors, const QList<DocumentChunk>& chunks,
                                                  const std::optional<QString>& cacheKey, const QString& query,
                                                  const QVector<double>& queryVector, int topK, double minScore) {
  if (chunks.isEmpty()) return {};
  const QStringList queryTerms = tokenize(query.toLower());
  const IdfTable idf = queryTerms.isEmpty() ? IdfTable{} : idfFor(chunks, cacheKey);
  QVector<double> keyword(chunks.size(), 0.0);
  QList<QString> lowered;
  lowered.reserve(chunks.size());
  double bestKeyword = 0;
  // A pass of its own, because the best keyword score must be known before any can be scaled.
  for (qsizetype i = 0; i < chunks.size(); ++i) {
    lowered.append(chunks.at(i).content.toLower());
    if (!queryTerms.isEmpty()) keyword[i] = scoreChunk(chunks.at(i), lowered.at(i), queryTerms, idf);
    bestKeyword = std::max(bestKeyword, keyword[i]);
  }
  QList<SearchResult> results;
  results.reserve(chunks.size());
  double best = 0;
  for (qsizetype i = 0; i < chunks.size(); ++i) {
    const DocumentChunk& chunk = chunks.at(i);
    double cosine = 0;
    const auto it = vectors.constFind(chunk.id);
    // A chunk with no vector, or one of another size, keeps cosine 0 and can still reach 0.3 by
    // keywords. A negative cosine counts as 0 too.
    if (it != vectors.constEnd() && it->has_value() && (*it)->size() == queryVector.size())
      cosine = std::clamp(cosineSimilarityVec(queryVector, **it), 0.0, 1.0);
    const double keywordPart = bestKeyword > 0 ? keyword[i] / bestKeyword : 0.0;
    SearchResult result{chunk, 0.7 * cosine + 0.3 * keywordPart, matchedTerms(queryTerms, lowered.at(i))};
    best = std::max(best, result.score);
    results.append(std::move(result));
  }
  return cut(std::move(results), std::max(minScore, 0.1 * best), topK);
}

// Term ids are handed out in order of first appearance and index both postings and idf; totals and
// vectors are indexed by chunk position. These indexes have to stay aligned for rank to work.
std::shared_ptr<const PreparedChunks> RAGSearchEngine::prepare(QList<DocumentChunk> chunks,
                                                               const ChunkVectors& vectors) {
  auto out = std::make_shared<PreparedChunks>();
  out->totals.reserve(std::size_t(chunks.size()));
  QHash<int, int> counts;
  for (qsizetype i = 0; i < chunks.size(); ++i) {
    const QStringList terms = tokenize(chunks.at(i).content.toLower());
    out->totals.push_back(int(terms.size()));
    counts.clear();
    for (const QString& term : terms) {
      auto id = out->termIds.constFind(term);
      if (id == out->termIds.constEnd()) {
        // The new id is the size of postings before the next line grows it, so the two steps
        // belong together.
        id = out->termIds.insert(term, int(out->postings.size()));
        out->postings.emplace_back();
      }
      ++counts[*id];
    }
    for (auto it = counts.constBegin(); it != counts.constEnd(); ++it)
      out->postings[std::size_t(it.key())].emplace_back(int(i), it.value());
  }
  const double n = double(chunks.size());
  out->idf.reserve(out->postings.size());
  // Each chunk enters a term's list once, so the list's length is the document frequency and the
  // result equals that of idfFor.
  for (const auto& list : out->postings) out->idf.push_back(std::log(n / double(list.size())));
  if (!vectors.isEmpty()) {
    out->vectors.reserve(std::size_t(chunks.size()));
    qsizetype width = -1;
    for (const DocumentChunk& chunk : chunks) {
      auto it = vectors.constFind(chunk.id);
      std::optional<QVector<double>> vector;
      if (it != vectors.constEnd() && it->has_value()) {
        if (width < 0) width = (*it)->size();
        if ((*it)->size() == width) vector = **it;
      }
      // Pushed even when empty, to keep positions in step with the chunks.
      out->vectors.push_back(std::move(vector));
    }
  }
  // Moved last, since the loops above still read the chunks.
  out->chunks = std::move(chunks);
  return out;
}

// With a query vector it follows hybridSearch, without one search, including which queries give an
// empty result.
QList<SearchResult> RAGSearchEngine::rank(const PreparedChunks& p, const QString& query,
                                          const std::optional<QVector<double>>& queryVector, int topK,
                                          double minScore) {
  const qsizetype n = p.chunks.size();
  if (n == 0) return {};
  if (!queryVector && query.trimmed().isEmpty()) return {};
  const QStringList queryTerms = tokenize(query.toLower());
  if (!queryVector && queryTerms.isEmpty()) return {};
  // The keyword scores, as scoreChunk gives them, from the postings of the query's terms.
  std::vector<double> keyword(std::size_t(n), 0.0);
  if (!queryTerms.isEmpty()) {
    // A term repeated in the query is added each time, and an unknown one adds nothing, yet both
    // count in the divisor below, as in scoreChunk.
    for (const QString& term : queryTerms) {
      const auto id = p.termIds.constFind(term);
      if (id == p.termIds.constEnd()) {
        continue;
      }
      const double idf = p.idf[std::size_t(*id)];
      for (const auto& [chunk, count] : p.postings[std::size_t(*id)])
        keyword[std::size_t(chunk)] += double(count) / double(p.totals[std::size_t(chunk)]) * idf;
    }
    for (qsizetype i = 0; i < n; ++i) {
      double& score = keyword[std::size_t(i)];
      if (p.totals[std::size_t(i)] == 0) {
        score = 0;
        continue;
      }
      score /= double(queryTerms.size());
      // Zero stays zero under the bonus, so the text is lowercased only for chunks that scored.
      if (score != 0 && containsPhrase(p.chunks.at(i).content.toLower(), queryTerms)) score *= 1.5;
      score *= 1.0 - std::min(0.5, 0.05 * double(p.chunks.at(i).chunkIndex));
    }
  }
  // Scores first, records only for the passages kept: a chunk's record (its metadata) is not
  // copied for every chunk of the base on every query.
  std::vector<double> score(std::size_t(n), 0.0);
  double best = 0;
  if (!queryVector) {
    score = keyword;
  } else {
    double bestKeyword = 0;
    for (const double k : keyword) bestKeyword = std::max(bestKeyword, k);
    for (qsizetype i = 0; i < n; ++i) {
      double cosine = 0;
      // The list is empty when the chunks were prepared without vectors; cosine then stays 0.
      if (std::size_t(i) < p.vectors.size()) {
        const auto& vector = p.vectors[std::size_t(i)];
        if (vector && vector->size() == queryVector->size())
          cosine = std::clamp(cosineSimilarityVec(*queryVector, *vector), 0.0, 1.0);
      }
      const double keywordPart = bestKeyword > 0 ? keyword[std::size_t(i)] / bestKeyword : 0.0;
      score[std::size_t(i)] = 0.7 * cosine + 0.3 * keywordPart;
    }
  }
  for (const double v : score) best = std::max(best, v);
  const double threshold = std::max(minScore, (queryVector ? 0.1 : 0.3) * best);
  std::vector<int> kept;
  // Indexes are gathered in ascending order, so the stable sort leaves ties in chunk order, as cut
  // does.
  for (qsizetype i = 0; i < n; ++i)
    if (score[std::size_t(i)] >= threshold) kept.push_back(int(i));
  std::stable_sort(kept.begin(), kept.end(),
                   [&](int a, int b) { return score[std::size_t(a)] > score[std::size_t(b)]; });
  if (topK >= 0 && kept.size() > std::size_t(topK)) kept.resize(std::size_t(topK));
  QList<SearchResult> results;
  results.reserve(qsizetype(kept.size()));
  for (const int i : kept) {
    const DocumentChunk& chunk = p.chunks.at(i);
    results.append(SearchResult{chunk, score[std::size_t(i)], matchedTerms(queryTerms, chunk.content.toLower())});
  }
  return results;
}

// Gives 0 for empty vectors, unequal sizes and vectors of zero length; otherwise a value that may
// be negative, which the callers clamp.
double RAGSearchEngine::cosineSimilarityVec(const QVector<double>& a, const QVector<double>& b) {
  if (a.isEmpty() || b.isEmpty() || a.size() != b.size()) return 0;
  double dot = 0, na = 0, nb = 0;
  for (qsizetype i = 0; i < a.size(); ++i) {
    dot += a[i] * b[i];
    na += a[i] * a[i];
    nb += b[i] * b[i];
  }
  if (na == 0 || nb == 0) return 0;
  // Two roots instead of one over the product: with na and nb both 1e200 the product would
  // overflow a double, while the roots multiply to 1e200.
  const double cosine = dot / (std::sqrt(na) * std::sqrt(nb));
  // Sums that overflow can end in NaN, which would upset the comparisons used for sorting.
  return std::isfinite(cosine) ? cosine : 0;
}

// Needed whenever the chunks behind a key change, as idfFor doesn't notice by itself.
void RAGSearchEngine::invalidateCache(const QString& cacheKey) { idfCache().remove(cacheKey); }

}  // namespace corvelle::app
