/*
 * Builds the template library from a bundled JSON resource and the preferences store, fills
 * placeholders, and tracks favourites, recents and use counts. Each of the four preference keys
 * holds JSON text. Reads go through storedJson, which turns absent or malformed text into none,
 * while writers first check for a value they cannot read and leave it untouched. Loading, saving
 * and deleting use the store passed in; favourites, recents and statistics use the application's
 * own. Templates are joined to those lists by id, and an id without a template is passed over.
 */
#include "prompt_aids/template_manager.h"

#include "platform/preferences.h"

#include <QFile>
#include <QLocale>
#include <QSet>

#include <algorithm>
#include <optional>

namespace corvelle::app {

namespace {

using json = nlohmann::ordered_json;
using platform::Preferences;

const QString kCustomKey = QStringLiteral("prompt_templates");
const QString kFavoritesKey = QStringLiteral("template_favorites");
const QString kRecentKey = QStringLiteral("template_recent");
const QString kStatsKey = QStringLiteral("template_usage_stats");

// An empty function means the system time is used, so setting an empty one through
// setClockForTesting ends the replacement.
std::function<QDateTime()>& clock() {
  static std::function<QDateTime()> c;
  return c;
}

// The value must be a string: for another kind the JSON library throws its own error, which
// handlers of TemplateFormatError do not catch. Callers test is_string first.
QString text(const json& j) { return QString::fromStdString(j.get<std::string>()); }

// A null counts as missing, but an empty text is accepted.
QString requiredText(const json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_string())
    throw TemplateFormatError(std::string("template field \"") + key + "\" is missing or not a text");
  return text(*it);
}

// Null while the store is not open. The helpers below take that null as "nothing stored" and "do
// not write".
Preferences* appPrefs() { return Preferences::isOpen() ? &Preferences::instance() : nullptr; }

// The JSON stored under a key as text, or none when absent or not JSON.
std::optional<json> storedJson(Preferences* prefs, const QString& key) {
  if (!prefs) return std::nullopt;
  const auto stored = prefs->getString(key);
  if (!stored) return std::nullopt;
  // Parsing does not throw; bad text gives a discarded value. The stored text "null" is valid
  // JSON, though, and comes back as a null value rather than as none, so callers still check the
  // kind.
  json value = json::parse(stored->toStdString(), nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

void store(Preferences* prefs, const QString& key, const json& value) {
  if (prefs) prefs->setString(key, QString::fromStdString(value.dump()));
}

// Entries that are not texts are skipped. Stored order is kept, which matters for the recents,
// where the newest comes first.
QStringList idList(const QString& key) {
  QStringList ids;
  const auto value = storedJson(appPrefs(), key);
  if (!value || !value->is_array()) return ids;
  for (const auto& e : *value)
    if (e.is_string()) ids << text(e);
  return ids;
}

// A value is stored under the key but it is not JSON of the kind asked for: it is left alone.
bool storedButUnreadable(const QString& key, bool wantArray) {
  Preferences* prefs = appPrefs();
  // An absent key is not unreadable; otherwise the first favourite or the first use could never be
  // stored.
  if (!prefs || !prefs->containsKey(key)) return false;
  const auto value = storedJson(prefs, key);
  return !value || (wantArray ? !value->is_array() : !value->is_object());
}

void storeIds(const QString& key, const QStringList& ids) {
  json array = json::array();
  for (const auto& id : ids) array.push_back(id.toStdString());
  store(appPrefs(), key, array);
}

// The stored custom list as it is: readable and unreadable entries alike.
json storedCustomArray(Preferences* prefs) {
  // No list yet counts as an empty one, so the first custom template can be saved.
  if (!prefs || !prefs->containsKey(kCustomKey)) return json::array();
  const auto value = storedJson(prefs, kCustomKey);
  if (!value || !value->is_array())
    throw TemplateFormatError("the stored custom templates are not a list; nothing was changed");
  return *value;
}

// Rewrites the custom list: readable built-in entries are dropped, entries that cannot be
// read are kept as they are, `keep` decides over the rest.
void rewriteCustom(Preferences* prefs, const std::function<bool(const PromptTemplate&)>& keep,
                   const std::optional<PromptTemplate>& append) {
  // This throws before anything is written, so a stored value that is not a list survives a failed
  // save or delete.
  const json stored = storedCustomArray(prefs);
  json out = json::array();
  for (const auto& entry : stored) {
    try {
      const PromptTemplate t = PromptTemplate::fromJson(entry);
      // A readable entry is rebuilt by toJson, so keys that fromJson does not know are not carried
      // over. The flag defaults to false, so an entry without "isBuiltIn" counts as custom.
      if (!t.isBuiltIn && keep(t)) out.push_back(t.toJson());
    } catch (const TemplateFormatError&) {
      out.push_back(entry);
    }
  }
  if (append) out.push_back(append->toJson());
  store(prefs, kCustomKey, out);
}

// The result follows the order of the ids, not that of the templates. Ids without a template do
// not use up the limit: with ids a, x, b, no template x and a limit of 2, the result is a and b.
QList<PromptTemplate> resolve(const QStringList& ids, const QList<PromptTemplate>& templates, int limit) {
  QList<PromptTemplate> out;
  for (const auto& id : ids) {
    if (out.size() >= limit) break;
    auto it = std::find_if(templates.begin(), templates.end(), [&](const PromptTemplate& t) { return t.id == id; });
    if (it != templates.end()) out << *it;
  }
  return out;
}

// An absent, fractional or textual count reads as 0, so one odd entry does not break sorting or
// counting.
qint64 countOf(const json& entry) {
  if (!entry.is_object()) return 0;
  auto it = entry.find("useCount");
  return it != entry.end() && it->is_number_integer() ? it->get<qint64>() : 0;
}

}  // namespace

json PromptTemplate::toJson() const {
  json vars = json::array();
  for (const auto& v : variables) vars.push_back(v.toStdString());
  // Each inner pair starts with a text, which makes the library build an object and not an array.
  // The ordered type keeps the keys in this sequence.
  return json{{"id", id.toStdString()},
              {"name", name.toStdString()},
              {"description", description.toStdString()},
              {"template", templateText.toStdString()},
              {"category", category.toStdString()},
              {"variables", vars},
              {"isBuiltIn", isBuiltIn}};
}

// Stops at the first bad field. Only "description" and "isBuiltIn" may be absent or null, but even
// they must have the right kind when present. The variables are taken as listed, not derived from
// the template text.
PromptTemplate PromptTemplate::fromJson(const json& j) {
  if (!j.is_object()) throw TemplateFormatError("a template is not a JSON object");
  PromptTemplate t;
  t.id = requiredText(j, "id");
  t.name = requiredText(j, "name");
  if (auto it = j.find("description"); it != j.end() && !it->is_null()) {
    if (!it->is_string()) throw TemplateFormatError("template field \"description\" is not a text");
    t.description = text(*it);
  }
  t.templateText = requiredText(j, "template");
  t.category = requiredText(j, "category");
  auto vars = j.find("variables");
  if (vars == j.end() || !vars->is_array()) throw TemplateFormatError("template field \"variables\" is not a list");
  for (const auto& v : *vars) {
    if (!v.is_string()) throw TemplateFormatError("a template variable is not a text");
    t.variables << text(v);
  }
  if (auto it = j.find("isBuiltIn"); it != j.end() && !it->is_null()) {
    if (!it->is_boolean()) throw TemplateFormatError("template field \"isBuiltIn\" is not a bool");
    t.isBuiltIn = it->get<bool>();
  }
  return t;
}

const QList<PromptTemplate>& TemplateManager::builtInTemplates() {
  // Built on the first call and kept for the whole run, including an empty list when the resource
  // cannot be opened or is not an array. A malformed entry throws out of this initializer, and the
  // next call then tries again.
  static const QList<PromptTemplate> list = []() {
    QList<PromptTemplate> out;
    QFile file(QStringLiteral(":/corvelle/prompt_templates.json"));
    if (!file.open(QIODevice::ReadOnly)) return out;
    const json all = json::parse(file.readAll().toStdString(), nullptr, false);
    if (!all.is_array()) return out;
    for (const auto& entry : all) {
      PromptTemplate t = PromptTemplate::fromJson(entry);
      // Set whatever the data says, because rewriteCustom relies on the flag to keep built-ins out
      // of the stored list.
      t.isBuiltIn = true;
      out << t;
    }
    return out;
  }();
  return list;
}

QList<PromptTemplate> TemplateManager::loadTemplates(Preferences* prefs) {
  // A copy, so appending the custom templates leaves the shared built-in list as it was.
  QList<PromptTemplate> out = builtInTemplates();
  const auto stored = storedJson(prefs, kCustomKey);
  if (!stored || !stored->is_array()) return out;
  for (const auto& entry : *stored) {
    try {
      out << PromptTemplate::fromJson(entry);
    } catch (const TemplateFormatError&) {
      // Skipped here; save and delete keep it as stored.
    }
  }
  return out;
}

// Keeps the custom entries already there and puts the new one last. Nothing is matched by id, so
// saving under an id already stored adds a second entry.
void TemplateManager::saveCustomTemplate(Preferences* prefs, const PromptTemplate& tpl) {
  rewriteCustom(
      prefs, [](const PromptTemplate&) { return true; }, tpl);
}

// Removes each readable custom entry with this id. Built-ins come from the resource and cannot be
// deleted here.
void TemplateManager::deleteTemplate(Preferences* prefs, const QString& id) {
  rewriteCustom(
      prefs, [&](const PromptTemplate& t) { return t.id != id; }, std::nullopt);
}

// Lists the distinct names in order of first appearance: "{a} {} {b} {a}" gives a, b. An opening
// brace with no closing one after it ends the search.
QStringList TemplateManager::extractVariables(const QString& text) {
  QStringList names;
  qsizetype pos = 0;
  while (true) {
    const qsizetype open = text.indexOf(u'{', pos);
    if (open < 0) break;
    const qsizetype close = text.indexOf(u'}', open + 1);
    if (close < 0) break;
    if (close == open + 1) {  // "{}" is no placeholder; the search goes on after its "{"
      pos = open + 1;
      continue;
    }
    const QString name = text.mid(open + 1, close - open - 1);
    if (!names.contains(name)) names << name;
    pos = close + 1;
  }
  return names;
}

QString TemplateManager::fillTemplate(const QString& text, const TemplateValues& values) {
  QString out;
  out.reserve(text.size());
  // A name longer than every key cannot match, so it is never copied out; and the "}" after a
  // "{" is searched once for the whole run of "{" before it. A text full of unmatched "{"
  // then fills in one pass.
  qsizetype longestKey = 0;
  for (auto it = values.constBegin(); it != values.constEnd(); ++it) longestKey = std::max(longestKey, it.key().size());
  qsizetype pos = 0;
  qsizetype close = -1;
  while (pos < text.size()) {
    const qsizetype open = text.indexOf(u'{', pos);
    if (open < 0) break;
    out += QStringView(text).mid(pos, open - pos);
    // The closing brace is looked up again only once the scan has passed it. In "{{x}" with x = 1,
    // the first brace finds the close at 3, and the name "{x" is longer than the longest key, so
    // "{" is copied. The second brace reuses 3, finds "x", and the result is "{1".
    if (close <= open) close = text.indexOf(u'}', open + 1);
    if (close < 0) {
      // The text before this brace is already in the output, so the final append must start at the
      // brace itself.
      pos = open;
      break;
    }
    const qsizetype length = close - open - 1;
    auto it = length > 0 && length <= longestKey ? values.constFind(text.mid(open + 1, length)) : values.constEnd();
    if (it != values.constEnd()) {
      out += *it;
      pos = close + 1;
    } else {
      // Not filled: keep the brace and look for a placeholder starting inside this span.
      out += u'{';
      pos = open + 1;
    }
  }
  out += QStringView(text).mid(pos);
  return out;
}

QStringList TemplateManager::getCategories(const QList<PromptTemplate>& templates) {
  QStringList categories;
  for (const auto& t : templates)
    if (!categories.contains(t.category)) categories << t.category;
  // Sorted by character code and not by language rules, so "Zebra" comes before "apple".
  std::sort(categories.begin(), categories.end(),
            [](const QString& a, const QString& b) { return QStringView(a).compare(b, Qt::CaseSensitive) < 0; });
  return categories;
}

// Ignores case and matches the query as one substring, blanks included. An empty query returns the
// whole list.
QList<PromptTemplate> TemplateManager::searchTemplates(const QList<PromptTemplate>& templates, const QString& query) {
  if (query.isEmpty()) return templates;
  const QString q = query.toLower();
  QList<PromptTemplate> out;
  for (const auto& t : templates) {
    bool hit = t.name.toLower().contains(q) || t.description.toLower().contains(q) ||
               t.category.toLower().contains(q) || t.templateText.toLower().contains(q);
    for (const auto& v : t.variables) hit = hit || v.toLower().contains(q);
    if (hit) out << t;
  }
  return out;
}

QStringList TemplateManager::getFavoriteIds() { return idList(kFavoritesKey); }
bool TemplateManager::isFavorite(const QString& id) { return getFavoriteIds().contains(id); }
bool TemplateManager::hasFavorites() { return !getFavoriteIds().isEmpty(); }

void TemplateManager::toggleFavorite(const QString& id) {
  if (storedButUnreadable(kFavoritesKey, true)) return;
  QStringList ids = getFavoriteIds();
  if (ids.contains(id))
    ids.removeAll(id);
  else
    ids << id;
  storeIds(kFavoritesKey, ids);
}

// Keeps the order of the templates passed in, not the order in which they were marked.
QList<PromptTemplate> TemplateManager::getFavorites(const QList<PromptTemplate>& templates) {
  const QStringList ids = getFavoriteIds();
  QList<PromptTemplate> out;
  for (const auto& t : templates)
    if (ids.contains(t.id)) out << t;
  return out;
}

QStringList TemplateManager::getRecentIds() { return idList(kRecentKey); }
bool TemplateManager::hasRecent() { return !getRecentIds().isEmpty(); }

// Up to ten ids are stored but five shown, so older ones move up when a recent template no longer
// exists.
QList<PromptTemplate> TemplateManager::getRecent(const QList<PromptTemplate>& templates) {
  return resolve(getRecentIds(), templates, kShownRecent);
}

void TemplateManager::recordUsage(const QString& id) {
  if (!appPrefs()) return;
  // Recents and statistics are guarded separately: an unreadable recent list does not stop the use
  // from being counted.
  if (!storedButUnreadable(kRecentKey, true)) {
    QStringList recent = getRecentIds();
    // Taking the id out before putting it in front keeps each id once: using b on a, b, c gives b,
    // a, c.
    recent.removeOne(id);
    recent.prepend(id);
    storeIds(kRecentKey, recent.mid(0, kMaxRecent));
  }

  if (storedButUnreadable(kStatsKey, false)) return;
  json stats = getUsageStats();
  // The check comes first because indexing a missing key would insert it. The new entry replaces
  // the old one whole but keeps its place, which preserves the order of first use.
  const json old = stats.contains(id.toStdString()) ? stats[id.toStdString()] : json();
  stats[id.toStdString()] =
      json{{"useCount", countOf(old) + 1}, {"lastUsed", templateUsageTimestamp(now()).toStdString()}};
  store(appPrefs(), kStatsKey, stats);
}

// An unreadable value also comes back as an empty object, so a caller that writes the result back
// must check storedButUnreadable first, as recordUsage does.
json TemplateManager::getUsageStats() {
  const auto value = storedJson(appPrefs(), kStatsKey);
  if (!value || !value->is_object()) return json::object();
  return *value;
}

int TemplateManager::getUseCount(const QString& id) {
  const json stats = getUsageStats();
  auto it = stats.find(id.toStdString());
  return it == stats.end() ? 0 : static_cast<int>(countOf(*it));
}

QList<PromptTemplate> TemplateManager::getSuggested(const QList<PromptTemplate>& templates) {
  const json stats = getUsageStats();
  std::vector<std::pair<QString, qint64>> entries;
  for (auto it = stats.begin(); it != stats.end(); ++it)
    entries.emplace_back(QString::fromStdString(it.key()), countOf(it.value()));
  // The stable sort keeps equal counts in order of first use: a 2, b 5, c 2 becomes b, a, c.
  std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  QStringList ids;
  for (const auto& [id, count] : entries) {
    if (ids.size() >= kShownSuggested) break;
    ids << id;
  }
  // The fixed ids stand in only while there are no statistics at all. The cut to five comes before
  // ids are matched to templates, so fewer than five can be returned.
  if (ids.isEmpty())
    ids = {QStringLiteral("code_review"), QStringLiteral("summarize"), QStringLiteral("email_draft"),
           QStringLiteral("brainstorm"), QStringLiteral("explain_code")};
  return resolve(ids, templates, kShownSuggested);
}

void TemplateManager::setClockForTesting(std::function<QDateTime()> c) { clock() = std::move(c); }

QDateTime TemplateManager::now() { return clock() ? clock()() : QDateTime::currentDateTime(); }

QString templateUsageTimestamp(const QDateTime& time) {
  // The quotes make the T literal text. Milliseconds are padded to three digits, so 5 ms is
  // written as ".005", and no time zone offset is added.
  return time.toLocalTime().toString(QStringLiteral("yyyy-MM-dd'T'HH:mm:ss.zzz"));
}

}  // namespace corvelle::app
