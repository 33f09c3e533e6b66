/*
 * Chooses the few tools that best fit a request when the allowlist is longer than the render
 * limit. route() cuts the table to the allowed tools, turns each group's terms and tool names into
 * tokens, and scores every group against the request's tokens. The best group wins, joined by the
 * runner-up if that scores at least half as much and there is room. If no group can be chosen, the
 * tools are ranked by the words their names share with the request, and the route's groups stay
 * empty to show it.
 */
#include "tool_routing/snorrel_tool_retrieval.h"

#include "agents/model/ecma_regex.h"

#include <QHash>

#include <algorithm>
#include <cmath>
#include <numeric>

namespace corvelle::app {

namespace {

QStringList words(std::initializer_list<const char*> list) {
  QStringList out;
  for (const char* w : list) out.append(QString::fromUtf8(w));
  return out;
}

// Underscores become blanks first because tokenize() keeps them inside a word, and "memory_search"
// would then never match "search". Repeats are kept on purpose, since they are the term frequency:
// with all its tools allowed, the memory group holds "memory" four times, once from its terms and
// three times from tool names.
QStringList groupTokens(const ToolGroup& group) {
  QStringList tools = group.tools;
  for (QString& tool : tools) tool.replace(QLatin1Char('_'), QLatin1Char(' '));
  return SnorrelToolRetrieval::tokenize(group.terms.join(QLatin1Char(' '))) +
         SnorrelToolRetrieval::tokenize(tools.join(QLatin1Char(' ')));
}

// BM25 relevance with k1 = 1.2 and b = 0.75, averaged over the request's tokens, plus a bonus for
// phrases. requestTokens must not be empty, because the sum is divided by its size; route()
// returns earlier in that case.
double score(const ToolGroup& group, const QStringList& tokens, const QStringList& requestTokens,
             const QHash<QString, double>& idf, const QString& lowerRequest, double averageLength) {
  if (tokens.isEmpty()) return 0;
  const double dl = tokens.size();
  double sum = 0;
  for (const QString& t : requestTokens) {
    const double tf = tokens.count(t);
    if (tf <= 0) continue;
    // The factor 2.2 is k1 + 1. For a group of average length, one occurrence gives 2.2 / 2.2 = 1
    // times the idf and four give 8.8 / 5.2, about 1.69, so repeats help less and less. Longer
    // groups are damped.
    sum += idf.value(t, 0.0) * tf * 2.2 / (tf + 1.2 * (0.25 + 0.75 * dl / averageLength));
  }
  double result = sum / requestTokens.size();
  // Terms of several words also count as phrases, found as plain substrings of the lowercased
  // request. The bonus comes after the averaging, so it weighs the same in a long request. "voice
  // notes" contains both "voice note" and "voice notes" and therefore earns 1.0.
  for (const QString& term : group.terms)
    if (term.contains(QLatin1Char(' ')) && lowerRequest.contains(term)) result += 0.5;
  return result;
}

// Ranks tools by how many words of their names occur in the request: for "search wikipedia",
// wikipedia_search counts 2 and web_search counts 1. Tools that match nothing still fill the list
// up to the limit.
QStringList fallback(const QString& request, const QStringList& allowed) {
  const QStringList tokens = SnorrelToolRetrieval::tokenize(request);
  const int limit = SnorrelToolRetrieval::kRenderLimit;
  if (tokens.isEmpty()) return allowed.mid(0, limit);
  const QSet<QString> wanted(tokens.begin(), tokens.end());
  QList<std::pair<int, qsizetype>> counted;
  for (qsizetype i = 0; i < allowed.size(); ++i) {
    QString name = allowed.at(i);
    name.replace(QLatin1Char('_'), QLatin1Char(' '));
    int count = 0;
    for (const QString& t : SnorrelToolRetrieval::tokenize(name))
      if (wanted.contains(t)) ++count;
    counted.append({count, i});
  }
  // The sort is stable, so tools with equal counts stay in allowlist order.
  std::stable_sort(counted.begin(), counted.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  QStringList out;
  for (const auto& [count, index] : counted) {
    if (out.size() >= limit) break;
    out.append(allowed.at(index));
  }
  return out;
}

}  // namespace

// Rules for editing the table: terms must be lower case, since they are compared with lowercased
// text. A group should hold no more than kRenderLimit tools, because route() takes the best group
// whole. A tool may stand in several groups, as notify_user does. The order of groups decides
// ties.
const QList<ToolGroup>& SnorrelToolRetrieval::table() {
  static const QList<ToolGroup> groups{
      {QStringLiteral("memory"),
       words({"remember", "remembered", "memory", "recall", "forget", "know about me", "about me", "my preferences",
              "store this", "keep in mind"}),
       words({"memory_search", "memory_remember", "memory_list"})},
      {QStringLiteral("knowledge_base"),
       words(
           {"knowledge base", "my documents", "indexed", "corpus", "uploaded", "the document", "in my files", "chunk"}),
       words({"kb_search", "kb_list", "kb_get_chunk", "kb_add_chunk"})},
      {QStringLiteral("voice_notes"),
       words({"voice note", "voice notes", "my notes", "recording", "recorded", "dictated", "memo", "transcript",
              "standup", "i said", "i mentioned", "talked about", "audio note", "recordings", "transcripts"}),
       words({"notes_search", "notes_list", "note_get"})},
      {QStringLiteral("wiki_read"),
       words({"wiki", "wiki page", "my wiki", "page", "linked", "link graph", "backlinks", "read page"}),
       words({"wiki_read", "wiki_pages", "wiki_list", "wiki_graph"})},
      {QStringLiteral("wiki_write"),
       words({"wiki", "add to wiki", "write wiki", "new page", "ingest", "import", "save into wiki"}),
       words({"wiki_write", "wiki_ingest", "wiki_list"})},
      {QStringLiteral("time_math"),
       words({"time",          "date",    "today",      "now",    "clock",       "what day",  "calculate",  "compute",
              "math",          "sum",     "multiply",   "divide", "percent",     "total",     "convert",    "currency",
              "exchange rate", "dollars", "euros",      "worth",  "how much is", "miles",     "kilometers", "kg",
              "pounds",        "celsius", "fahrenheit", "units",  "conversion",  "converted", "kilometres", "metres",
              "litres"}),
       words({"get_current_datetime", "calculator", "currency_convert", "convert_units"})},
      {QStringLiteral("web"),
       words({"search", "web search", "google", "internet", "online", "look up", "article", "url", "link", "website",
              "browse", "open page", "wikipedia", "fetch", "news"}),
       words({"web_search", "read_url", "wikipedia_search", "open_url", "http_get"})},
      {QStringLiteral("place"),
       words({"weather", "forecast", "temperature", "rain", "sunny", "umbrella", "map", "directions", "navigate",
              "where is", "location", "city", "air quality", "pollution", "aqi", "smog", "pm2.5"}),
       words({"get_weather", "get_weather_forecast", "show_on_map", "get_air_quality"})},
      {QStringLiteral("scheduling"),
       words({"remind", "reminder", "schedule", "calendar", "event", "meeting", "appointment", "alarm", "notify",
              "notification", "alert", "cancel", "tomorrow", "next week"}),
       words({"schedule_reminder", "create_calendar_event", "schedule_list", "schedule_cancel", "notify_user"})},
      {QStringLiteral("comms"),
       words({"email", "mail", "send", "share", "forward", "contact", "phone number", "address book", "save contact",
              "text to"}),
       words({"send_email", "share_text", "create_contact", "notify_user"})},
      {QStringLiteral("clipboard"), words({"clipboard", "copy", "copied", "paste", "what i copied"}),
       words({"clipboard_read", "clipboard_write"})},
      {QStringLiteral("device"),
       words({"battery", "charge", "charging", "device", "my phone", "specs", "model", "storage", "free space", "ram",
              "hardware"}),
       words({"get_battery_status", "get_device_info"})},
      {QStringLiteral("device_control"),
       words({"flashlight", "torch", "light on", "light off", "ringer", "silent", "silence", "vibrate", "mute",
              "unmute", "loud", "do not disturb", "wifi", "wi-fi", "wireless", "settings", "turn on", "turn off"}),
       words({"flashlight_on", "flashlight_off", "set_ringer_mode", "open_wifi_settings"})},
      {QStringLiteral("files_read"),
       words({"file", "files", "folder", "directory", "find", "locate", "grep", "search in files", "list", "read file",
              "size", "path", "open file", "modified", "last modified", "changed", "timestamp", "when was"}),
       words({"find_files", "read_file", "list_dir", "grep", "stat_file"})},
      {QStringLiteral("files_write"),
       words({"write", "create file", "save", "new file", "save to disk", "extract", "pdf", "docx", "text from"}),
       words({"write_file", "create_file", "extract_text", "list_dir"})},
      {QStringLiteral("apps"),
       words({"app", "mini app", "build me", "make me", "tracker", "counter", "widget", "skill", "tool for"}),
       words({"app_create", "app_list", "skill_list"})},
  };
  return groups;
}

// Gives lowercased words of at least three characters without stop words, in text order and with
// repeats. "Read my_file, please!" gives read, my_file and please. Requests and groups must both
// pass through here, or their tokens would not compare.
QStringList SnorrelToolRetrieval::tokenize(const QString& text) {
  static const QSet<QString> stopWords{
      QStringLiteral("a"),   QStringLiteral("an"),   QStringLiteral("the"), QStringLiteral("is"), QStringLiteral("are"),
      QStringLiteral("was"), QStringLiteral("were"), QStringLiteral("be"),  QStringLiteral("he"), QStringLiteral("she"),
      QStringLiteral("it"),  QStringLiteral("they"), QStringLiteral("and"), QStringLiteral("or"), QStringLiteral("but"),
      QStringLiteral("to"),  QStringLiteral("for"),  QStringLiteral("of"),  QStringLiteral("in"), QStringLiteral("on"),
      QStringLiteral("my")};
  static const QRegularExpression other = ecmaRegex(QStringLiteral(R"([^\w\s])"));
  static const QRegularExpression blanks = ecmaRegex(QStringLiteral(R"(\s+)"));
  QString lower = text.toLower();
  // Punctuation turns into a blank instead of vanishing, so "rain/sunny" gives two words and not
  // one.
  lower.replace(other, QStringLiteral(" "));
  QStringList out;
  for (const QString& token : lower.split(blanks, Qt::SkipEmptyParts))
    if (token.size() >= 3 && !stopWords.contains(token)) out.append(token);
  return out;
}

QList<ToolGroup> SnorrelToolRetrieval::groupsFor(const QSet<QString>& allowed) {
  QList<ToolGroup> out;
  for (const ToolGroup& group : table()) {
    // The terms are kept in full even when tools are cut, so a group with a single allowed tool
    // still answers to its whole vocabulary.
    ToolGroup reduced{group.name, group.terms, {}};
    for (const QString& tool : group.tools)
      if (allowed.contains(tool)) reduced.tools.append(tool);
    if (!reduced.tools.isEmpty()) out.append(reduced);
  }
  return out;
}

ToolRoute SnorrelToolRetrieval::route(const QStringList& allowed, const QString& request) {
  if (allowed.size() <= kRenderLimit)
    return ToolRoute{allowed, {}, QStringLiteral("allowlist already within the render limit")};
  const QList<ToolGroup> groups = groupsFor(QSet<QString>(allowed.begin(), allowed.end()));
  const QStringList requestTokens = tokenize(request);
  if (groups.isEmpty())
    return ToolRoute{fallback(request, allowed), {}, QStringLiteral("no group matched the allowlist")};
  // Happens for a request made only of short words, stop words or punctuation. Returning here also
  // keeps score() from dividing by zero.
  if (requestTokens.isEmpty()) return ToolRoute{fallback(request, allowed), {}, QStringLiteral("no terms")};

  QList<QStringList> tokens;
  QHash<QString, int> documentCount;
  qsizetype total = 0;
  for (const ToolGroup& group : groups) {
    tokens.append(groupTokens(group));
    total += tokens.last().size();
    // Going through a set counts each token once per group, so documentCount is the number of
    // groups that contain it, not the number of occurrences.
    for (const QString& t : QSet<QString>(tokens.last().begin(), tokens.last().end())) ++documentCount[t];
  }
  QHash<QString, double> idf;
  // A token found in every group gets ln(1) = 0 and cannot tell groups apart; one found in 2 of 16
  // gets ln(8), about 2.08. With a single group left every idf is 0, so only a phrase bonus can
  // lift it above zero.
  for (auto it = documentCount.constBegin(); it != documentCount.constEnd(); ++it)
    idf.insert(it.key(), std::log(static_cast<double>(groups.size()) / it.value()));
  const double averageLength = static_cast<double>(total) / groups.size();
  const QString lowerRequest = request.toLower();

  QList<std::pair<double, qsizetype>> scored;
  for (qsizetype i = 0; i < groups.size(); ++i)
    scored.append({score(groups.at(i), tokens.at(i), requestTokens, idf, lowerRequest, averageLength), i});
  // Each score carries its group's index, which leads back to the group after sorting. Equal
  // scores keep table order.
  std::stable_sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  if (scored.first().first <= 0)
    return ToolRoute{fallback(request, allowed), {}, QStringLiteral("no group scored above zero")};

  const ToolGroup& best = groups.at(scored.first().second);
  ToolRoute route{best.tools, {best.name}, {}};
  // With a best score of 2.0 and three tools, a runner-up at 1.0 may fill the two free places,
  // while one at 0.9 is left out. A best group that already fills the limit stands alone.
  if (best.tools.size() < kRenderLimit && scored.size() >= 2 && scored.at(1).first >= scored.first().first / 2) {
    const ToolGroup& second = groups.at(scored.at(1).second);
    bool appended = false;
    for (const QString& tool : second.tools) {
      if (route.tools.size() >= kRenderLimit) break;
      if (route.tools.contains(tool)) continue;
      route.tools.append(tool);
      appended = true;
    }
    // The second group is named only if it added a tool; one whose tools were all present already
    // leaves no trace in the note.
    if (appended) route.groups.append(second.name);
  }
  route.note = QStringLiteral("routed to ") + route.groups.join(QLatin1Char('+'));
  return route;
}

}  // namespace corvelle::app
