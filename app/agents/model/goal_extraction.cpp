/*
 * Asks a model to turn a user's request into a structured goal, then reads the reply defensively.
 * buildPrompt makes the question; parse strips fences, cuts out the first JSON object and coerces
 * it, and a reply that cannot be used ends in a fallback goal built from the request alone.
 * Afterwards the goal_scope functions adjust the criteria: one drops file checks outside what may
 * be created, the other makes sure at least one criterion exists.
 */
#include "agents/model/goal_extraction.h"

#include "agents/model/ecma_regex.h"

#include <QRegularExpression>
#include <QSet>

#include <exception>

namespace corvelle::app {

namespace {

using Json = nlohmann::ordered_json;

// The first `limit` code units, one fewer when the cut would split a surrogate pair.
QString cutAt(const QString& text, qsizetype limit) {
  qsizetype end = limit;
  if (end > 0 && end < text.size() && text.at(end - 1).isHighSurrogate()) --end;
  return text.left(end);
}

// The criterion types offered here have to be ones SuccessCriterion::fromJson can build, because
// coerce silently drops the rest. The field names must likewise match the keys coerce reads.
const QString& promptTemplate() {
  static const QString text = QString::fromUtf8(
      "Extract a structured goal from the user request. Output ONE JSON object and NOTHING else. No prose, no markdown "
      "fences, no comments.\n"
      "\n"
      "Schema:\n"
      "{\"statement\": \"<one sentence>\", \"criteria\": [<criterion>...], \"deliverables\": [\"<artifact>\"...], "
      "\"constraints\": [\"<rule>\"...]}\n"
      "\n"
      "Each criterion is ONE of (use the \"type\" string verbatim):\n"
      "- {\"type\":\"FileExists\",\"pathGlob\":\"<path or glob>\"}\n"
      "- "
      "{\"type\":\"FileCountInFolder\",\"folder\":\"<path>\",\"min\":<int|null>,\"max\":<int|null>,\"pattern\":\"<glob|"
      "null>\"}\n"
      "- {\"type\":\"FileContainsText\",\"path\":\"<path>\",\"substr\":\"<text>\"}\n"
      "- {\"type\":\"AllFilesMoved\",\"fromFolder\":\"<path>\",\"toFolder\":\"<path>\",\"pattern\":\"<glob|null>\"}\n"
      "- {\"type\":\"CustomLlmCheck\",\"prompt\":\"<yes/no question a judge LLM can answer>\"}\n"
      "\n"
      "Rules:\n"
      "- Use FileExists / FileContainsText / FileCountInFolder / AllFilesMoved ONLY when the user names files, "
      "folders, or counts.\n"
      "- Use CustomLlmCheck whenever the task needs a substantive written response: research, analysis, essays, plans, "
      "summaries, or explanations longer than one sentence.\n"
      "- CustomLlmCheck prompts must interrogate the response content itself, starting with \"Does the response ...\" "
      "— never \"Can you ...\" or \"Did the agent ...\". Name the concrete content required (e.g. \"Does the response "
      "contain an itinerary with specific activities for each day?\").\n"
      "- Return \"criteria\": [] ONLY for one-line factual answers or trivial clarifications (e.g. \"What does API "
      "stand for?\").\n"
      "- Keep \"statement\" under 20 words. Keep each constraint short.\n"
      "- Output JSON only. Start with { and end with }.\n"
      "\n"
      "Example 1\n"
      "Request: Save a haiku about the ocean to ~/Documents/haiku.txt\n"
      "{\"statement\":\"Write an ocean haiku and save it to "
      "~/Documents/haiku.txt\",\"criteria\":[{\"type\":\"FileExists\",\"pathGlob\":\"~/Documents/"
      "haiku.txt\"},{\"type\":\"FileContainsText\",\"path\":\"~/Documents/"
      "haiku.txt\",\"substr\":\"ocean\"}],\"deliverables\":[\"~/Documents/haiku.txt\"],\"constraints\":[\"3 lines, "
      "5-7-5 syllables\"]}\n"
      "\n"
      "Example 2\n"
      "Request: Research on Apple future plan\n"
      "{\"statement\":\"Research and summarize Apple's expected future products and "
      "strategy\",\"criteria\":[{\"type\":\"CustomLlmCheck\",\"prompt\":\"Does the response summarize at least 3 "
      "specific Apple future plans or product directions based on public information?\"}],\"deliverables\":[\"research "
      "summary in chat\"],\"constraints\":[\"use public information only\",\"label speculation clearly\"]}\n"
      "\n"
      "Example 3\n"
      "Request: What does API stand for?\n"
      "{\"statement\":\"Explain what API stands for\",\"criteria\":[],\"deliverables\":[\"answer in "
      "chat\"],\"constraints\":[]}\n"
      "\n"
      "Request: {{REQUEST}}\n"
      "JSON:\n");
  return text;
}

// Collects lower-cased runs of at least four ASCII letters, so "Save 3 haikus to me" gives save
// and haikus. Text in a non-Latin script gives an empty set.
QSet<QString> wordsOf(const QString& text) {
  static const QRegularExpression word(QStringLiteral("[a-z]{4,}"));
  QSet<QString> words;
  for (auto it = word.globalMatch(text.toLower()); it.hasNext();) words.insert(it.next().captured());
  return words;
}

// An absent or null key means an empty list and items that are not text are skipped, but a value
// of another type throws, which makes parse discard the whole reply.
QStringList textsOf(const Json& object, const char* key) {
  QStringList out;
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return out;
  if (!it->is_array()) throw std::invalid_argument(std::string(key) + " must be a list");
  for (const auto& item : *it)
    if (item.is_string()) out << QString::fromStdString(item.get<std::string>());
  return out;
}

// A path that starts with a tilde does not count as absolute.
bool isAbsolute(const QString& path) { return path.startsWith(QLatin1Char('/')); }

}  // namespace

QString GoalExtraction::buildPrompt(const QString& request) {
  QString trimmed = request.trimmed();
  // A longer request ends up as at most 600 code units plus the ellipsis; one of exactly 600 is
  // kept whole.
  if (trimmed.size() > 600) trimmed = cutAt(trimmed, 600) + QStringLiteral("…");
  QString prompt = promptTemplate();
  prompt.replace(QStringLiteral("{{REQUEST}}"), trimmed);
  return prompt;
}

// Double quotes in the request are escaped to set them apart from the pair that encloses it: say
// "hi" is embedded as say \"hi\".
SuccessCriterion GoalExtraction::fallbackCriterion(const QString& request) {
  QString quoted = request;
  quoted.replace(QLatin1String("\""), QLatin1String("\\\""));
  return SuccessCriterion{CustomLlmCheck{
      QStringLiteral("Does the response substantively address the user request: \"") + quoted + QStringLiteral("\"?")}};
}

// Only the statement is shortened to 120 code units. The criterion receives the full request, so
// the judge still sees all of it.
Goal GoalExtraction::fallback(const QString& request) {
  Goal goal;
  goal.statement = request.size() <= 120 ? request : cutAt(request, 120) + QStringLiteral("…");
  goal.criteria = {fallbackCriterion(request)};
  goal.deliverables = {QStringLiteral("response in chat")};
  return goal;
}

// Takes the content of the first closed fence, with or without the json label. The lazy match
// stops at the nearest closing fence, and text without a complete fence is returned unchanged.
QString GoalExtraction::stripFences(const QString& text) {
  static const auto fence =
      ecmaRegex(QStringLiteral("```(?:json)?\\s*([\\s\\S]*?)```"), QRegularExpression::CaseInsensitiveOption);
  const auto match = fence.match(text);
  return match.hasMatch() ? match.captured(1) : text;
}

// Counts braces from the first opening one and ignores those inside strings, so prose around the
// object does no harm: from Sure: {"a":"}"} done it returns {"a":"}"}. The result is balanced but
// not yet known to be valid JSON.
std::optional<QString> GoalExtraction::extractFirstJsonObject(const QString& text) {
  const qsizetype start = text.indexOf(QLatin1Char('{'));
  if (start < 0) return std::nullopt;
  int depth = 0;
  bool inString = false;
  for (qsizetype i = start; i < text.size(); ++i) {
    const QChar c = text.at(i);
    if (inString) {
      // Steps over the escaped character, so that an escaped quote does not end the string.
      if (c == QLatin1Char('\\'))
        ++i;
      else if (c == QLatin1Char('"'))
        inString = false;
      continue;
    }
    if (c == QLatin1Char('"')) {
      inString = true;
    } else if (c == QLatin1Char('{')) {
      ++depth;
    } else if (c == QLatin1Char('}')) {
      if (depth == 1) return text.mid(start, i - start + 1);
      --depth;
    }
  }
  // The object was never closed, as in a reply cut off by the token limit.
  return std::nullopt;
}

// Guards against a reply about something else, for example one that copies a goal from the
// prompt's examples. A single shared word is enough, but it must be identical: summary and
// summarize do not match. A request without such words cannot be judged and passes, while an empty
// statement counts as unrelated to a request that has some.
bool GoalExtraction::unrelated(const QString& statement, const QString& request) {
  const QSet<QString> asked = wordsOf(request);
  if (asked.isEmpty()) return false;
  return !wordsOf(statement).intersects(asked);
}

Goal GoalExtraction::coerce(const Json& object, const QString& request) {
  std::optional<QString> statement;
  if (const auto it = object.find("statement"); it != object.end() && !it->is_null()) {
    if (!it->is_string()) throw std::invalid_argument("statement must be text");
    statement = QString::fromStdString(it->get<std::string>()).trimmed();
  }
  // Checked before the criteria are read, since those of an unrelated goal would be worthless too.
  if (statement && unrelated(*statement, request)) return fallback(request);

  Goal goal;
  if (const auto it = object.find("criteria"); it != object.end() && !it->is_null()) {
    if (!it->is_array()) throw std::invalid_argument("criteria must be a list");
    for (const auto& item : *it) {
      if (!item.is_object()) continue;
      try {
        // The inner try confines a failure to one criterion, so the others survive.
        goal.criteria.append(SuccessCriterion::fromJson(item));
      } catch (const std::exception&) {
        // A criterion that does not build is left out.
      }
    }
  }
  // The request stands in when the statement is absent or null, or is blank and the request has no
  // word long enough to compare.
  goal.statement = statement && !statement->isEmpty() ? *statement : request;
  goal.deliverables = textsOf(object, "deliverables");
  goal.constraints = textsOf(object, "constraints");
  return goal;
}

// Turns standard exceptions from parsing or coercion into the fallback, so callers get a goal
// whatever the model wrote. Criteria may still be empty for a reply that listed none.
Goal GoalExtraction::parse(const QString& reply, const QString& request) {
  try {
    const auto objectText = extractFirstJsonObject(stripFences(reply));
    if (!objectText) return fallback(request);
    const Json object = Json::parse(objectText->toStdString());
    if (!object.is_object()) return fallback(request);
    return coerce(object, request);
  } catch (const std::exception&) {
    return fallback(request);
  }
}

namespace goal_scope {

// Keeps a file criterion only if its paths are absolute and canCreate accepts them. Without a
// canCreate function no file criterion passes, while LLM checks are kept regardless.
Goal fitGoalToScope(const Goal& goal, const CreateCheck& canCreate, const QString& request) {
  auto checkable = [&canCreate](const QString& path) { return isAbsolute(path) && canCreate && canCreate(path); };
  QList<SuccessCriterion> kept;
  for (const auto& criterion : goal.criteria) {
    const bool keep = std::visit(
        [&checkable](const auto& kind) -> bool {
          using Kind = std::decay_t<decltype(kind)>;
          if constexpr (std::is_same_v<Kind, CustomLlmCheck>) return true;
          // A move involves two folders, and both have to be checkable.
          if constexpr (std::is_same_v<Kind, AllFilesMoved>)
            return checkable(kind.fromFolder) && checkable(kind.toFolder);
          if constexpr (std::is_same_v<Kind, FileContainsText>) return checkable(kind.path);
          if constexpr (std::is_same_v<Kind, FileCountInFolder>) return checkable(kind.folder);
          if constexpr (std::is_same_v<Kind, FileExists>) return checkable(kind.pathGlob);
          return false;
        },
        criterion.kind);
    if (keep) kept.append(criterion);
  }
  // Equal sizes mean nothing was dropped. This includes a goal that had no criteria to begin with,
  // which stays empty here and is left to withAnswerCheck.
  if (kept.size() == goal.criteria.size()) return goal;
  Goal fitted = goal;
  // If every criterion was dropped, a check on the answer takes their place, so the filtering
  // itself does not leave the goal without a test.
  fitted.criteria = kept.isEmpty() ? QList<SuccessCriterion>{GoalExtraction::fallbackCriterion(request)} : kept;
  return fitted;
}

// Fills in only an empty list; a goal with one criterion or more comes back unchanged.
Goal withAnswerCheck(const Goal& goal, const QString& request) {
  if (!goal.criteria.isEmpty()) return goal;
  Goal checked = goal;
  checked.criteria = {GoalExtraction::fallbackCriterion(request)};
  return checked;
}

}  // namespace goal_scope

}  // namespace corvelle::app
