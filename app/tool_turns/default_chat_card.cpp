// The card tool turns use in chats without an agentic character of their own.

#include "tool_turns/chat_tool_policy.h"

#include <QTimeZone>

namespace corvelle::app {

// Builds one fixed agentic card on the first call and returns a reference to that same object
// afterwards. Its two allowlists are the raw input of ChatToolPolicy::resolve, which still filters
// them by the person's switches and the folder scope and picks one by model tier.
const CharacterCard& defaultChatCard() {
  static const CharacterCard card = [] {
    CharacterCard c;
    c.id = QStringLiteral("__default_chat__");
    c.name = QStringLiteral("Assistant");
    c.isBuiltIn = true;
    // A fixed UTC instant keeps the card the same at each start and in each time zone.
    c.createdAt = QDateTime(QDate(2026, 1, 1), QTime(0, 0), QTimeZone::utc());
    CharacterCapabilities caps;
    // resolve disables tools unless this is true and the autonomy is something other than None.
    caps.agentic = true;
    caps.autonomy = CharacterAutonomy::Assisted;
    caps.memoryEnabled = true;
    caps.mascot = false;
    // Order matters for tools outside the priority order: they are trimmed from the end, so
    // create_calendar_event goes before notify_user.
    caps.toolAllowlist = {"get_current_datetime",
                          "calculator",
                          "currency_convert",
                          "convert_units",
                          "web_search",
                          "wikipedia_search",
                          "read_url",
                          "open_url",
                          "get_weather",
                          "get_weather_forecast",
                          "get_air_quality",
                          "show_on_map",
                          "memory_search",
                          "memory_remember",
                          "memory_list",
                          "kb_list",
                          "kb_search",
                          "kb_get_chunk",
                          "wiki_list",
                          "wiki_pages",
                          "wiki_read",
                          "wiki_write",
                          "app_list",
                          "notes_search",
                          "notes_list",
                          "note_get",
                          "clipboard_read",
                          "clipboard_write",
                          "get_battery_status",
                          "get_device_info",
                          "flashlight_on",
                          "flashlight_off",
                          "set_ringer_mode",
                          "open_wifi_settings",
                          "schedule_reminder",
                          "schedule_list",
                          "schedule_cancel",
                          "notify_user",
                          "create_calendar_event"};
    // Each name here is also in the full list. With these eleven usable and room in the budget,
    // growth stops at sixteen, adding kb_list, notes_list, app_list, wiki_list and wiki_read if
    // they are usable.
    caps.compactToolAllowlist = {"get_current_datetime", "calculator",     "web_search",       "read_url",
                                 "get_weather",          "memory_search",  "memory_remember",  "kb_search",
                                 "notes_search",         "clipboard_read", "schedule_reminder"};
    c.capabilities = caps;
    return c;
  }();
  return card;
}

}  // namespace corvelle::app
