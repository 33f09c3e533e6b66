/*
 * Keeps the fixed descriptions of the tools the router model may plan and answers lookups on them
 * by tool name. Two tables are built on first use and then only read: eligibleTable holds tools
 * whose arguments are all in the schema, splitTable holds tools with one long argument kept out of
 * it. toolSchema turns a compact argument list into the stored JSON, and findToolSchema looks a
 * name up in the first table, then in the second. Most public methods are thin wrappers around
 * that lookup; takesNoArguments and composedArgFor each ask one table only, because their answer
 * depends on which table the tool is in.
 */
#include "tools/tool_schemas.h"

#include <initializer_list>
#include <string>

namespace corvelle::app {

namespace {

// Exists only while a table is being built. The initializer lists inside it point at temporary
// arrays that end with the full expression, so a SchemaArg must not be stored; toolSchema copies
// the texts into JSON before that happens.
struct SchemaArg {
  const char* name;
  const char* type;
  const char* description;
  // Empty means free input: the property then gets no "enum" key at all.
  std::initializer_list<const char*> choices = {};
  // ToolArgs keeps insertion order, so this changes the serialised text. The "part" argument of
  // note_get comes out as type, enum, description, while "recurring" of schedule_reminder comes
  // out as type, description, enum. Without choices the flag has no effect.
  bool choicesFirst = false;  // "enum" before "description"
};

// Gives {"description": …, "parameters": {"type": "object", "properties": {…}, "required": […]}}.
// For web_search, "properties" holds one entry, "query", and "required" is ["query"]. The names in
// required are not checked against args, so a misspelt one would demand an argument the model is
// never told about.
ToolArgs toolSchema(const char* description, std::initializer_list<SchemaArg> args,
                    std::initializer_list<const char*> required) {
  // Made an object explicitly, so a tool without arguments carries {} here and not null.
  ToolArgs properties = ToolArgs::object();
  for (const SchemaArg& arg : args) {
    ToolArgs property = ToolArgs::object();
    property["type"] = arg.type;
    // This line and the one after the enum split the cases so that the description is written
    // exactly once: here when there are no choices or the description goes first, below when the
    // choices go first.
    if (arg.choices.size() == 0 || !arg.choicesFirst) property["description"] = arg.description;
    if (arg.choices.size() != 0) {
      ToolArgs choices = ToolArgs::array();
      for (const char* choice : arg.choices) choices.push_back(choice);
      property["enum"] = std::move(choices);
      if (arg.choicesFirst) property["description"] = arg.description;
    }
    // Arguments appear in the order of args. A name given twice would keep its first place but
    // take the second definition.
    properties[arg.name] = std::move(property);
  }
  // An explicit array, so that a tool without required arguments serialises as [] and not as null.
  ToolArgs requiredList = ToolArgs::array();
  for (const char* name : required) requiredList.push_back(name);
  ToolArgs parameters = ToolArgs::object();
  parameters["type"] = "object";
  parameters["properties"] = std::move(properties);
  parameters["required"] = std::move(requiredList);
  ToolArgs out = ToolArgs::object();
  out["description"] = description;
  out["parameters"] = std::move(parameters);
  return out;
}

// Wording shared by several entries, so an argument with the same meaning reads the same to the
// model in each of them. Changing one of these constants changes every schema that uses it.
constexpr const char* kSchemaAbsolutePath = "absolute path";
constexpr const char* kSchemaSearchTerms = "search terms";
constexpr const char* kSchemaCategory = "optional: Meeting, Idea, Task, Personal, Research or Other";
constexpr const char* kSchemaSince = "optional window like 7d, 2w, 3m, or a date like 2026-09-01";

// Both tables as one ordered JSON object each, built once.
const ToolArgs& eligibleTable() {
  // The lambda runs once, on the first call, and the language makes that initialisation
  // thread-safe. Nothing changes the table afterwards, so references and pointers into it stay
  // valid for later callers.
  static const ToolArgs table = [] {
    ToolArgs t = ToolArgs::object();
    // The first empty list means no arguments, the second none required. takesNoArguments answers
    // true for entries of this shape.
    t["memory_list"] = toolSchema("List everything the assistant has remembered about the user", {}, {});
    t["memory_search"] =
        toolSchema("Search the user's remembered facts", {{"query", "string", kSchemaSearchTerms}}, {"query"});
    t["memory_remember"] =
        toolSchema("Store a fact about the user for later recall",
                   {{"content", "string", "the fact to remember, in the user's own words"}}, {"content"});
    // The descriptions chain the tools: kb_list yields the kb_id for kb_search, and kb_search
    // yields both ids for kb_get_chunk. Renaming one of these tools means changing the texts that
    // mention it too.
    t["kb_list"] = toolSchema("List the user's knowledge bases", {}, {});
    t["kb_search"] = toolSchema(
        "Search inside one knowledge base",
        {{"kb_id", "string", "knowledge base id, taken from kb_list"}, {"query", "string", kSchemaSearchTerms}},
        {"kb_id", "query"});
    t["kb_get_chunk"] = toolSchema(
        "Fetch one chunk of a knowledge base document",
        {{"document_id", "string", "document id from kb_search"}, {"chunk_id", "string", "chunk id from kb_search"}},
        {"document_id", "chunk_id"});
    // All three arguments are optional, so nothing is required, yet takesNoArguments is false here
    // because it looks at the properties and not at the required list.
    t["notes_list"] = toolSchema("List the user's voice notes, newest first",
                                 {{"category", "string", kSchemaCategory},
                                  {"since", "string", kSchemaSince},
                                  {"limit", "integer", "how many to return"}},
                                 {});
    t["notes_search"] = toolSchema("Search what the user said in their voice recordings",
                                   {{"query", "string", kSchemaSearchTerms},
                                    {"category", "string", kSchemaCategory},
                                    {"since", "string", kSchemaSince},
                                    {"top_k", "integer", "how many results"}},
                                   {"query"});
    // Only note_id is required; the description of "part" tells the model which value applies when
    // it is left out. The trailing true puts the choices before that description.
    t["note_get"] =
        toolSchema("Read one voice note",
                   {{"note_id", "string", "note id from notes_list or notes_search, or what the note is about"},
                    {"part",
                     "string",
                     "which part to read; defaults to summary",
                     {"summary", "action_items", "key_points", "transcript"},
                     true}},
                   {"note_id"});
    t["wiki_list"] = toolSchema("List the user's own wikis and their page titles", {}, {});
    t["wiki_pages"] = toolSchema("List the page titles in a wiki (titles only, no page text)",
                                 {{"wiki", "string", "wiki name"}}, {"wiki"});
    // The escape is an em dash. Texts in these tables have to be UTF-8, since the JSON library
    // refuses other bytes when it serialises and descriptionFor decodes them as UTF-8.
    t["wiki_read"] = toolSchema(
        "Read what a page in the user's own wiki says \u2014 the page TEXT. Use this to answer any question about the "
        "content of their wiki",
        {{"wiki", "string", "wiki name"}, {"title", "string", "page title, or the topic asked about"}},
        {"wiki", "title"});
    t["wiki_graph"] = toolSchema("Show which wiki pages link to each other (no page text)",
                                 {{"wiki", "string", "wiki name"}}, {"wiki"});
    t["wiki_ingest"] = toolSchema("Ingest a document file into a wiki",
                                  {{"path", "string", "absolute path to a pdf, docx, txt or md file"}}, {"path"});
    t["get_current_datetime"] = toolSchema("Get the current date and time", {}, {});
    t["calculator"] = toolSchema("Evaluate an arithmetic expression",
                                 {{"expression", "string", "the arithmetic expression"}}, {"expression"});
    t["currency_convert"] = toolSchema("Convert an amount of money from one currency to another",
                                       {{"amount", "number", "how much to convert"},
                                        {"from", "string", "source currency code, e.g. USD"},
                                        {"to", "string", "target currency code, e.g. EUR"}},
                                       {"amount", "from", "to"});
    t["convert_units"] = toolSchema("Convert a measurement from one unit to another",
                                    {{"value", "number", "the amount to convert"},
                                     {"from", "string", "source unit, e.g. miles"},
                                     {"to", "string", "target unit, e.g. km"}},
                                    {"value", "from", "to"});
    t["web_search"] = toolSchema("Search the public web", {{"query", "string", kSchemaSearchTerms}}, {"query"});
    t["wikipedia_search"] = toolSchema("Search Wikipedia", {{"query", "string", "topic"}}, {"query"});
    t["read_url"] = toolSchema("Read the readable text of a web page", {{"url", "string", "the URL"}}, {"url"});
    t["http_get"] = toolSchema("Fetch a URL and return the raw body", {{"url", "string", "the URL"}}, {"url"});
    t["open_url"] = toolSchema("Open a URL in the browser", {{"url", "string", "the URL"}}, {"url"});
    t["get_weather"] = toolSchema("Current weather for a city", {{"city", "string", "city name"}}, {"city"});
    t["get_weather_forecast"] = toolSchema("Weather forecast for a city", {{"city", "string", "city name"}}, {"city"});
    t["get_air_quality"] = toolSchema(
        "Air pollution for a city: AQI air quality index, smog, PM2.5 and PM10 particulates. Use for pollution and air "
        "quality questions, never for temperature or forecast",
        {{"city", "string", "city name"}}, {"city"});
    t["clipboard_read"] = toolSchema("Read the system clipboard", {}, {});
    // "recurring" has choices but is not required, so the enforceable arguments are text and
    // whenIso.
    t["schedule_reminder"] = toolSchema("Schedule a reminder notification",
                                        {{"text", "string", "what to remind the user about"},
                                         {"whenIso", "string", "when to fire, ISO-8601, e.g. 2026-09-02T18:00:00"},
                                         {"recurring", "string", "how often it repeats", {"none", "daily", "weekly"}}},
                                        {"text", "whenIso"});
    t["schedule_list"] = toolSchema("List scheduled reminders", {}, {});
    t["schedule_cancel"] =
        toolSchema("Cancel a scheduled reminder", {{"id", "string", "the reminder id from schedule_list"}}, {"id"});
    t["create_calendar_event"] = toolSchema(
        "Create a calendar event",
        {{"title", "string", "event title"}, {"datetime", "string", "start time, ISO-8601, e.g. 2026-09-02T09:00:00"}},
        {"title", "datetime"});
    t["show_on_map"] =
        toolSchema("Show a place on a map", {{"location", "string", "address or place name"}}, {"location"});
    t["create_contact"] = toolSchema("Save a contact",
                                     {{"firstName", "string", "given name"},
                                      {"lastName", "string", "family name"},
                                      {"phone", "string", "phone number"},
                                      {"email", "string", "email address"}},
                                     {"firstName"});
    t["get_battery_status"] = toolSchema("Battery level and charging state of the device", {}, {});
    t["get_device_info"] = toolSchema("Information about the device", {}, {});
    t["flashlight_on"] = toolSchema("Turn the device flashlight (torch) on", {}, {});
    t["flashlight_off"] = toolSchema("Turn the device flashlight (torch) off", {}, {});
    t["set_ringer_mode"] =
        toolSchema("Set the ringer to normal, vibrate or silent",
                   {{"mode", "string", "the ringer mode to set", {"normal", "vibrate", "silent"}}}, {"mode"});
    t["open_wifi_settings"] = toolSchema("Open the device Wi-Fi settings screen", {}, {});
    t["skill_list"] = toolSchema("List the skills available to the user", {}, {});
    t["app_list"] = toolSchema("List the user's mini-apps", {}, {});
    // "field" is required in what the model sees, but enforceableRequiredArgs leaves it out, so a
    // plan without it still passes that check. "unit" and "placeholder" are optional in both.
    t["app_create"] = toolSchema(
        "Create a mini-app for the user from a template",
        {{"slug", "string", "short lowercase id, e.g. habit_tracker"},
         {"name", "string", "display name, e.g. Habit Tracker"},
         {"template",
          "string",
          "which app template to build from",
          {"tracker", "counter", "checklist", "notes", "calculator", "converter", "randomizer", "countdown"}},
         {"field", "string", "the thing being recorded, e.g. steps, ml, pages, minutes"},
         {"unit", "string", "unit of measurement, optional"},
         {"placeholder", "string", "input hint, optional"}},
        {"slug", "name", "template", "field"});
    // "glob" is treated like "field" of app_create: required in the schema, dropped by
    // enforceableRequiredArgs, which returns just "path" for this tool.
    t["find_files"] = toolSchema(
        "Find files by glob under a directory",
        {{"path", "string", "absolute directory to search"}, {"glob", "string", "filename glob, e.g. *.pdf"}},
        {"path", "glob"});
    t["grep"] = toolSchema(
        "Search file contents",
        {{"path", "string", "absolute directory to search"}, {"pattern", "string", "regular expression to find"}},
        {"path", "pattern"});
    t["list_dir"] = toolSchema("List a directory", {{"path", "string", kSchemaAbsolutePath}}, {"path"});
    t["read_file"] = toolSchema("Read a file", {{"path", "string", kSchemaAbsolutePath}}, {"path"});
    t["stat_file"] = toolSchema("File size and timestamps", {{"path", "string", kSchemaAbsolutePath}}, {"path"});
    t["extract_text"] = toolSchema("Extract text from a document", {{"path", "string", kSchemaAbsolutePath}}, {"path"});
    return t;
  }();
  return table;
}

// The composed argument is deliberately missing from the schema: write_file shows the router only
// "path", while composed names "content" as the argument still to be written. The pointer refers
// to a string literal, so it needs no owner.
struct SplitEntry {
  ToolArgs toolSchema;
  const char* composed;
};

// A plain vector searched from the front, which is enough for eight entries. A name belongs in one
// table only: findToolSchema would take the eligible entry, while composedArgFor would still
// report a composed argument from here.
const std::vector<std::pair<std::string, SplitEntry>>& splitTable() {
  static const std::vector<std::pair<std::string, SplitEntry>> table = {
      {"write_file",
       {toolSchema("Write content to a file", {{"path", "string", kSchemaAbsolutePath}}, {"path"}), "content"}},
      {"create_file", {toolSchema("Create a file", {{"path", "string", kSchemaAbsolutePath}}, {"path"}), "content"}},
      {"wiki_write",
       {toolSchema("Write a wiki page", {{"wiki", "string", "wiki name"}, {"title", "string", "page title"}},
                   {"wiki", "title"}),
        "content"}},
      {"kb_add_chunk",
       {toolSchema("Add a note to a knowledge base", {{"kb_id", "string", "knowledge base id from kb_list"}},
                   {"kb_id"}),
        "content"}},
      {"send_email",
       {toolSchema("Send an email",
                   {{"to", "string", "recipient email address"}, {"subject", "string", "subject line"}}, {"to"}),
        "body"}},
      {"clipboard_write", {toolSchema("Put text on the clipboard", {}, {}), "text"}},
      {"share_text", {toolSchema("Share text to another app", {}, {}), "text"}},
      {"notify_user", {toolSchema("Show the user a notification", {}, {}), "text"}},
  };
  return table;
}

// The pointer leads into the static table and stays valid; null means the tool is not a write
// tool.
const SplitEntry* findSplitEntry(const std::string& name) {
  for (const auto& [key, value] : splitTable())
    if (key == name) return &value;
  return nullptr;
}

// The toolSchema of a known tool, the fully planned table first.
const ToolArgs* findToolSchema(const QString& name) {
  // The JSON keys are UTF-8 std::string, so the name is converted once and used for both lookups.
  const std::string key = name.toStdString();
  // Dereferencing the iterator gives the stored value, and its address is returned without copying
  // the schema.
  if (const auto it = eligibleTable().find(key); it != eligibleTable().end()) return &*it;
  if (const SplitEntry* entry = findSplitEntry(key)) return &entry->toolSchema;
  return nullptr;
}

}  // namespace

// Each map is a copy, so callers may change the result without touching the tables. An empty
// result means that no name was known.
std::vector<ToolArgs> SnorrelToolSchemas::forTools(const QStringList& names) {
  std::vector<ToolArgs> out;
  for (const QString& name : names) {
    const ToolArgs* found = findToolSchema(name);
    if (!found) continue;
    ToolArgs tool = ToolArgs::object();
    // The name goes in first because the key order is kept: the model reads name, description,
    // parameters.
    tool["name"] = name.toStdString();
    // Reading a missing key through a const JSON object is undefined, not an error that can be
    // caught. It holds here because toolSchema writes both keys into each entry.
    tool["description"] = (*found)["description"];
    tool["parameters"] = (*found)["parameters"];
    out.push_back(std::move(tool));
  }
  return out;
}

// Covers both tables, not only the eligible one: write_file, foo, calculator gives write_file,
// calculator. A repeated name stays repeated.
QStringList SnorrelToolSchemas::eligibleNames(const QStringList& names) {
  QStringList out;
  for (const QString& name : names)
    if (findToolSchema(name)) out << name;
  return out;
}

// Asks the eligible table alone. clipboard_write has empty properties too, but gives false, since
// its "text" still has to be composed; an unknown name also gives false.
bool SnorrelToolSchemas::takesNoArguments(const QString& name) {
  const auto it = eligibleTable().find(name.toStdString());
  return it != eligibleTable().end() && (*it)["parameters"]["properties"].empty();
}

// The names are plain ASCII literals, so the Latin-1 conversion loses nothing.
std::optional<QString> SnorrelToolSchemas::composedArgFor(const QString& name) {
  if (const SplitEntry* entry = findSplitEntry(name.toStdString())) return QString::fromLatin1(entry->composed);
  return std::nullopt;
}

// An empty list has two meanings, an unknown tool or a tool that requires nothing; descriptionFor
// can tell them apart. For app_create the result is slug, name, template.
QStringList SnorrelToolSchemas::enforceableRequiredArgs(const QString& name) {
  const ToolArgs* found = findToolSchema(name);
  if (!found) return {};
  QStringList out;
  // Keeps the schema's order. Reading an element as a string would throw on another JSON type, but
  // toolSchema puts only strings into this array.
  for (const auto& item : (*found)["parameters"]["required"]) {
    const QString arg = QString::fromStdString(item.get<std::string>());
    // The app fills these itself when the model leaves them out.
    if ((name == u"app_create" && arg == u"field") || (name == u"find_files" && arg == u"glob")) continue;
    out << arg;
  }
  return out;
}

// Works for both tables; none means that the tool may not be planned.
std::optional<QString> SnorrelToolSchemas::descriptionFor(const QString& name) {
  const ToolArgs* found = findToolSchema(name);
  if (!found) return std::nullopt;
  return QString::fromStdString((*found)["description"].get<std::string>());
}

}  // namespace corvelle::app
