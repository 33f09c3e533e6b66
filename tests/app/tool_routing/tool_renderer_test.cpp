/*
 * Pins the exact text ToolRenderer makes from tool results, and the results for which it gives
 * none. Two builders make the results in memory, so no tool runs. The first test sends a table
 * through renderOne, one result per row; the second passes lists to render, which joins the single
 * texts or gives up on the whole list. In both, std::nullopt means that no text was produced.
 */
#include "tool_routing/tool_renderer.h"

#include <gtest/gtest.h>

#include <optional>

namespace corvelle::app {
namespace {

// Leaves success and error at their defaults, so rows such as "Result: 4" depend on a fresh
// ToolResult counting as successful.
ToolResult ok(const char* tool, const QString& output) {
  ToolResult r;
  r.toolName = QString::fromUtf8(tool);
  r.result = output;
  return r;
}

// Starts from ok, so a failed result can still carry output. That matters when the error is blank:
// with the error "  " and the output "PlatformException: offline", the renderer passes over the
// error, cuts the prefix and ends its text in "offline".
ToolResult failed(const char* tool, std::optional<QString> error, const QString& output = {}) {
  ToolResult r = ok(tool, output);
  r.success = false;
  r.error = std::move(error);
  return r;
}

struct RenderCase {
  const char* name;
  ToolResult result;
  // std::nullopt expects renderOne to decline; an empty string would be a different expectation
  // and would not match it.
  std::optional<QString> expected;
};

// The success flag alone does not settle the wording. A flashlight_on result built by ok still
// reads as a refusal when its JSON says "denied"; message is preferred to reason, and with neither
// the sentence ends without a cause.
TEST(ToolRendererTest, RendersEachKindOfToolOrGivesNone) {
  // Several rows mark a boundary. An empty facts list gives a sentence, but a missing facts key
  // gives std::nullopt; {"ok":true} counts as saved, but the string "yes" does not. Blank list
  // entries are dropped, and a missing count drops its brackets, so Tax with 3 reads "Tax (3
  // documents)" while Misc stays "Misc". In the raw strings \n is still two characters, which the
  // JSON parser turns into a line break.
  const RenderCase cases[] = {
      {"lookup output trimmed", ok("calculator", QStringLiteral("  Result: 4 \n")), QStringLiteral("Result: 4")},
      {"empty lookup", ok("get_current_datetime", QStringLiteral("  ")), QStringLiteral("Done.")},
      {"empty search", ok("web_search", QString()), QStringLiteral("I found nothing for that.")},
      {"search with output", ok("web_search", QStringLiteral("1. A\n2. B")),
       QStringLiteral("Here is what I found:\n1. A\n2. B")},
      {"weather reflowed", ok("get_weather", QStringLiteral("Paris\n\n  12°C  \n  light rain")),
       QStringLiteral("Paris\n\n12°C\n\nlight rain")},
      {"failure without exception prefix", failed("calculator", QStringLiteral(" Exception: bad input ")),
       QStringLiteral("I couldn't do that — bad input")},
      {"failure falls back to output",
       failed("web_search", QStringLiteral("  "), QStringLiteral("PlatformException: offline")),
       QStringLiteral("I couldn't do that — offline")},
      {"tool outside every table", ok("read_file", QStringLiteral("text")), std::nullopt},
      {"device action success", ok("flashlight_on", QStringLiteral(R"({"result":"success"})")),
       QStringLiteral("Flashlight on.")},
      {"device action refused with reason",
       ok("flashlight_on", QStringLiteral(R"({"result":"denied","reason":" no torch "})")),
       QStringLiteral("I couldn't do that — no torch")},
      {"device action message wins over reason",
       ok("set_ringer_mode", QStringLiteral(R"({"result":"x","message":"busy","reason":"other"})")),
       QStringLiteral("I couldn't do that — busy")},
      {"device action without why", ok("open_wifi_settings", QStringLiteral(R"({"result":"x"})")),
       QStringLiteral("I couldn't do that.")},
      {"device action not JSON", ok("flashlight_on", QStringLiteral("on")), std::nullopt},
      {"device action not a map", ok("flashlight_off", QStringLiteral("[1]")), std::nullopt},
      {"memory saved", ok("memory_remember", QStringLiteral(R"({"ok":true})")), QStringLiteral("Saved.")},
      {"memory not saved", ok("memory_remember", QStringLiteral(R"({"ok":"yes"})")),
       QStringLiteral("I couldn't save that.")},
      {"memory list empty", ok("memory_list", QStringLiteral(R"({"facts":[]})")),
       QStringLiteral("I have nothing saved about you yet.")},
      {"memory list blank facts", ok("memory_list", QStringLiteral(R"({"facts":[{"content":"  "},"plain"]})")),
       QStringLiteral("I have nothing saved about you yet.")},
      {"memory list", ok("memory_list", QStringLiteral(R"({"facts":[{"content":" likes tea "},{"content":"Ana"}]})")),
       QStringLiteral("Here is what I remember:\n- likes tea\n- Ana")},
      {"memory list without the key", ok("memory_list", QStringLiteral(R"({"other":[]})")), std::nullopt},
      {"memory search empty", ok("memory_search", QStringLiteral(R"({"result":" "})")), std::nullopt},
      {"kb list with counts",
       ok("kb_list", QStringLiteral(R"({"knowledge_bases":[{"name":"Tax","document_count":3},{"name":"Misc"}]})")),
       QStringLiteral("Your knowledge bases:\n- Tax (3 documents)\n- Misc")},
      {"notes search names a note",
       ok("notes_search",
          QStringLiteral(
              R"({"results":[{"content":"call Bo","at":"9:00"},{"content":""},{"content":"x","title":"Standup"}]})")),
       QStringLiteral("From your voice notes:\n- call Bo  (a note, 9:00)\n- x  (Standup)")},
      {"notes list with dates", ok("notes_list", QStringLiteral(R"({"notes":[{"title":"Idea","date":"2026-09-01"}]})")),
       QStringLiteral("Your voice notes:\n- Idea — 2026-09-01")},
      {"schedule list", ok("schedule_list", QStringLiteral(R"({"checks":[{"title":"Rent","nextRunAt":"Mon"}]})")),
       QStringLiteral("Your scheduled checks:\n- Rent (next: Mon)")},
      {"reminder set at", ok("schedule_reminder", QStringLiteral(R"({"success":true,"local_time":"18:00"})")),
       QStringLiteral("Reminder set for 18:00.")},
      {"reminder refused", ok("schedule_reminder", QStringLiteral(R"({"success":false,"error":" too late "})")),
       QStringLiteral("I couldn't set that reminder — too late")},
      {"reminder refused silently", ok("schedule_reminder", QStringLiteral(R"({})")),
       QStringLiteral("I couldn't set that reminder.")},
      {"clipboard kept as is", ok("clipboard_read", QStringLiteral(R"({"text":"  a\nb "})")),
       QStringLiteral("Your clipboard contains:\n\n  a\nb ")},
      {"clipboard empty", ok("clipboard_read", QStringLiteral(R"({"text":" "})")),
       QStringLiteral("The clipboard is empty.")},
      {"clipboard not text", ok("clipboard_read", QStringLiteral(R"({"text":5})")), std::nullopt},
      {"wiki list of maps and names",
       ok("wiki_list", QStringLiteral(R"({"wikis":[{"wiki":"History","pages":4},"Recipes"]})")),
       QStringLiteral("Your wikis:\n- History (4 pages)\n- Recipes")},
      {"wiki pages header names the wiki",
       ok("wiki_pages", QStringLiteral(R"({"wiki":"History","pages":[{"title":"Rome"}]})")),
       QStringLiteral("Pages in History:\n- Rome")},
      {"wiki read", ok("wiki_read", QStringLiteral(R"({"title":"Rome","content":"Founded…"})")),
       QStringLiteral("Rome\n\nFounded…")},
      {"wiki read without content", ok("wiki_read", QStringLiteral(R"({"title":"Rome"})")), std::nullopt},
      {"wiki write", ok("wiki_write", QStringLiteral(R"({"title":"Rome"})")),
       QStringLiteral("Saved the page \"Rome\".")},
      {"app list empty", ok("app_list", QStringLiteral(R"({"apps":[]})")),
       QStringLiteral("You have no mini apps yet.")},
      {"json tool failing", failed("kb_search", QStringLiteral("Exception: no index")),
       QStringLiteral("I couldn't do that — no index")},
  };
  for (const RenderCase& c : cases) {
    // The rows share one assertion, so without the row's name a failure would not say which case
    // broke.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ToolRenderer::renderOne(c.result), c.expected);
  }
}

// render is all or nothing, so a caller does not get a text that silently leaves one of the
// results out.
TEST(ToolRendererTest, AStepRendersOnlyWhenEveryResultDoes) {
  // No result fails to render here, yet an empty list gives std::nullopt rather than an empty
  // string.
  EXPECT_EQ(ToolRenderer::render({}), std::nullopt);
  // Texts keep the order of the list and are joined by a blank line, each trimmed first.
  EXPECT_EQ(ToolRenderer::render({ok("get_current_datetime", QStringLiteral(" Tue 18:05 ")),
                                  ok("calculator", QStringLiteral("Result: 4"))}),
            QStringLiteral("Tue 18:05\n\nResult: 4"));
  // The calculator text would render alone, but is dropped because read_file has no rendering.
  EXPECT_EQ(ToolRenderer::render({ok("calculator", QStringLiteral("Result: 4")), ok("read_file", QStringLiteral("x"))}),
            std::nullopt);
}

}  // namespace
}  // namespace corvelle::app
