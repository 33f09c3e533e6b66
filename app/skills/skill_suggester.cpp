/*
 * Matches a text or a web address against a few patterns, scores what fits and returns the best
 * skill that is not snoozed. evaluate() does this work, and interceptOnSend() lets its result
 * through only for the reminder skill. Neither of them publishes: that takes a call to publish(),
 * while dismiss() records a snooze and publishes none. The snooze map is the state that links one
 * call to the next.
 */
#include "skills/skill_suggester.h"

#include "agents/model/ecma_regex.h"
#include "platform/preferences.h"

#include <QRegularExpression>

namespace corvelle::app {

namespace {

struct Proposable {
  const char16_t* id;
  const char16_t* label;
  const char16_t* icon;
};

// The skills the suggester may offer, with the label and icon of their chip.
constexpr Proposable kProposable[] = {
    {u"quick-capture", u"Quick Capture", u"bookmark_add"},
    {u"inbox-reply-draft", u"Inbox Reply Draft", u"reply"},
    {u"smart-reminder", u"Smart Reminder", u"alarm_add"},
    {u"llm-wiki", u"Build a Wiki", u"hub"},
};

// The patterns as ECMAScript reads them, compiled once. Where a run of white space is followed
// only by letters, it is taken whole (possessive): the match is the same, and a long run of
// blanks cannot make the search retry every split of it.
struct Patterns {
  // Runs up to the next white space, so a full stop or bracket directly after the address is
  // captured with it.
  QRegularExpression url = ecmaRegex(QStringLiteral("https?://\\S+"), QRegularExpression::CaseInsensitiveOption);
  QRegularExpression emailHeader =
      ecmaRegex(QStringLiteral("^(From|Subject):"),
                QRegularExpression::CaseInsensitiveOption | QRegularExpression::MultilineOption);
  // The closing \b applies to every alternative: "in 5 mins" fits, "in 5 minor" does not.
  QRegularExpression reminder =
      ecmaRegex(QStringLiteral("\\b(remind me|tomorrow at|in \\d++\\s++(min(?:ute)?s?|hour(?:s)?|day(?:s)?))\\b"),
                QRegularExpression::CaseInsensitiveOption);
  // The other groups do not capture, so group 1 is the topic. It ends at the first full stop,
  // exclamation mark, question mark or line break: "Create a wiki about bees. Thanks" gives
  // "bees".
  QRegularExpression wiki = ecmaRegex(
      QStringLiteral("\\b(?:build|create|generate|make|compile|write)\\s++(?:me\\s++)?(?:a|an|the)?\\s*+(?:new\\s++)?"
                     "(?:wiki(?:\\s++(?:page|entry|article))?|(?:page|entry|article)\\s++wiki)\\s++(?:about|for|on|of)"
                     "\\s+([^.!?\\n]+)"),
      QRegularExpression::CaseInsensitiveOption);
  QRegularExpression imperativeReminder =
      ecmaRegex(QStringLiteral("^\\s*+(?:please\\s++)?remind\\s++me\\b"), QRegularExpression::CaseInsensitiveOption);
};

const Patterns& patterns() {
  static const Patterns compiled;
  return compiled;
}

nlohmann::ordered_json jsonText(const QString& text) { return text.toStdString(); }

// A wiki topic without trailing full stops, exclamation and question marks or white space
// ("[.!?\s]+$"), stripped from the end so a long inner run of blanks costs one pass.
QString cleanTopic(QString topic) {
  // For "bees ?! " the end moves from 8 back to 4, leaving "bees". A topic made only of such
  // characters becomes empty.
  qsizetype end = topic.size();
  while (end > 0) {
    const QChar c = topic.at(end - 1);
    if (c != u'.' && c != u'!' && c != u'?' && !isEcmaWhiteSpace(c)) break;
    --end;
  }
  topic.truncate(end);
  return topic;
}

}  // namespace

// The prefix test is case-sensitive, unlike the url pattern, so an address in capitals stays a
// text. When the test succeeds the whole trimmed text becomes the url, including words after the
// address; otherwise the text is kept untrimmed.
SuggesterSignal SuggesterSignal::shareIntent(const QString& shared) {
  const QString trimmed = ecmaTrimmed(shared);
  if (trimmed.startsWith(QLatin1String("https://")) || trimmed.startsWith(QLatin1String("http://")))
    return {Kind::shareIntent, std::nullopt, trimmed};
  return {Kind::shareIntent, shared, std::nullopt};
}

QList<std::pair<QString, QRegularExpression>> SkillSuggester::namedPatterns() {
  const Patterns& p = patterns();
  return {{QStringLiteral("url"), p.url},
          {QStringLiteral("emailHeader"), p.emailHeader},
          {QStringLiteral("reminder"), p.reminder},
          {QStringLiteral("wiki"), p.wiki},
          {QStringLiteral("imperativeReminder"), p.imperativeReminder}};
}

// Allocated and not deleted, so no destructor runs during static teardown at exit.
SkillSuggester& SkillSuggester::instance() {
  static SkillSuggester* suggester = new SkillSuggester();
  return *suggester;
}

bool SkillSuggester::enabled() {
  return platform::Preferences::instance().getBool(QStringLiteral("skill_suggester_enabled")) != false;
}

std::optional<Suggestion> SkillSuggester::evaluate(const SuggesterSignal& signal) const {
  const std::optional<QString>& text = signal.text;
  const std::optional<QString>& url = signal.url;
  // A text under 8 UTF-16 units is too short to judge, unless a url came with it.
  if (text && text->size() < 8 && !url) return std::nullopt;
  if ((text && text->size() > kMaxEvaluatedChars) || (url && url->size() > kMaxEvaluatedChars)) return std::nullopt;

  const Patterns& p = patterns();
  QList<Suggestion> candidates;
  auto add = [&candidates](const char16_t* id, SkillParamValues params, int score) {
    Suggestion s;
    s.skillId = QString::fromUtf16(id);
    s.params = std::move(params);
    s.score = score;
    candidates.append(std::move(s));
  };
  if (text) {
    const QRegularExpressionMatch found = p.url.match(*text);
    if (found.hasMatch()) add(u"quick-capture", {{QStringLiteral("source"), jsonText(found.captured(0))}}, 100);
  }
  if (url) add(u"quick-capture", {{QStringLiteral("source"), jsonText(*url)}}, 100);
  if (text) {
    // At most one reply draft is added. A header line within 200 or more characters scores 90;
    // without one, 300 characters, an @ and three line breaks, so at least four lines, score 70.
    if (text->size() >= 200 && p.emailHeader.match(*text).hasMatch())
      add(u"inbox-reply-draft", {{QStringLiteral("emailBody"), jsonText(*text)}}, 90);
    else if (text->size() >= 300 && text->contains(u'@') && text->count(u'\n') >= 3)
      add(u"inbox-reply-draft", {{QStringLiteral("emailBody"), jsonText(*text)}}, 70);
    if (p.reminder.match(*text).hasMatch()) add(u"smart-reminder", {{QStringLiteral("phrase"), jsonText(*text)}}, 80);
    const QRegularExpressionMatch wiki = p.wiki.match(*text);
    if (wiki.hasMatch()) {
      const QString topic = cleanTopic(ecmaTrimmed(wiki.captured(1)));
      // "Make a wiki about" followed by two blanks still matches, with one blank as the topic.
      // Cleaning leaves nothing of it, so no wiki is offered.
      if (!topic.isEmpty())
        add(u"llm-wiki", {{QStringLiteral("topic"), jsonText(topic)}, {QStringLiteral("wiki"), jsonText(topic)}}, 95);
    }
  }
  // The fallback for a share: a text that fits no pattern can still be captured, at the lowest
  // score.
  if (signal.kind == SuggesterSignal::Kind::shareIntent && text && candidates.isEmpty())
    add(u"quick-capture", {{QStringLiteral("source"), jsonText(*text)}}, 60);

  const QDateTime current = now();
  std::optional<Suggestion> best;
  for (Suggestion& candidate : candidates) {
    for (const Proposable& entry : kProposable)
      if (candidate.skillId == QString::fromUtf16(entry.id)) {
        candidate.label = QString::fromUtf16(entry.label);
        candidate.icon = QString::fromUtf16(entry.icon);
      }
    const auto snoozed = _snoozedUntil.constFind(candidate.skillId);
    // Snoozed skills are skipped before scores are compared, so the next best can win: with
    // quick-capture snoozed, a text holding a link and a reminder offers smart-reminder. The
    // snooze still holds at the exact moment it ends.
    if (snoozed != _snoozedUntil.cend() && !(current > *snoozed)) continue;
    // The strict comparison leaves a tie to the candidate added first.
    if (!best || candidate.score > best->score) best = std::move(candidate);
  }
  return best;
}

void SkillSuggester::publish(const std::optional<Suggestion>& suggestion) { Q_EMIT published(suggestion); }

void SkillSuggester::dismiss(const QString& skillId) {
  _snoozedUntil.insert(skillId, now().addSecs(kSnoozeSeconds));
  publish(std::nullopt);
}

std::optional<Suggestion> SkillSuggester::interceptOnSend(const QString& text) const {
  // The length is tested first, so the pattern does not run over a very long text.
  if (text.size() > kMaxEvaluatedChars || !patterns().imperativeReminder.match(text).hasMatch()) return std::nullopt;
  std::optional<Suggestion> found = evaluate(SuggesterSignal::textChange(text));
  // The reminder must also win the scoring: with a web address in the text, quick-capture scores
  // 100 against 80 and nothing is returned.
  if (found && found->skillId == QLatin1String("smart-reminder")) return found;
  return std::nullopt;
}

void SkillSuggester::resetForTesting() {
  _snoozedUntil.clear();
  clock = {};
}

}  // namespace corvelle::app
