#include "tools/tool_prefs.h"

#include "platform/preferences.h"
#include "tools/tool_registry.h"

#include <QHash>
#include <QSet>

#include <algorithm>

namespace corvelle::app {

namespace {

const QString kDisabledKey = QStringLiteral("disabled_agent_tools");

QSet<QString>& disabledSet() {
  static QSet<QString> set;
  return set;
}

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

QCoro::Task<> AgentToolPrefs::load() {
  try {
    const auto stored = platform::Preferences::instance().getStringList(kDisabledKey);
    disabledSet() = stored ? QSet<QString>(stored->begin(), stored->end()) : QSet<QString>();
  } catch (const std::exception&) {
  }
  co_return;
}

bool AgentToolPrefs::isEnabled(const QString& toolName) { return !disabledSet().contains(toolName); }

QCoro::Task<> AgentToolPrefs::setEnabled(QString toolName, bool enabled) {
  if (enabled)
    disabledSet().remove(toolName);
  else
    disabledSet().insert(toolName);
  saveDisabled();
  co_return;
}

QCoro::Task<> AgentToolPrefs::setAllEnabled(QStringList toolNames, bool enabled) {
  for (const QString& name : toolNames) {
    if (enabled)
      disabledSet().remove(name);
    else
      disabledSet().insert(name);
  }
  saveDisabled();
  co_return;
}

QStringList AgentToolPrefs::filter(const QStringList& toolNames) {
  QStringList out;
  for (const QString& name : toolNames)
    if (isEnabled(name)) out << name;
  return out;
}

void AgentToolPrefs::resetForTesting() { disabledSet().clear(); }

QCoro::Task<bool> ToolApprovalPrefs::isAlwaysAllowed(QString toolName) {
  try {
    co_return platform::Preferences::instance().getBool(QString::fromLatin1(kPrefix) + toolName, false);
  } catch (const std::exception&) {
    co_return false;
  }
}

QCoro::Task<> ToolApprovalPrefs::setAlwaysAllow(QString toolName, bool allow) {
  auto& prefs = platform::Preferences::instance();
  const QString key = QString::fromLatin1(kPrefix) + toolName;
  if (allow)
    prefs.setBool(key, true);
  else
    prefs.remove(key);
  co_return;
}

QCoro::Task<QStringList> ToolApprovalPrefs::alwaysAllowed() {
  QStringList names;
  auto& prefs = platform::Preferences::instance();
  const QString prefix = QString::fromLatin1(kPrefix);
  for (const QString& key : prefs.getKeys()) {
    if (!key.startsWith(prefix)) continue;
    if (prefs.getBool(key).value_or(false)) names << key.mid(prefix.size());
  }
  std::sort(names.begin(), names.end());
  co_return names;
}

namespace tool_catalog {

const QList<ToolFamily>& families() {
  static const QList<ToolFamily> rows = {
      {"notes",
       "Voice notes",
       "Search and read back your own recordings",
       QString::fromUtf8("\U0001F399\uFE0F"),
       {"notes_search", "notes_list", "note_get"}},
      {"knowledge",
       "Knowledge bases",
       "Search the documents you have indexed",
       QString::fromUtf8("\U0001F4DA"),
       {"kb_list", "kb_search", "kb_get_chunk", "kb_add_chunk"}},
      {"wiki",
       "Wiki",
       "Read and write your linked personal wiki",
       QString::fromUtf8("\U0001F5C2\uFE0F"),
       {"wiki_list", "wiki_pages", "wiki_read", "wiki_graph", "wiki_write", "wiki_ingest"}},
      {"memory",
       "Memory",
       "What the assistant remembers about you",
       QString::fromUtf8("\U0001F9E0"),
       {"memory_search", "memory_list", "memory_remember", "mem0_search_memory", "mem0_add_memory",
        "mem0_list_memories", "mem0_delete_memory"}},
      {"apps",
       "Mini apps & skills",
       "Build and run small apps and saved skills",
       QString::fromUtf8("\U0001F9E9"),
       {"app_list", "app_create", "skill_list", "skill_create"}},
      {"web",
       "Web",
       "Search the web and read pages",
       QString::fromUtf8("\U0001F310"),
       {"web_search", "wikipedia_search", "read_url", "http_get", "http_post", "open_url"}},
      {"place",
       "Weather & places",
       "Forecasts, air quality and maps",
       QString::fromUtf8("\U0001F324\uFE0F"),
       {"get_weather", "get_weather_forecast", "get_air_quality", "show_on_map"}},
      {"calc",
       "Calculation",
       "Arithmetic, currency and unit conversion",
       QString::fromUtf8("\U0001F9EE"),
       {"calculator", "advanced_calculator", "currency_convert", "convert_units"}},
      {"scheduling",
       "Time & reminders",
       "The clock, reminders and notifications",
       QString::fromUtf8("\u23F0"),
       {"get_current_datetime", "calculate_date", "schedule_reminder", "schedule_list", "schedule_cancel",
        "schedule_check", "notify_user"}},
      {"device",
       "Device",
       "Read and control this device",
       QString::fromUtf8("\U0001F4F1"),
       {"get_battery_status", "get_device_info", "clipboard_read", "clipboard_write", "flashlight_on", "flashlight_off",
        "set_ringer_mode", "open_wifi_settings", "take_photo"}},
      {"comms",
       "Communication",
       "Email, messages, contacts and the calendar",
       QString::fromUtf8("\u2709\uFE0F"),
       {"send_email", "send_sms", "send_sms_intent", "create_contact", "share_text", "create_calendar_event"}},
      {"files",
       "Files",
       "Only ever inside a folder you have granted",
       QString::fromUtf8("\U0001F4C1"),
       {"list_dir", "read_file", "stat_file", "find_files", "grep", "extract_text", "write_file", "create_file",
        "edit_file", "apply_patch", "mkdir", "rename", "move", "delete", "download_file"}},
  };
  return rows;
}

QStringList catalogedTools() {
  QStringList out;
  for (const auto& family : families())
    for (const QString& name : family.tools)
      if (!out.contains(name)) out << name;
  return out;
}

QString toolDescription(const QString& toolName) {
  static const QHash<QString, QString> fallback = {
      {"advanced_calculator", "Evaluate a longer expression with functions and constants"},
      {"calculate_date", "Add or subtract days from a date"},
      {"apply_patch", "Apply a unified diff to a file"},
      {"delete", "Delete a file or folder"},
      {"edit_file", "Replace a passage inside an existing file"},
      {"download_file", "Download a URL to a file on disk"},
      {"http_post", "Send data to a web address"},
      {"mem0_add_memory", "Store a memory on your configured Mem0 account"},
      {"mem0_delete_memory", "Delete a memory from your Mem0 account"},
      {"mem0_list_memories", "List the memories on your Mem0 account"},
      {"mem0_search_memory", "Search the memories on your Mem0 account"},
      {"mkdir", "Create a folder"},
      {"schedule_check", "Set up a recurring background check"},
      {"move", "Move a file into another folder"},
      {"rename", "Rename a file or folder"},
      {"send_sms", "Send a text message directly"},
      {"skill_create", "Save a reusable multi-step skill"},
      {"send_sms_intent", "Open the messaging app with a message prepared"},
      {"take_photo", "Take a photo with the camera"},
  };
  if (const auto it = fallback.find(toolName); it != fallback.end()) return *it;
  if (const auto tool = ToolRegistry::instance().getTool(toolName)) return tool->description;
  return {};
}

std::optional<ToolFamily> familyOf(const QString& toolName) {
  for (const auto& family : families())
    if (family.tools.contains(toolName)) return family;
  return std::nullopt;
}

}  // namespace tool_catalog

}  // namespace corvelle::app
