/*
 * Keeps two kinds of per-tool choice in the app's preferences and describes the built-in tools for
 * the settings page. The on/off switches live in a set in memory that is read once from storage
 * and written back whole after a change, so a change must wait for the first read. The "always
 * allow" answers have no such copy: they go to the preferences on each call. The catalogue is a
 * fixed table of families whose texts come from the current language; its other functions search
 * that table, and descriptions fall back to the tool registry.
 */
#include "tools/tool_prefs.h"

#include "l10n/gen/app_localizations.h"
#include "platform/preferences.h"
#include "tools/tool_registry.h"

#include <QHash>
#include <QSet>

#include <algorithm>

namespace corvelle::app {

namespace {

// The list holds the tools that are off, so a tool that is not in it, such as a newly added one,
// counts as on.
const QString kDisabledKey = QStringLiteral("disabled_agent_tools");

// The one set behind the AgentToolPrefs methods. It is created on first use, so it does not depend
// on the order in which globals are initialised.
QSet<QString>& disabledSet() {
  static QSet<QString> set;
  return set;
}

// Tells "not read yet" from "read, and nothing is switched off"; an empty set looks the same in
// both cases.
bool& switchesLoaded() {
  static bool loaded = false;
  return loaded;
}

// Writes the whole set, replacing the stored list. QSet has no fixed iteration order, so the names
// are sorted to make equal sets give equal lists: move and grep are stored as grep, move.
void saveDisabled() {
  QStringList names(disabledSet().begin(), disabledSet().end());
  std::sort(names.begin(), names.end());
  try {
    platform::Preferences::instance().setStringList(kDisabledKey, names);
  } catch (const std::exception&) {
    // Best effort: the switches in memory stay as set.
  }
}

}  // namespace

// Replaces the set in memory with the stored list; with no stored list the set becomes empty and
// everything is on. If the read throws, the flag stays false and the next ensureLoaded() tries
// again. Calling this directly rereads the preferences even when they were loaded before.
QCoro::Task<> AgentToolPrefs::load() {
  try {
    const auto stored = platform::Preferences::instance().getStringList(kDisabledKey);
    disabledSet() = stored ? QSet<QString>(stored->begin(), stored->end()) : QSet<QString>();
    switchesLoaded() = true;
  } catch (const std::exception&) {
  }
  co_return;
}

// Once a load has succeeded this returns without touching the preferences.
QCoro::Task<> AgentToolPrefs::ensureLoaded() {
  if (switchesLoaded()) co_return;
  auto loading = load();
  co_await std::move(loading);
}

// Looks only at memory and cannot wait for a load, so callers that need the stored answer await
// ensureLoaded() first. A name that no tool has also counts as enabled.
bool AgentToolPrefs::isEnabled(const QString& toolName) { return !disabledSet().contains(toolName); }

// The name is taken by value because the coroutine may suspend before using it, and a reference
// could then point to a string that is gone. Setting a switch to the state it already has leaves
// the set as it was but still writes it.
QCoro::Task<> AgentToolPrefs::setEnabled(QString toolName, bool enabled) {
  // The stored switches first: saving before they were read would drop them.
  auto loading = ensureLoaded();
  co_await std::move(loading);
  if (enabled)
    disabledSet().remove(toolName);
  else
    disabledSet().insert(toolName);
  saveDisabled();
  co_return;
}

// Changes the switches in one pass and saves once at the end, rather than once for each name as
// repeated setEnabled() calls would. Tools not named keep their state.
QCoro::Task<> AgentToolPrefs::setAllEnabled(QStringList toolNames, bool enabled) {
  auto loading = ensureLoaded();
  co_await std::move(loading);
  for (const QString& name : toolNames) {
    if (enabled)
      disabledSet().remove(name);
    else
      disabledSet().insert(name);
  }
  saveDisabled();
  co_return;
}

// With grep off, the input read_file, grep, mkdir gives read_file, mkdir. Repeated names stay
// repeated. Like isEnabled(), this does not load anything.
QStringList AgentToolPrefs::filter(const QStringList& toolNames) {
  QStringList out;
  for (const QString& name : toolNames)
    if (isEnabled(name)) out << name;
  return out;
}

// Clears only the memory; the stored list stays, and the next ensureLoaded() reads it again.
void AgentToolPrefs::resetForTesting() {
  disabledSet().clear();
  switchesLoaded() = false;
}

// Reads the preference each time, so a change counts at once. A missing key gives false, and so
// does a read that throws, which means a storage error does not pass for a standing permission.
QCoro::Task<bool> ToolApprovalPrefs::isAlwaysAllowed(QString toolName) {
  try {
    co_return platform::Preferences::instance().getBool(QString::fromLatin1(kPrefix) + toolName, false);
  } catch (const std::exception&) {
    co_return false;
  }
}

// Nothing is caught here, unlike in saveDisabled(): a failed write reaches the caller who awaits
// the task, so the caller can tell that the answer was not kept.
QCoro::Task<> ToolApprovalPrefs::setAlwaysAllow(QString toolName, bool allow) {
  auto& prefs = platform::Preferences::instance();
  const QString key = QString::fromLatin1(kPrefix) + toolName;
  if (allow)
    prefs.setBool(key, true);
  else
    prefs.remove(key);
  co_return;
}

// There is no separate list of allowed tools; the names are recovered from the keys themselves. A
// preference whose key merely starts with the same prefix would therefore show up as a tool.
QCoro::Task<QStringList> ToolApprovalPrefs::alwaysAllowed() {
  QStringList names;
  auto& prefs = platform::Preferences::instance();
  const QString prefix = QString::fromLatin1(kPrefix);
  for (const QString& key : prefs.getKeys()) {
    if (!key.startsWith(prefix)) continue;
    // The prefix has 18 characters, so "tool_always_allow_grep" gives "grep". A key stored as
    // false is passed over.
    if (prefs.getBool(key).value_or(false)) names << key.mid(prefix.size());
  }
  // The order then does not depend on how the preferences list their keys.
  std::sort(names.begin(), names.end());
  co_return names;
}

namespace tool_catalog {

// Builds a new list on each call, looking up the title and subtitle of each family. Code that
// needs several families should call it once and keep the result.
QList<ToolFamily> families() {
  // Titles and subtitles are read from the message catalogue on each call, so they follow the
  // app's language.
  using Text = QString (AppLocalizations::*)() const;
  // The table below is built once, so a row holds pointers to the text getters instead of the
  // texts. Stored texts would stay in the language of the first call.
  struct Row {
    const char* id;
    Text title;
    Text subtitle;
    // Some of these end in U+FE0F, the variation selector that asks for the emoji form of a
    // character that also has a plain text form. It belongs to the string and must be kept when a
    // row is edited.
    QString emoji;
    QStringList tools;
  };
  // Row order is the order of the result, and familyOf() and catalogedTools() go through it from
  // the top. The id is a fixed key and is not translated. A tool added here needs an entry in
  // toolDescription() as well, or its text comes from the registry.
  static const QList<Row> rows = {
      {"notes",
       &AppLocalizations::toolsCatalogueFamilyNotes,
       &AppLocalizations::toolsCatalogueFamilyNotesSubtitle,
       QString::fromUtf8("\U0001F399\uFE0F"),
       {"notes_search", "notes_list", "note_get"}},
      {"knowledge",
       &AppLocalizations::toolsCatalogueFamilyKnowledge,
       &AppLocalizations::toolsCatalogueFamilyKnowledgeSubtitle,
       QString::fromUtf8("\U0001F4DA"),
       {"kb_list", "kb_search", "kb_get_chunk", "kb_add_chunk"}},
      {"wiki",
       &AppLocalizations::toolsCatalogueFamilyWiki,
       &AppLocalizations::toolsCatalogueFamilyWikiSubtitle,
       QString::fromUtf8("\U0001F5C2\uFE0F"),
       {"wiki_list", "wiki_pages", "wiki_read", "wiki_graph", "wiki_write", "wiki_ingest"}},
      {"memory",
       &AppLocalizations::toolsCatalogueFamilyMemory,
       &AppLocalizations::toolsCatalogueFamilyMemorySubtitle,
       QString::fromUtf8("\U0001F9E0"),
       {"memory_search", "memory_list", "memory_remember", "mem0_search_memory", "mem0_add_memory",
        "mem0_list_memories", "mem0_delete_memory"}},
      {"apps",
       &AppLocalizations::toolsCatalogueFamilyApps,
       &AppLocalizations::toolsCatalogueFamilyAppsSubtitle,
       QString::fromUtf8("\U0001F9E9"),
       {"app_list", "app_create", "skill_list", "skill_create"}},
      {"web",
       &AppLocalizations::toolsCatalogueFamilyWeb,
       &AppLocalizations::toolsCatalogueFamilyWebSubtitle,
       QString::fromUtf8("\U0001F310"),
       {"web_search", "wikipedia_search", "read_url", "http_get", "http_post", "open_url"}},
      {"place",
       &AppLocalizations::toolsCatalogueFamilyPlace,
       &AppLocalizations::toolsCatalogueFamilyPlaceSubtitle,
       QString::fromUtf8("\U0001F324\uFE0F"),
       {"get_weather", "get_weather_forecast", "get_air_quality", "show_on_map"}},
      {"calc",
       &AppLocalizations::toolsCatalogueFamilyCalc,
       &AppLocalizations::toolsCatalogueFamilyCalcSubtitle,
       QString::fromUtf8("\U0001F9EE"),
       {"calculator", "advanced_calculator", "currency_convert", "convert_units"}},
      {"scheduling",
       &AppLocalizations::toolsCatalogueFamilyScheduling,
       &AppLocalizations::toolsCatalogueFamilySchedulingSubtitle,
       QString::fromUtf8("\u23F0"),
       {"get_current_datetime", "calculate_date", "schedule_reminder", "schedule_list", "schedule_cancel",
        "schedule_check", "notify_user"}},
      {"device",
       &AppLocalizations::toolsCatalogueFamilyDevice,
       &AppLocalizations::toolsCatalogueFamilyDeviceSubtitle,
       QString::fromUtf8("\U0001F4F1"),
       {"get_battery_status", "get_device_info", "clipboard_read", "clipboard_write", "flashlight_on", "flashlight_off",
        "set_ringer_mode", "open_wifi_settings", "take_photo"}},
      {"comms",
       &AppLocalizations::toolsCatalogueFamilyComms,
       &AppLocalizations::toolsCatalogueFamilyCommsSubtitle,
       QString::fromUtf8("\u2709\uFE0F"),
       {"send_email", "send_sms", "send_sms_intent", "create_contact", "share_text", "create_calendar_event"}},
      {"files",
       &AppLocalizations::toolsCatalogueFamilyFiles,
       &AppLocalizations::toolsCatalogueFamilyFilesSubtitle,
       QString::fromUtf8("\U0001F4C1"),
       {"list_dir", "read_file", "stat_file", "find_files", "grep", "extract_text", "write_file", "create_file",
        "edit_file", "apply_patch", "mkdir", "rename", "move", "delete", "download_file"}},
  };
  const AppLocalizations& texts = AppLocalizations::current();
  QList<ToolFamily> out;
  // Each member pointer is called on the current catalogue object, which is where the language
  // takes effect.
  for (const Row& row : rows)
    out.append({QString::fromLatin1(row.id), (texts.*row.title)(), (texts.*row.subtitle)(), row.emoji, row.tools});
  return out;
}

// The contains() check keeps the first place of a name that is listed in two families, so the
// result has no duplicates.
QStringList catalogedTools() {
  QStringList out;
  for (const auto& family : families())
    for (const QString& name : family.tools)
      if (!out.contains(name)) out << name;
  return out;
}

// The table is asked first, so for a name in it the catalogue text wins even if the registry holds
// a tool with that name and its own description.
QString toolDescription(const QString& toolName) {
  // What the person reads about each catalogued tool; a tool outside the catalogue (an MCP
  // server's) describes itself.
  using Text = QString (AppLocalizations::*)() const;
  // Built once and holding getters rather than texts, for the same reason as the rows in
  // families().
  static const QHash<QString, Text> described = {
      {"memory_list", &AppLocalizations::toolsCatalogueMemoryList},
      {"memory_search", &AppLocalizations::toolsCatalogueMemorySearch},
      {"memory_remember", &AppLocalizations::toolsCatalogueMemoryRemember},
      {"kb_list", &AppLocalizations::toolsCatalogueKbList},
      {"kb_search", &AppLocalizations::toolsCatalogueKbSearch},
      {"kb_get_chunk", &AppLocalizations::toolsCatalogueKbGetChunk},
      {"notes_list", &AppLocalizations::toolsCatalogueNotesList},
      {"notes_search", &AppLocalizations::toolsCatalogueNotesSearch},
      {"note_get", &AppLocalizations::toolsCatalogueNoteGet},
      {"wiki_list", &AppLocalizations::toolsCatalogueWikiList},
      {"wiki_pages", &AppLocalizations::toolsCatalogueWikiPages},
      {"wiki_read", &AppLocalizations::toolsCatalogueWikiRead},
      {"wiki_graph", &AppLocalizations::toolsCatalogueWikiGraph},
      {"wiki_ingest", &AppLocalizations::toolsCatalogueWikiIngest},
      {"get_current_datetime", &AppLocalizations::toolsCatalogueGetCurrentDatetime},
      {"calculator", &AppLocalizations::toolsCatalogueCalculator},
      {"currency_convert", &AppLocalizations::toolsCatalogueCurrencyConvert},
      {"convert_units", &AppLocalizations::toolsCatalogueConvertUnits},
      {"web_search", &AppLocalizations::toolsCatalogueWebSearch},
      {"wikipedia_search", &AppLocalizations::toolsCatalogueWikipediaSearch},
      {"read_url", &AppLocalizations::toolsCatalogueReadUrl},
      {"http_get", &AppLocalizations::toolsCatalogueHttpGet},
      {"open_url", &AppLocalizations::toolsCatalogueOpenUrl},
      {"get_weather", &AppLocalizations::toolsCatalogueGetWeather},
      {"get_weather_forecast", &AppLocalizations::toolsCatalogueGetWeatherForecast},
      {"get_air_quality", &AppLocalizations::toolsCatalogueGetAirQuality},
      {"clipboard_read", &AppLocalizations::toolsCatalogueClipboardRead},
      {"schedule_reminder", &AppLocalizations::toolsCatalogueScheduleReminder},
      {"schedule_list", &AppLocalizations::toolsCatalogueScheduleList},
      {"schedule_cancel", &AppLocalizations::toolsCatalogueScheduleCancel},
      {"create_calendar_event", &AppLocalizations::toolsCatalogueCreateCalendarEvent},
      {"show_on_map", &AppLocalizations::toolsCatalogueShowOnMap},
      {"create_contact", &AppLocalizations::toolsCatalogueCreateContact},
      {"get_battery_status", &AppLocalizations::toolsCatalogueGetBatteryStatus},
      {"get_device_info", &AppLocalizations::toolsCatalogueGetDeviceInfo},
      {"flashlight_on", &AppLocalizations::toolsCatalogueFlashlightOn},
      {"flashlight_off", &AppLocalizations::toolsCatalogueFlashlightOff},
      {"set_ringer_mode", &AppLocalizations::toolsCatalogueSetRingerMode},
      {"open_wifi_settings", &AppLocalizations::toolsCatalogueOpenWifiSettings},
      {"skill_list", &AppLocalizations::toolsCatalogueSkillList},
      {"app_list", &AppLocalizations::toolsCatalogueAppList},
      {"app_create", &AppLocalizations::toolsCatalogueAppCreate},
      {"find_files", &AppLocalizations::toolsCatalogueFindFiles},
      {"grep", &AppLocalizations::toolsCatalogueGrep},
      {"list_dir", &AppLocalizations::toolsCatalogueListDir},
      {"read_file", &AppLocalizations::toolsCatalogueReadFile},
      {"stat_file", &AppLocalizations::toolsCatalogueStatFile},
      {"extract_text", &AppLocalizations::toolsCatalogueExtractText},
      {"write_file", &AppLocalizations::toolsCatalogueWriteFile},
      {"create_file", &AppLocalizations::toolsCatalogueCreateFile},
      {"wiki_write", &AppLocalizations::toolsCatalogueWikiWrite},
      {"kb_add_chunk", &AppLocalizations::toolsCatalogueKbAddChunk},
      {"send_email", &AppLocalizations::toolsCatalogueSendEmail},
      {"clipboard_write", &AppLocalizations::toolsCatalogueClipboardWrite},
      {"share_text", &AppLocalizations::toolsCatalogueShareText},
      {"notify_user", &AppLocalizations::toolsCatalogueNotifyUser},
      {"advanced_calculator", &AppLocalizations::toolsCatalogueAdvancedCalculator},
      {"calculate_date", &AppLocalizations::toolsCatalogueCalculateDate},
      {"apply_patch", &AppLocalizations::toolsCatalogueApplyPatch},
      {"delete", &AppLocalizations::toolsCatalogueDelete},
      {"edit_file", &AppLocalizations::toolsCatalogueEditFile},
      {"download_file", &AppLocalizations::toolsCatalogueDownloadFile},
      {"http_post", &AppLocalizations::toolsCatalogueHttpPost},
      {"mem0_add_memory", &AppLocalizations::toolsCatalogueMem0AddMemory},
      {"mem0_delete_memory", &AppLocalizations::toolsCatalogueMem0DeleteMemory},
      {"mem0_list_memories", &AppLocalizations::toolsCatalogueMem0ListMemories},
      {"mem0_search_memory", &AppLocalizations::toolsCatalogueMem0SearchMemory},
      {"mkdir", &AppLocalizations::toolsCatalogueMkdir},
      {"schedule_check", &AppLocalizations::toolsCatalogueScheduleCheck},
      {"move", &AppLocalizations::toolsCatalogueMove},
      {"rename", &AppLocalizations::toolsCatalogueRename},
      {"send_sms", &AppLocalizations::toolsCatalogueSendSms},
      {"skill_create", &AppLocalizations::toolsCatalogueSkillCreate},
      {"send_sms_intent", &AppLocalizations::toolsCatalogueSendSmsIntent},
      {"take_photo", &AppLocalizations::toolsCatalogueTakePhoto},
  };
  // The iterator yields a pointer to a getter, which is then called on the current catalogue:
  // "grep" ends up calling toolsCatalogueGrep().
  if (const auto it = described.find(toolName); it != described.end()) return (AppLocalizations::current().*(*it))();
  if (const auto tool = ToolRegistry::instance().getTool(toolName)) return tool->description;
  return {};
}

// Returns a copy, because the list it searches is a temporary. The first family that lists the
// tool wins, and a tool outside the catalogue gives nullopt. Each call builds the full list with
// its texts, so a loop over many tools does better with one families() result.
std::optional<ToolFamily> familyOf(const QString& toolName) {
  for (const auto& family : families())
    if (family.tools.contains(toolName)) return family;
  return std::nullopt;
}

}  // namespace tool_catalog

}  // namespace corvelle::app
