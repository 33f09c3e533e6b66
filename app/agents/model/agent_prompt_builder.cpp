/*
 * Holds the example call of each known tool and guesses from the words of a request which tools or
 * kinds of action it calls for. One ordered table feeds both the list of names and a hash used for
 * lookups by name, so a tool added to the table shows up in both. The request checks are plain
 * word matches on lower-cased text: AgentPromptBuilder answers whether a task asks for output or
 * action, while LiveDataTools and WriteTools run their own rows of patterns through one shared
 * matcher. The tables and patterns are built on first use and not changed afterwards.
 */
#include "agents/model/agent_prompt_builder.h"

#include <QHash>
#include <QRegularExpression>

#include <utility>
#include <vector>

namespace corvelle::app {

namespace {

// Tool name and example call, by family.
const std::vector<std::pair<const char*, const char*>>& signatureTable() {
  // Each example is the tool name followed by one JSON object in parentheses, the same shape
  // formatReminder asks the model for, so a new row should keep to it. Angle brackets mark values
  // to fill in, and a bar separates the choices for a value, as in "normal|vibrate|silent".
  // Escapes pass through two readers: a backslash meant for the JSON text is doubled here, so the
  // \\n in the wiki_write row reaches the model as \n and not as a line break. The order of the
  // rows is the order knownToolNames returns.
  static const std::vector<std::pair<const char*, const char*>> table = {
      {"list_dir", "list_dir({\"path\": \"<abs_path>\", \"recursive\": false})"},
      {"read_file", "read_file({\"path\": \"<abs_path>\"})"},
      {"stat_file", "stat_file({\"path\": \"<abs_path>\"})"},
      {"write_file", "write_file({\"path\": \"<abs_path>\", \"content\": \"<text>\", \"ifExists\": \"overwrite\"})"},
      {"create_file", "create_file({\"path\": \"<abs_path>\", \"content\": \"<text>\"})"},
      {"mkdir", "mkdir({\"path\": \"<abs_path>\"})"},
      {"rename", "rename({\"from\": \"<abs_path>\", \"to\": \"<abs_path>\"})"},
      {"move", "move({\"from\": \"<abs_path>\", \"toDir\": \"<abs_dir>\"})"},
      {"delete", "delete({\"path\": \"<abs_path>\"})"},
      {"extract_text", "extract_text({\"path\": \"<abs_path>\"})"},
      {"edit_file", "edit_file({\"path\": \"<abs_path>\", \"find\": \"<exact text>\", \"replace\": \"<new text>\"})"},
      {"apply_patch",
       "apply_patch({\"edits\": [{\"path\": \"<abs_path>\", \"find\": \"<text>\", \"replace\": \"<text>\"}]})"},
      {"find_files", "find_files({\"path\": \"<abs_dir>\", \"glob\": \"*.dart\"})"},
      {"grep", "grep({\"path\": \"<abs_dir>\", \"pattern\": \"<regex>\", \"withLines\": true})"},
      {"download_file", "download_file({\"url\": \"<url>\", \"dir\": \"<abs_dir>\"})"},
      {"calculator", "calculator({\"expression\": \"<math_expr>\"})"},
      {"advanced_calculator", "advanced_calculator({\"expression\": \"<math_expr>\", \"variables\": {\"x\": 1}})"},
      {"currency_convert", "currency_convert({\"amount\": 100, \"from\": \"USD\", \"to\": \"EUR\"})"},
      {"convert_units", "convert_units({\"value\": 12, \"from\": \"miles\", \"to\": \"km\"})"},
      {"get_current_datetime", "get_current_datetime({})"},
      {"get_weather", "get_weather({\"city\": \"<city_name>\"})"},
      {"get_weather_forecast", "get_weather_forecast({\"city\": \"<city_name>\"})"},
      {"get_air_quality", "get_air_quality({\"city\": \"<city_name>\"})"},
      {"mem0_add_memory", "mem0_add_memory({\"content\": \"<text_to_remember>\", \"category\": \"<optional>\"})"},
      {"mem0_search_memory", "mem0_search_memory({\"query\": \"<text>\", \"limit\": 5})"},
      {"memory_remember",
       "memory_remember({\"content\": \"<fact about the user>\", \"tags\": [\"<t1>\"], \"importance\": 0.5})"},
      {"memory_search", "memory_search({\"query\": \"<search terms>\"})"},
      {"memory_list", "memory_list({})"},
      {"http_get", "http_get({\"url\": \"<url>\", \"headers\": {}})"},
      {"http_post", "http_post({\"url\": \"<url>\", \"body\": \"<json_string>\", \"headers\": {}})"},
      {"web_search", "web_search({\"query\": \"<search query>\", \"max_results\": 5})"},
      {"read_url", "read_url({\"url\": \"<url>\"})"},
      {"wikipedia_search", "wikipedia_search({\"query\": \"<topic>\", \"sentences\": 3})"},
      {"open_url", "open_url({\"url\": \"<url>\"})"},
      {"kb_list", "kb_list({})"},
      {"kb_search", "kb_search({\"kb_id\": \"<id from kb_list>\", \"query\": \"<search terms>\"})"},
      {"kb_get_chunk", "kb_get_chunk({\"document_id\": \"<doc_id>\", \"chunk_id\": \"<chunk_id>\"})"},
      {"kb_add_chunk",
       "kb_add_chunk({\"kb_id\": \"<id from kb_list, or \\\"quick-capture\\\">\", \"content\": \"<text>\", \"tags\": "
       "[\"<t1>\", \"<t2>\"]})"},
      {"wiki_list", "wiki_list({})"},
      {"wiki_pages", "wiki_pages({\"wiki\": \"<wiki name>\"})"},
      {"wiki_read", "wiki_read({\"wiki\": \"<wiki name>\", \"title\": \"<page title>\"})"},
      {"wiki_write",
       "wiki_write({\"wiki\": \"<collection name, e.g. Algorithms>\", \"title\": \"<page title, e.g. Insertion "
       "Sort>\", \"content\": \"<the whole page as markdown, newlines written as \\n>\"})"},
      {"wiki_ingest", "wiki_ingest({\"path\": \"<abs_path to pdf/docx/txt/md>\", \"offset\": 0})"},
      {"wiki_graph", "wiki_graph({\"wiki\": \"<wiki name>\"})"},
      {"notes_search",
       "notes_search({\"query\": \"<search terms>\", \"category\": \"<optional>\", \"since\": \"<optional: 7d or "
       "2026-09-01>\", \"top_k\": 3})"},
      {"notes_list",
       "notes_list({\"category\": \"<optional: Meeting|Idea|Task|Personal|Research|Other>\", \"since\": \"<optional: "
       "7d or 2026-09-01>\", \"limit\": 10})"},
      {"note_get",
       "note_get({\"note_id\": \"<id from notes_list or notes_search>\", \"part\": "
       "\"summary|action_items|key_points|transcript\"})"},
      {"clipboard_read", "clipboard_read({})"},
      {"clipboard_write", "clipboard_write({\"text\": \"<text>\"})"},
      {"share_text", "share_text({\"text\": \"<text>\", \"subject\": \"<optional>\"})"},
      {"send_sms", "send_sms({\"phone\": \"<number>\", \"body\": \"<text>\"})"},
      {"send_sms_intent", "send_sms_intent({\"phone\": \"<number>\", \"body\": \"<text>\"})"},
      {"send_email", "send_email({\"to\": \"<email>\", \"subject\": \"<text>\", \"body\": \"<text>\"})"},
      {"create_contact",
       "create_contact({\"firstName\": \"<name>\", \"lastName\": \"<name>\", \"phone\": \"<number>\", \"email\": "
       "\"<email>\"})"},
      {"create_calendar_event", "create_calendar_event({\"title\": \"<text>\", \"datetime\": \"<ISO8601>\"})"},
      {"set_ringer_mode", "set_ringer_mode({\"mode\": \"normal|vibrate|silent\"})"},
      {"flashlight_on", "flashlight_on({})"},
      {"flashlight_off", "flashlight_off({})"},
      {"take_photo", "take_photo({\"source\": \"camera|gallery\"})"},
      {"open_wifi_settings", "open_wifi_settings({})"},
      {"show_on_map", "show_on_map({\"location\": \"<address_or_place>\"})"},
      {"get_battery_status", "get_battery_status({})"},
      {"get_device_info", "get_device_info({})"},
      {"app_create",
       "app_create({\"slug\": \"<lowercase_id>\", \"name\": \"<App Name>\", \"template\": "
       "\"tracker|counter|checklist|notes|calculator|converter|randomizer|countdown\", \"field\": \"<record key, data "
       "templates only>\", \"unit\": \"<optional>\", \"placeholder\": \"<input hint>\"})"},
      {"app_list", "app_list({})"},
      {"skill_create",
       "skill_create({\"id\": \"<lowercase-hyphenated>\", \"name\": \"<Short Name>\", \"description\": \"<one line>\", "
       "\"instructions\": \"<what to do, step by step, second person>\", \"tools\": [\"<only tools you already "
       "have>\"], \"parameters\": [{\"key\": \"topic\", \"label\": \"Topic\"}]})"},
      {"skill_list", "skill_list({})"},
      {"schedule_check",
       "schedule_check({\"title\": \"<short name>\", \"check\": \"<what to do each time>\", \"every\": "
       "\"hourly|daily|weekly|weekdays|weekends\", \"hour\": 9, \"minute\": 0, \"speak\": \"when_notable|always\", "
       "\"tools\": [\"<tools the check needs>\"]})"},
      {"schedule_list", "schedule_list({})"},
      {"schedule_cancel", "schedule_cancel({\"id\": \"<id from schedule_list>\"})"},
      {"schedule_reminder",
       "schedule_reminder({\"text\": \"<reminder text>\", \"whenIso\": \"<ISO-8601 datetime>\", \"recurring\": "
       "\"none|daily|weekly\"})"},
      {"notify_user", "notify_user({\"text\": \"<one short sentence>\"})"},
      {"load_tool_details", "load_tool_details({\"tool\": \"<tool_name>\"})"},
  };
  return table;
}

// Built once from the table on the first call. Names must be unique in the table: a repeated one
// would keep only its last signature here, yet appear twice in knownToolNames. Callers get a
// reference to the one lasting hash, so the iterators they compare belong to the same container.
const QHash<QString, QString>& signatureMap() {
  static const QHash<QString, QString> map = [] {
    QHash<QString, QString> out;
    for (const auto& [name, signature] : signatureTable())
      out.insert(QString::fromUtf8(name), QString::fromUtf8(signature));
    return out;
  }();
  return map;
}

// A pattern and the tools it stands for, in order of preference for the result. The patterns are
// case-sensitive and written in lower case, so they have to be run on lowered text.
struct NamedRow {
  QRegularExpression pattern;
  QStringList tools;
};

// Goes through all rows without stopping at the first hit and joins their tools, keeping each tool
// once. For "weather and air quality" the first live-data row gives get_weather and
// get_weather_forecast, and the second adds only get_air_quality, since get_weather is already in.
// The set has no order of its own, so a caller that cares about order passes a list, which
// receives the tools as they are first met.
QSet<QString> namedBy(const QList<NamedRow>& rows, const QString& lowered, QStringList* ordered) {
  QSet<QString> out;
  for (const auto& row : rows) {
    if (!row.pattern.match(lowered).hasMatch()) continue;
    for (const QString& tool : row.tools) {
      if (out.contains(tool)) continue;
      out.insert(tool);
      // The list is optional and is appended to, not cleared, so it should come in empty.
      if (ordered) ordered->append(tool);
    }
  }
  return out;
}

// A request that names only air quality still gets get_weather, placed after get_air_quality. The
// word boundaries keep "aqi" from matching inside a longer word.
const QList<NamedRow>& liveDataRows() {
  static const QList<NamedRow> rows = {
      {QRegularExpression(QStringLiteral("\\b(weather|forecast)\\b")),
       {QStringLiteral("get_weather"), QStringLiteral("get_weather_forecast")}},
      {QRegularExpression(QStringLiteral("\\bair quality\\b|\\baqi\\b")),
       {QStringLiteral("get_air_quality"), QStringLiteral("get_weather")}},
  };
  return rows;
}

const QList<NamedRow>& writeRows() {
  static const QList<NamedRow> rows = {
      {QRegularExpression(QStringLiteral("\\bapps?\\b")), {QStringLiteral("app_create")}},
      {QRegularExpression(QStringLiteral("\\bwiki\\b|\\bpages?\\b")), {QStringLiteral("wiki_write")}},
      {QRegularExpression(QStringLiteral("\\bremember\\b")),
       {QStringLiteral("memory_remember"), QStringLiteral("mem0_add_memory")}},
      {QRegularExpression(QStringLiteral("\\bremind(er)?\\b")),
       {QStringLiteral("schedule_reminder"), QStringLiteral("create_calendar_event")}},
      {QRegularExpression(QStringLiteral("\\bcontacts?\\b")), {QStringLiteral("create_contact")}},
      {QRegularExpression(QStringLiteral("\\bcalendar\\b")), {QStringLiteral("create_calendar_event")}},
      {QRegularExpression(QStringLiteral("\\be-?mail\\b")), {QStringLiteral("send_email")}},
      {QRegularExpression(QStringLiteral("\\bfiles?\\b|\\.(txt|md|json|csv|html)\\b")),
       {QStringLiteral("write_file"), QStringLiteral("create_file"), QStringLiteral("edit_file"),
        QStringLiteral("apply_patch")}},
  };
  return rows;
}

}  // namespace

// Answers with readable text even for an unknown name, so the result alone does not separate the
// two cases; signatureOf does, by returning no value. Names are matched exactly, including case.
QString AgentPromptBuilder::toolDetailFor(const QString& name) {
  const auto it = signatureMap().constFind(name);
  if (it == signatureMap().constEnd()) return QStringLiteral("Unknown tool: ") + name;
  return *it;
}

std::optional<QString> AgentPromptBuilder::signatureOf(const QString& name) {
  const auto it = signatureMap().constFind(name);
  if (it == signatureMap().constEnd()) return std::nullopt;
  return *it;
}

// Walks the table and not the hash, because a QHash has no defined order and the list would
// otherwise vary.
QStringList AgentPromptBuilder::knownToolNames() {
  QStringList names;
  for (const auto& entry : signatureTable()) names.append(QString::fromUtf8(entry.first));
  return names;
}

// Shows both accepted endings, an action or a closing summary, so the model can repair its reply
// whether or not the task is finished.
QString AgentPromptBuilder::formatReminder() {
  return QStringLiteral(
      "Your previous response was not in the required format.\nReply with:\nThought: ...\nAction: "
      "tool_name({\"arg\": \"value\"})\nOR\nDone: <summary>\n");
}

// One listed verb anywhere in the title, statement or deliverables is enough, and the way it is
// used is not looked at: "record of sales" counts because of "record". Only the listed forms
// match, so "creates" counts and "created" does not.
bool AgentPromptBuilder::asksForOutputText(const QString& title, const QString& statement,
                                           const QStringList& deliverables) {
  static const QRegularExpression outputVerbs(QStringLiteral(
      "\\b(write|writes|save|saves|create|creates|add|adds|make|makes|build|builds|store|draft|put|log|update|edit|"
      "append|rename|move|delete|organi[sz]e|generate|export|compile|record)\\b"));
  // The spaces keep the last word of one part from running into the first word of the next;
  // "Notes" and "save" joined directly would read "notessave", and the word boundary before "save"
  // would be lost.
  const QString text = title + QLatin1Char(' ') + statement + QLatin1Char(' ') + deliverables.join(QLatin1Char(' '));
  return outputVerbs.match(text.toLower()).hasMatch();
}

// Covers everything asksForOutputText accepts and adds requests that act without producing a text
// or file. "Remind me at nine" holds no output verb but is accepted through "remind".
bool AgentPromptBuilder::asksToActText(const QString& title, const QString& statement,
                                       const QStringList& deliverables) {
  static const QRegularExpression actionVerbs(QStringLiteral("\\b(remember|remind|schedule|send|sends)\\b"));
  if (asksForOutputText(title, statement, deliverables)) return true;
  // The deliverables are left out here; they count only through the output verbs checked above.
  return actionVerbs.match((title + QLatin1Char(' ') + statement).toLower()).hasMatch();
}

QStringList LiveDataTools::namedBy(const QString& request) {
  static const QRegularExpression ownMaterial(
      QStringLiteral("\\b(wiki|notes?|pages?|documents?|files?|knowledge base|memory|memories)\\b"));
  const QString lowered = request.toLower();
  // This test comes before the rows, so a request that mentions the user's own material gets no
  // live-data tools at all: "find the weather in my notes" gives an empty list, although "weather"
  // alone would match.
  if (ownMaterial.match(lowered).hasMatch()) return {};
  QStringList ordered;
  // The full qualification is needed because inside this member the plain name would find the
  // member itself and hide the free function. The returned set is dropped, since the list holds
  // the same tools in order.
  corvelle::app::namedBy(liveDataRows(), lowered, &ordered);
  return ordered;
}

// Has no check for the user's own material, because words such as "wiki", "page" and "file" are
// what these rows look for. "Make an app and save a file" gives app_create first, then the four
// file tools, following the order of the rows and not that of the words.
QStringList WriteTools::namedBy(const QString& request) {
  QStringList ordered;
  corvelle::app::namedBy(writeRows(), request.toLower(), &ordered);
  return ordered;
}

}  // namespace corvelle::app
