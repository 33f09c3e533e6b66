/*
 * Turns one finished exchange into memory proposals. extract reduces the sent text to the person's
 * words, skips exchanges that preFilter rejects or that fall in the back-off, asks the fact
 * source, then drops discarded texts, secrets and repeats before classify compares the rest with
 * the current facts. It stores no fact itself; the caller gets candidates and confirmations.
 * Discards, the failure count and the back-off sit in one process-wide state, so failures in
 * different chats add up. systemText and parseFacts must agree on the JSON fields.
 */
#include "memory/memory_extractor.h"

#include "memory/memory_manager.h"
#include "memory/memory_secrets.h"

#include <QRegularExpression>

#include <algorithm>

namespace corvelle::app {

using json = nlohmann::ordered_json;

namespace {

struct ExtractorState {
  QHash<QString, QSet<QString>> negativeCache;
  int consecutiveFailures = 0;
  std::optional<QDateTime> backoffUntil;
  std::function<QDateTime()> clock;
};

ExtractorState& extractorState() {
  static ExtractorState s;
  return s;
}

QDateTime extractorNow() { return extractorState().clock ? extractorState().clock() : QDateTime::currentDateTime(); }

// Words under three characters are left out, which also discards the empty parts that split yields
// for double spaces.
QSet<QString> wordSet(const QString& normalised) {
  QSet<QString> out;
  for (const QString& word : normalised.split(u' '))
    if (word.size() >= 3) out.insert(word);
  return out;
}

bool tagOverlap(const QStringList& a, const QStringList& b) {
  for (const QString& x : a)
    for (const QString& y : b)
      if (x.toLower() == y.toLower()) return true;
  return false;
}

}  // namespace

QString MemoryExtractor::norm(const QString& text) {
  QString out;
  for (const QChar c : text.toLower())
    // Letters of every script count: an ASCII-only rule would make all non-Latin texts equal.
    if (c.isLetterOrNumber() || c == u' ') out += c;
  return out.trimmed();
}

namespace {

// Cuts every block that opens with `open` through the last `close` after it (a page or file
// may itself hold the closing line; what follows the last one is the person's again). An
// unclosed block runs to the end.
QString withoutBlocks(QString text, QStringView open, QStringView close) {
  // Each pass shortens the text, and the search resumes at the cut. A closing line that is missing
  // (-1) or stands only before the opening one gives end < start, so the rest is cut.
  for (qsizetype start = text.indexOf(open); start >= 0; start = text.indexOf(open, start)) {
    const qsizetype end = text.lastIndexOf(close);
    if (end < start) {
      text.truncate(start);
      break;
    }
    text.remove(start, end + close.size() - start);
  }
  return text;
}

}  // namespace

QString MemoryExtractor::ownWords(const QString& userText) {
  QString text = withoutBlocks(userText, u"[Context from ", u"[End context]");
  text = withoutBlocks(text, u"=== ATTACHED CONTEXT", u"=== END ATTACHED CONTEXT ===");
  text = withoutBlocks(text, u"--- Attached Context ---", u"--- End Context ---");
  // The lines naming attached files are the app's, not the person's.
  QStringList lines = text.split(u'\n');
  lines.removeIf([](const QString& line) { return line.startsWith(QStringLiteral("📎 ")); });
  return lines.join(u'\n').trimmed();
}

// Returns the reason of the first rule that matches. Length is counted after trimming; the code
// rule needs a fence at both the start and the end, so a sentence before or after the code lets
// the text through; the question openings count only at the very start.
std::optional<QString> MemoryExtractor::preFilter(const QString& userText) {
  static const QRegularExpression pureCode(QStringLiteral("^```[\\s\\S]*```$"));
  static const QRegularExpression transient(
      QStringLiteral("^(what is|what are|how do i|how can i|explain|write a|generate|translate|summari[sz]e)\\b"),
      QRegularExpression::CaseInsensitiveOption);
  const QString text = userText.trimmed();
  if (text.size() < 20) return QStringLiteral("too short");
  if (pureCode.match(text).hasMatch()) return QStringLiteral("pure code block");
  if (transient.match(text).hasMatch()) return QStringLiteral("transient query");
  return std::nullopt;
}

// Divides the shared words by all distinct words and asks for at least 0.3. "Lives in Berlin" and
// "Lives in Hamburg" share "lives" out of three words, 0.33, so they are related. Texts with equal
// normal forms are not, as that is a confirmation rather than an update.
bool MemoryExtractor::looksSemanticallyRelated(const QString& a, const QString& b) {
  const QString na = norm(a), nb = norm(b);
  const QSet<QString> wa = wordSet(na), wb = wordSet(nb);
  if (wa.isEmpty() || wb.isEmpty()) return false;
  const double shared = double(QSet<QString>(wa).intersect(wb).size());
  const double all = double(QSet<QString>(wa).unite(wb).size());
  if (shared / all >= 0.3) return na != nb;
  return false;
}

MemoryExtractor::ConflictOutcome MemoryExtractor::classify(const ExtractedCandidate& candidate,
                                                           const QList<MemoryFact>& facts) {
  const QString text = norm(candidate.text);
  if (text.isEmpty()) return {};
  // The same fact anywhere is a confirmation, even after a related one: an update to that
  // one would store this text twice.
  for (const MemoryFact& fact : facts)
    if (norm(fact.content) == text) return {ConflictKind::confirmation, fact};
  // An update needs both a shared tag, whatever its case, and enough shared words, so a fact
  // without tags is never replaced. The first fact in list order that qualifies is taken.
  for (const MemoryFact& fact : facts) {
    if (!candidate.tags.isEmpty() && !fact.tags.isEmpty() && tagOverlap(fact.tags, candidate.tags) &&
        looksSemanticallyRelated(candidate.text, fact.content))
      return {ConflictKind::supersede, fact};
  }
  return {};
}

// The parameters are taken by value because the coroutine may outlive the caller's arguments while
// it waits. The two texts share a type and assistantText comes first, so swapped arguments would
// still compile.
QCoro::Task<ExtractionResult> MemoryExtractor::extract(QString chatId, FactSource source, QString assistantText,
                                                       QString userText) {
  ExtractionResult result;
  // Only what the person typed speaks for them: a fetched page or an attached file does not.
  userText = ownWords(userText);
  if (preFilter(userText)) {
    result.skipped = true;
    co_return result;
  }
  auto& s = extractorState();
  if (s.backoffUntil && extractorNow() < *s.backoffUntil) {
    result.skipped = true;
    co_return result;
  }
  ExtractorPrompt prompt{userText, assistantText, {}, {}};
  const QList<MemoryFact> before = MemoryManager::instance().getCurrentFacts();
  for (int i = 0; i < before.size() && i < kMaxExistingFacts; ++i) prompt.existingFacts << before[i].content;
  prompt.negatives = s.negativeCache.value(chatId).values();
  QList<ExtractedCandidate> proposed;
  try {
    // Thrown inside the try so that a missing source counts as a failure like a failed call and
    // reaches the caller as result.error.
    if (!source) throw MemoryError(QStringLiteral("no fact source"));
    auto asking = source(prompt);
    proposed = co_await std::move(asking);
  } catch (const std::exception& e) {
    // The third failure in a row sets a pause of 300 seconds and restarts the count, so after the
    // pause it takes three more to set the next one. A third failure at 12:00:00 blocks calls
    // until 12:05:00, when asking is allowed again.
    if (++s.consecutiveFailures >= kFailuresBeforeBackoff) {
      s.backoffUntil = extractorNow().addSecs(kBackoffSeconds);
      s.consecutiveFailures = 0;
    }
    result.error = QString::fromUtf8(e.what());
    co_return result;
  }
  s.consecutiveFailures = 0;
  // Read again after the wait: a text may have been discarded or the facts changed while the
  // source was answering, and proposals must be judged against the present state.
  const QSet<QString> negatives = s.negativeCache.value(chatId);
  const QList<MemoryFact> current = MemoryManager::instance().getCurrentFacts();
  // One reply that states a fact twice proposes or confirms it once.
  QSet<QString> seenTexts, seenFacts;
  for (const ExtractedCandidate& candidate : proposed) {
    // The prompt only asks the model to leave discarded texts out; this check enforces it.
    if (const QString n = norm(candidate.text); !n.isEmpty() && negatives.contains(n)) continue;
    // A secret is never offered, so no chip can keep it.
    if (memoryTextHoldsSecret(candidate.text)) continue;
    if (seenTexts.contains(MemoryManager::comparable(candidate.text))) continue;
    seenTexts.insert(MemoryManager::comparable(candidate.text));
    const auto outcome = classify(candidate, current);
    switch (outcome.kind) {
      case ConflictKind::confirmation:
        // Proposals that pass the text check above can still match the same fact, so its id
        // decides whether it is listed again. classify sets fact for this kind and for supersede,
        // which the dereferences rely on.
        if (!seenFacts.contains(outcome.fact->id)) result.confirmations << *outcome.fact;
        seenFacts.insert(outcome.fact->id);
        break;
      case ConflictKind::supersede: {
        ExtractedCandidate replacing = candidate;
        replacing.replacesId = outcome.fact->id;
        result.candidates << replacing;
        break;
      }
      case ConflictKind::novel:
        result.candidates << candidate;
        break;
    }
  }
  co_return result;
}

// Stores the same normal form that extract looks up, so a discarded "Likes tea!" also blocks
// "likes tea".
void MemoryExtractor::markDiscarded(const QString& chatId, const QString& text) {
  extractorState().negativeCache[chatId].insert(norm(text));
}

void MemoryExtractor::clearChatCache(const QString& chatId) { extractorState().negativeCache.remove(chatId); }

QSet<QString> MemoryExtractor::negativesFor(const QString& chatId) {
  return extractorState().negativeCache.value(chatId);
}

void MemoryExtractor::setClockForTesting(std::function<QDateTime()> clock) {
  extractorState().clock = std::move(clock);
}

void MemoryExtractor::resetForTesting() { extractorState() = ExtractorState(); }

// The outer object and the field names given here are what parseFacts reads; changing one means
// changing the other.
QString MemoryExtractor::systemText() {
  return QStringLiteral(
      "You extract durable facts about the USER (not the assistant) from the last exchange.\n"
      "Output ONLY JSON, no preamble: {\"facts\":[{\"text\":\"...\",\"tags\":[\"...\"],\"importance\":0.0-1.0}]}\n"
      "\n"
      "Rules:\n"
      "- Only facts the user explicitly stated or strongly implied about themselves.\n"
      "- Skip task-specific context (what they asked you to do).\n"
      "- Skip facts already implied by the existing memories below.\n"
      "- importance: 0.3 trivia, 0.5 preferences, 0.8 profile (name, location, role).\n"
      "- If nothing durable, return {\"facts\":[]}.\n");
}

QString MemoryExtractor::buildUserMessage(const ExtractorPrompt& prompt) {
  QString out = QStringLiteral("Existing memories:\n");
  if (prompt.existingFacts.isEmpty()) out += QStringLiteral("- (none)\n");
  for (const QString& fact : prompt.existingFacts) out += QStringLiteral("- ") + fact + u'\n';
  if (!prompt.negatives.isEmpty()) {
    out += QStringLiteral("\nNegative cache (DO NOT re-propose):\n");
    for (const QString& negative : prompt.negatives) out += QStringLiteral("- ") + negative + u'\n';
  }
  out += QStringLiteral("\nLast exchange:\n");
  out += QStringLiteral("User: ") + prompt.userText + u'\n';
  out += QStringLiteral("Assistant: ") + prompt.assistantText + u'\n';
  return out;
}

QString MemoryExtractor::localPrompt(const ExtractorPrompt& prompt) {
  return systemText() + QStringLiteral("\n\n") + buildUserMessage(prompt) + QStringLiteral("\n\nOutput JSON now:");
}

// Takes the span from the first brace to the last, so a code fence or brace-free prose around the
// JSON does no harm. A field of the wrong type discards the whole reply, while a null, missing or
// blank text skips just that entry.
QList<ExtractedCandidate> MemoryExtractor::parseFacts(const QString& reply) {
  const qsizetype first = reply.indexOf(u'{');
  const qsizetype last = reply.lastIndexOf(u'}');
  if (first < 0 || last < 0 || first >= last) return {};
  QList<ExtractedCandidate> out;
  try {
    const json object = json::parse(reply.mid(first, last - first + 1).toStdString());
    if (!object.is_object()) return {};
    const auto facts = object.find("facts");
    if (facts == object.end() || facts->is_null()) return {};
    if (!facts->is_array()) return {};
    for (const auto& element : *facts) {
      if (!element.is_object()) return {};
      const auto text = element.find("text");
      if (text != element.end() && !text->is_null() && !text->is_string()) return {};
      const auto importance = element.find("importance");
      if (importance != element.end() && !importance->is_null() && !importance->is_number()) return {};
      const auto tags = element.find("tags");
      if (tags != element.end() && !tags->is_null() && !tags->is_array()) return {};
      if (text == element.end() || text->is_null()) continue;
      const QString trimmed = QString::fromStdString(text->get<std::string>()).trimmed();
      if (trimmed.isEmpty()) continue;
      ExtractedCandidate candidate;
      candidate.text = trimmed;
      if (importance != element.end() && !importance->is_null()) {
        // Out-of-range values are pulled in, so 1.7 becomes 1.0; without a number the default 0.5
        // stays.
        const double v = importance->get<double>();
        candidate.importance = std::isnan(v) ? 0.0 : std::clamp(v, 0.0, 1.0);
      }
      if (tags != element.end() && !tags->is_null())
        for (const auto& tag : *tags) {
          // A tag that is not a string is kept as its JSON text, so 7 becomes "7".
          const QString t =
              (tag.is_string() ? QString::fromStdString(tag.get<std::string>()) : QString::fromStdString(tag.dump()))
                  .trimmed();
          if (!t.isEmpty()) candidate.tags << t;
        }
      out << candidate;
    }
  } catch (const std::exception&) {
    return {};
  }
  return out;
}

}  // namespace corvelle::app
