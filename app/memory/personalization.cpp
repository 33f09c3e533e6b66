/*
 * Counts simple signals from each exchange and keeps them as two JSON records in the preferences.
 * initialize loads both into one process-wide State; trackInteraction and recordFeedback change
 * that State and write it back at once. initialize has to run first, because a save made before it
 * would replace the stored counts with ones started from the defaults. The State has no lock, so
 * calls belong on one thread.
 */
#include "memory/personalization.h"

#include "knowledge/knowledge_records.h"
#include "platform/preferences.h"
#include "platform/unreadable_store.h"

#include <QDebug>
#include <QRegularExpression>
#include <QSet>

#include <algorithm>
#include <stdexcept>

namespace corvelle::app {

using json = nlohmann::ordered_json;

namespace {

// The words are looked up as substrings of lower-cased text, so every entry must be lower case,
// and "javascript" counts for both java and javascript. The first item of each pair is also the
// stored key: renaming it starts a new count and leaves the old one behind.
struct Tables {
  QList<QPair<QString, QStringList>> topics{
      {"coding", {"code", "program", "function", "debug", "error", "bug", "fix"}},
      {"writing", {"write", "essay", "story", "article", "blog", "content"}},
      {"analysis", {"analyze", "analysis", "data", "statistics", "compare"}},
      {"learning", {"explain", "teach", "understand", "learn", "how does"}},
      {"creative", {"creative", "brainstorm", "ideas", "imagine", "design"}},
      {"math", {"calculate", "math", "equation", "formula", "solve"}},
      {"research", {"research", "find", "search", "information", "sources"}},
      {"business", {"business", "marketing", "strategy", "meeting", "email"}},
  };
  QList<QPair<QString, QStringList>> languages{
      {"dart", {"dart", "flutter", "widget", "stateful", "stateless"}},
      {"python", {"python", "pip", "numpy", "pandas", "django", "flask"}},
      {"javascript", {"javascript", "js", "node", "npm", "react", "vue", "angular"}},
      {"typescript", {"typescript", "ts", ".tsx", "interface "}},
      {"java", {"java", "spring", "maven", "gradle", "android"}},
      {"kotlin", {"kotlin", "coroutine", "suspend fun"}},
      {"swift", {"swift", "swiftui", "uikit", "xcode"}},
      {"go", {"golang", "go func", "goroutine"}},
      {"rust", {"rust", "cargo", "fn main"}},
      {"c++", {"c++", "cpp", "#include", "std::"}},
  };
  QStringList formal{"please", "kindly", "would you", "could you", "thank you"};
  QStringList casual{"hey", "hi", "yo", "sup", "lol", "haha"};
};

const Tables& tables() {
  static const Tables t;
  return t;
}

struct State {
  UserPreferences preferences;
  UsageStats stats;
  // Keys whose unreadable text could not be kept aside: never saved over this run.
  QSet<QString> blocked;
};

State& personalizationState() {
  static State s;
  return s;
}

// Null while the preferences are closed, which turns loading and saving into no-ops; counting then
// goes on in memory only.
platform::Preferences* personalizationPrefs() {
  return platform::Preferences::isOpen() ? &platform::Preferences::instance() : nullptr;
}

qint64 integer(const json& value) {
  // A floating-point value such as 3.0 is refused too. The throw rejects the whole record, not
  // just this field.
  if (!value.is_number_integer()) throw std::runtime_error("not an integer");
  return value.get<qint64>();
}

qint64 counter(const json& in, const char* key) {
  const auto it = in.find(key);
  // A missing or null field reads as 0, so a record written without it still loads.
  return it == in.end() || it->is_null() ? 0 : integer(*it);
}

KeyCounts countsOf(const json& in, const char* key) {
  KeyCounts out;
  const auto it = in.find(key);
  if (it == in.end() || it->is_null()) return out;
  if (!it->is_object()) throw std::runtime_error("not a map");
  // ordered_json keeps the order of the stored keys, so entries come back in the order they were
  // saved.
  for (auto entry = it->begin(); entry != it->end(); ++entry)
    out.entries.append({QString::fromStdString(entry.key()), integer(entry.value())});
  return out;
}

json countsJson(const KeyCounts& counts) {
  json out = json::object();
  for (const auto& [key, value] : counts.entries) out[key.toStdString()] = value;
  return out;
}

bool anyIn(const QString& text, const QStringList& words) {
  return std::any_of(words.cbegin(), words.cend(), [&](const QString& w) { return text.contains(w); });
}

int countIn(const QString& text, const QStringList& words) {
  // Counts how many listed words occur, not how often: "please please" gives 1.
  return int(std::count_if(words.cbegin(), words.cend(), [&](const QString& w) { return text.contains(w); }));
}

// Reads one record; a text that cannot be read is kept aside so the next save cannot lose it.
template <typename Record>
void loadRecord(const char* key, Record& into) {
  auto* p = personalizationPrefs();
  if (!p) return;
  const QString name = QString::fromLatin1(key);
  const QString text = platform::storedText(name);
  // An empty text means nothing is stored, so the record keeps its defaults and no warning is
  // logged.
  if (text.isEmpty()) return;
  try {
    const json value = json::parse(text.toStdString());
    if (!value.is_object()) throw std::runtime_error("not an object");
    // fromJson builds a complete record before the assignment, so a throw halfway leaves the old
    // value of into untouched.
    into = Record::fromJson(value);
  } catch (const std::exception& e) {
    qWarning().noquote() << "PersonalizationManager: cannot read" << name << "-" << e.what();
    // An empty result means the copy failed, and the key is blocked. After a successful copy the
    // key stays open, and the next save replaces the unreadable text.
    if (platform::keepUnreadableAside(name, text, QStringLiteral("PersonalizationManager")).isEmpty())
      personalizationState().blocked.insert(name);
  }
}

// Writes the whole record each time. For a blocked key the changes stay in memory and are gone
// after the run.
template <typename Record>
void saveRecord(const char* key, const Record& record) {
  auto* p = personalizationPrefs();
  const QString name = QString::fromLatin1(key);
  if (!p || personalizationState().blocked.contains(name)) return;
  p->setString(name, QString::fromStdString(record.toJson().dump()));
}

}  // namespace

void KeyCounts::add(const QString& key) {
  // A linear search is enough for these short lists, and it keeps keys in the order they were
  // first seen.
  for (auto& entry : entries)
    if (entry.first == key) {
      ++entry.second;
      return;
    }
  entries.append({key, 1});
}

qint64 KeyCounts::value(const QString& key) const {
  for (const auto& entry : entries)
    if (entry.first == key) return entry.second;
  return 0;
}

json UserPreferences::toJson() const {
  json out = json::object();
  out["languageUsage"] = countsJson(languageUsage);
  out["topicUsage"] = countsJson(topicUsage);
  out["responseLengthPreference"] = countsJson(responseLengthPreference);
  out["feedbackHistory"] = countsJson(feedbackHistory);
  out["formalityScore"] = formalityScore;
  return out;
}

UserPreferences UserPreferences::fromJson(const json& in) {
  UserPreferences out;
  out.languageUsage = countsOf(in, "languageUsage");
  out.topicUsage = countsOf(in, "topicUsage");
  out.responseLengthPreference = countsOf(in, "responseLengthPreference");
  out.feedbackHistory = countsOf(in, "feedbackHistory");
  const auto score = in.find("formalityScore");
  // 5 is the middle of the 0 to 10 range that trackInteraction keeps. A stored value outside it is
  // loaded as it is and pulled back by the next change.
  out.formalityScore = score == in.end() || score->is_null() ? 5 : integer(*score);
  return out;
}

json UsageStats::toJson() const {
  json out = json::object();
  out["totalMessages"] = totalMessages;
  out["voiceModeUsageCount"] = voiceModeUsageCount;
  out["templateUsageCount"] = templateUsageCount;
  out["personaChangeCount"] = personaChangeCount;
  out["shortcutUsageCount"] = shortcutUsageCount;
  out["averageResponseTimeMs"] = averageResponseTimeMs;
  // A null marks that no interaction has happened yet; fromJson then leaves the time unset.
  out["lastInteractionTime"] =
      lastInteractionTime ? json(knowledgeTimestamp(*lastInteractionTime).toStdString()) : json(nullptr);
  return out;
}

UsageStats UsageStats::fromJson(const json& in) {
  UsageStats out;
  out.totalMessages = counter(in, "totalMessages");
  out.voiceModeUsageCount = counter(in, "voiceModeUsageCount");
  out.templateUsageCount = counter(in, "templateUsageCount");
  out.personaChangeCount = counter(in, "personaChangeCount");
  out.shortcutUsageCount = counter(in, "shortcutUsageCount");
  out.averageResponseTimeMs = counter(in, "averageResponseTimeMs");
  const auto time = in.find("lastInteractionTime");
  if (time != in.end() && !time->is_null()) {
    if (!time->is_string()) throw std::runtime_error("not a text");
    out.lastInteractionTime = parseKnowledgeTimestamp(QString::fromStdString(time->get<std::string>()));
  }
  return out;
}

void PersonalizationManager::initialize() {
  // Each record handles its own failure, so an unreadable one does not keep the other from
  // loading.
  loadRecord(kPreferencesKey, personalizationState().preferences);
  loadRecord(kStatsKey, personalizationState().stats);
}

QString PersonalizationManager::lengthBucket(const QString& reply) {
  static const QRegularExpression space(QStringLiteral("\\s+"), QRegularExpression::UseUnicodePropertiesOption);
  // Empty parts are kept, so an empty reply counts as one word and a trailing blank adds one. 49
  // parts are "short", 50 to 199 "medium", and 200 or more "long".
  const auto words = reply.split(space, Qt::KeepEmptyParts).size();
  if (words < 50) return QStringLiteral("short");
  if (words < 200) return QStringLiteral("medium");
  return QStringLiteral("long");
}

void PersonalizationManager::trackInteraction(const QString& reply, const QString& userMessage) {
  auto& s = personalizationState();
  ++s.stats.totalMessages;
  s.stats.lastInteractionTime = QDateTime::currentDateTime();
  const QString user = userMessage.toLower();
  const QString answer = reply.toLower();
  const auto& t = tables();
  for (const auto& [language, words] : t.languages)
    if (anyIn(user, words) || anyIn(answer, words)) s.preferences.languageUsage.add(language);
  for (const auto& [topic, words] : t.topics)
    if (anyIn(user, words)) s.preferences.topicUsage.add(topic);
  const int formal = countIn(user, t.formal);
  const int casual = countIn(user, t.casual);
  // The score moves one step however large the margin, and a tie leaves it alone. "Kindly explain"
  // has one formal and no casual word, so 5 becomes 6; at 10 the clamp holds it.
  if (formal > casual) s.preferences.formalityScore = std::clamp<qint64>(s.preferences.formalityScore + 1, 0, 10);
  if (casual > formal) s.preferences.formalityScore = std::clamp<qint64>(s.preferences.formalityScore - 1, 0, 10);
  s.preferences.responseLengthPreference.add(lengthBucket(reply));
  // The two records are written separately, so a block on one key does not stop the other from
  // being saved.
  saveRecord(kStatsKey, s.stats);
  saveRecord(kPreferencesKey, s.preferences);
}

void PersonalizationManager::recordFeedback(const QString& kind) {
  // The kind is used as the key unchanged, so different spellings are counted apart.
  personalizationState().preferences.feedbackHistory.add(kind);
  saveRecord(kPreferencesKey, personalizationState().preferences);
}

// Hands out a reference to the live state, so a caller that holds it sees later changes.
const UserPreferences& PersonalizationManager::preferences() { return personalizationState().preferences; }
const UsageStats& PersonalizationManager::stats() { return personalizationState().stats; }
// Clears the blocked keys along with the counts but leaves the stored records alone.
void PersonalizationManager::resetForTesting() { personalizationState() = State(); }

}  // namespace corvelle::app
