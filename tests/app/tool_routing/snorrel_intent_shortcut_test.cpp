/*
 * Checks the table that turns short user messages into a ready action, and two helpers used near
 * it. matchFor takes the message and the names of the offered tools; a match carries the action
 * text, the row's tools and, where they can be worked out from the message, the arguments. The
 * samples run against kAll unless they bring their own set. The regular expression and tool filter
 * tests at the end stand alone.
 */
#include "tool_routing/snorrel_intent_shortcut.h"
#include "agents/model/ecma_regex.h"
#include "agents/tools/agent_tool_registry.h"

#include "router_test_support.h"

#include <gtest/gtest.h>

namespace corvelle::app {
namespace {

using Json = nlohmann::ordered_json;

using router_test::list;

// The offered tools for samples that name none of their own. A row is passed over when none of its
// tools is offered, so a sample for a new row fails here until one of the row's tools is in this
// list.
const QSet<QString> kAll = [] {
  const QStringList names = list({"memory_list",
                                  "memory_remember",
                                  "memory_search",
                                  "get_weather",
                                  "get_weather_forecast",
                                  "web_search",
                                  "show_on_map",
                                  "schedule_reminder",
                                  "schedule_cancel",
                                  "create_calendar_event",
                                  "read_url",
                                  "open_url",
                                  "http_get",
                                  "extract_text",
                                  "currency_convert",
                                  "convert_units",
                                  "calculator",
                                  "get_current_datetime",
                                  "get_battery_status",
                                  "get_air_quality",
                                  "set_ringer_mode",
                                  "flashlight_on",
                                  "flashlight_off",
                                  "open_wifi_settings",
                                  "schedule_list",
                                  "find_files",
                                  "list_dir",
                                  "wiki_pages",
                                  "wiki_list",
                                  "app_list",
                                  "skill_list",
                                  "kb_list",
                                  "wiki_write",
                                  "create_file",
                                  "kb_add_chunk",
                                  "create_contact",
                                  "app_create",
                                  "send_email",
                                  "clipboard_write",
                                  "clipboard_read",
                                  "get_device_info",
                                  "write_file",
                                  "share_text",
                                  "notify_user",
                                  "stat_file",
                                  "wiki_read"});
  // A set has no order, so the tool order the samples expect comes from the table row and not from
  // this list.
  return QSet<QString>(names.begin(), names.end());
}();

// One message and the match it should give. Empty braces for args mean that the match must carry
// no arguments, and empty braces for offered mean kAll.
struct ShortcutCase {
  const char* message;
  const char* action;  // nullptr: no match
  // The row's whole list in its own order, not cut down to the offered tools: the kilometre sample
  // offers only currency_convert and still expects convert_units first.
  QStringList tools;
  std::optional<Json> args;
  std::optional<QSet<QString>> offered;
};

TEST(SnorrelIntentShortcutTest, EveryRowAnswersItsSamples) {
  // Fails as soon as a row is added or removed, a sign that the samples below need the same
  // change.
  ASSERT_EQ(SnorrelIntentShortcut::rowCount(), 43);
  // Action and arguments are cleaned differently: "Remember that my sister is Ana." keeps its full
  // stop in the action but not in content, and "Birthday" is lowered only in query. For sums, 15%
  // of 80 becomes 15 / 100 * 80, 1,250 loses its comma and "4 squared" becomes 4^2. "2 plus two"
  // and the unclosed "(2 + 3" still match but carry no expression. A new wiki without a page title
  // uses its own name for both.
  const ShortcutCase cases[] = {
      {"What do you remember about me?", "list everything you remember about me", list({"memory_list"}), {}, {}},
      {"what do you know about me", "list everything you remember about me", list({"memory_list"}), {}, {}},
      {"Remember that my sister is Ana.",
       "remember my sister is Ana.",
       list({"memory_remember"}),
       Json{{"content", "my sister is Ana"}},
       {}},
      {"What's my favourite colour?",
       "search memory for favourite colour",
       list({"memory_search"}),
       Json{{"query", "favourite colour"}},
       {}},
      {"When is my Birthday", "search memory for Birthday", list({"memory_search"}), Json{{"query", "birthday"}}, {}},
      {"What's the weather in Paris?", "weather Paris", list({"get_weather"}), {}, {}},
      {"forecast for Berlin", "weather forecast Berlin", list({"get_weather_forecast"}), {}, {}},
      {"Search the web for cheap flights", "web search cheap flights", list({"web_search"}), {}, {}},
      {"Search my notes for tax", nullptr, {}, {}, {}},
      {"Search for my notes about tax", "web search for my notes about tax", list({"web_search"}), {}, {}},
      {"Show me Paris on a map", "map Paris", list({"show_on_map"}), {}, {}},
      {"REMIND ME to call mum", "reminder to call mum", list({"schedule_reminder"}), {}, {}},
      {"Please cancel my dentist reminder", "cancel reminder dentist", list({"schedule_cancel"}), {}, {}},
      {"Schedule a meeting with Bo on Friday.",
       "calendar event meeting with Bo on Friday",
       list({"create_calendar_event"}),
       {},
       {}},
      {"Read https://example.com/a", "read https://example.com/a", list({"read_url", "open_url", "http_get"}), {}, {}},
      {"Summarize report.pdf", "extract text from report.pdf", list({"extract_text"}), {}, {}},
      {"How many usd is 100 eur", "convert 100 EUR to USD", list({"currency_convert"}), {}, {}},
      {"100 usd to eur", "convert 100 USD to EUR", list({"currency_convert"}), {}, {}},
      {"convert 5 km to miles",
       "convert 5 km to miles",
       list({"convert_units", "currency_convert"}),
       {},
       QSet<QString>{QStringLiteral("currency_convert")}},
      {"How many feet are 3 meters?", "convert 3 meters to feet", list({"convert_units"}), {}, {}},
      {"What is 15% of 80?", "calculate 15% of 80", list({"calculator"}), Json{{"expression", "15 / 100 * 80"}}, {}},
      {"What is 1,250 times 3", "calculate 1,250 times 3", list({"calculator"}), Json{{"expression", "1250 * 3"}}, {}},
      {"what's 4 squared plus 2",
       "calculate 4 squared plus 2",
       list({"calculator"}),
       Json{{"expression", "4^2 + 2"}},
       {}},
      {"What is 2 plus two", "calculate 2 plus two", list({"calculator"}), {}, {}},
      {"compute (2 + 3", "calculate (2 + 3", list({"calculator"}), {}, {}},
      {"What is the capital of France", nullptr, {}, {}, {}},
      {"What time is it?", "current time", list({"get_current_datetime"}), {}, {}},
      {"How much battery do I have", "battery status", list({"get_battery_status"}), {}, {}},
      {"Air quality in Delhi?", "air quality Delhi", list({"get_air_quality"}), {}, {}},
      {"Air quality in Delhi is terrible", nullptr, {}, {}, {}},
      {"Hey, put my phone on silent", "set ringer silent", list({"set_ringer_mode"}), {}, {}},
      {"Turn the torch off", "flashlight off", list({"flashlight_on", "flashlight_off"}), {}, {}},
      {"Turn on the flashlight", "flashlight on", list({"flashlight_on", "flashlight_off"}), {}, {}},
      {"Switch the flashlight", "flashlight on", list({"flashlight_on", "flashlight_off"}), {}, {}},
      {"Open WiFi settings", "open wifi settings", list({"open_wifi_settings"}), {}, {}},
      {"List my notes", "list notes", list({"kb_list"}), {}, QSet<QString>{QStringLiteral("kb_list")}},
      {"list my reminders for today", "list reminders for today", list({"schedule_list"}), {}, {}},
      {"Add a page titled \u201cRoman roads\u201d to my History wiki",
       "write wiki page Roman Roads",
       list({"wiki_write"}),
       Json{{"wiki", "History"}, {"title", "Roman Roads"}},
       {}},
      {"Create a wiki about ancient Rome.",
       "write wiki page Ancient Rome",
       list({"wiki_write"}),
       Json{{"wiki", "Ancient Rome"}, {"title", "Ancient Rome"}},
       {}},
      {"Create a reminder for 5pm", "reminder for 5pm", list({"schedule_reminder"}), {}, {}},
      {"make a new app for habits", "app for habits", list({"app_create"}), {}, {}},
      {"Email bo@example.com about the trip", "email bo@example.com about the trip", list({"send_email"}), {}, {}},
      {"Copy hello world to the clipboard", "clipboard write hello world", list({"clipboard_write"}), {}, {}},
      {"What's on my clipboard?", "read clipboard", list({"clipboard_read"}), {}, {}},
      {"Add Ana to my contacts", "create contact Ana", list({"create_contact"}), {}, {}},
      {"What wikis do I have", "list wikis", list({"wiki_list"}), {}, {}},
      {"What contacts do I have", nullptr, {}, {}, {}},
      {"What device am I running on", "device info", list({"get_device_info"}), {}, {}},
      {"Ok, take me to the bluetooth settings", "open bluetooth settings", list({"open_wifi_settings"}), {}, {}},
      {"Put lunch with Bo in my calendar for Friday",
       "calendar event lunch with Bo for Friday",
       list({"create_calendar_event"}),
       {},
       {}},
      {"Save these notes to a file named todo.txt",
       "write file these notes named todo.txt",
       list({"write_file"}),
       {},
       {}},
      {"Share this with Ana", "share this with Ana", list({"share_text"}), {}, {}},
      {"Notify me when it's done", "notify me when it's done", list({"notify_user"}), {}, {}},
      {"What did I tell you about my car?", "memory search my car", list({"memory_search"}), {}, {}},
      {"Find me files about taxes", "find files about taxes", list({"find_files"}), {}, {}},
      {"When was notes.txt last modified?", "file info notes.txt", list({"stat_file"}), {}, {}},
      {"How much is 20 pounds in dollars?", "convert 20 pounds to dollars", list({"currency_convert"}), {}, {}},
      {"Read the wiki page about Rome", "read wiki page about Rome", list({"wiki_read"}), {}, {}},
  };
  // Near misses sit beside the hits: "Air quality in Delhi?" matches, but the statement that it is
  // terrible does not, and "Search my notes for tax" matches nothing while "Search for my notes
  // about tax" is a web search.
  for (const ShortcutCase& c : cases) {
    SCOPED_TRACE(c.message);
    // The messages hold curly quotes as UTF-8 bytes, so they are decoded explicitly. value_or
    // falls back to kAll only when the sample gives no set.
    const auto match = SnorrelIntentShortcut::matchFor(QString::fromUtf8(c.message), c.offered.value_or(kAll));
    if (!c.action) {
      // The text after << is evaluated only if the check fails, that is, when a match exists, so
      // reading through match is valid here.
      EXPECT_FALSE(match.has_value()) << match->action.toStdString();
      continue;
    }
    // A missing match ends the whole test, because the checks below read through it; the samples
    // after it are then not run.
    ASSERT_TRUE(match.has_value());
    EXPECT_EQ(match->action, QString::fromUtf8(c.action));
    EXPECT_EQ(match->tools, c.tools);
    // Compares the optionals themselves, so arguments that turn up where none are expected fail
    // just like wrong ones.
    EXPECT_EQ(match->args, c.args);
  }
}

TEST(SnorrelIntentShortcutTest, NeverPatternsAndEmptyMessagesTakeNoShortcut) {
  // Blank text, and sentences that contain "remember" without asking to store or list something.
  // The last one starts like the sample "What do you remember about me?" but goes on differently,
  // so the opening words alone must not be enough.
  for (const char* message :
       {"", "   ", "Do you remember our trip?", "I remember when we met", "what do you remember the time we flew"}) {
    SCOPED_TRACE(message);
    EXPECT_FALSE(SnorrelIntentShortcut::matchFor(QString::fromUtf8(message), kAll).has_value());
  }
}

TEST(SnorrelIntentShortcutTest, AMessageLongerThanAnyRequestTakesNoShortcut) {
  // Several rows backtrack over a long run of blanks (seconds on the UI thread for 100 KB):
  // a shortcut is a short request, so a long message is not searched at all.
  const QString atCap =
      QStringLiteral("remember that ") + QString(SnorrelIntentShortcut::kMaxMessageChars - 14, QLatin1Char('x'));
  // The opening "remember that " is 14 characters long, so the filler brings the message exactly
  // to the limit. If that opening is edited, the 14 has to follow.
  ASSERT_EQ(atCap.size(), SnorrelIntentShortcut::kMaxMessageChars);
  // The limit itself is still allowed; one more character is refused. Since the text matches a row
  // here, the refusal below can only come from its length.
  EXPECT_TRUE(SnorrelIntentShortcut::matchFor(atCap, kAll).has_value());
  EXPECT_FALSE(SnorrelIntentShortcut::matchFor(atCap + QLatin1Char('x'), kAll).has_value());
  // Surrounding blanks are trimmed before the length counts.
  EXPECT_TRUE(SnorrelIntentShortcut::matchFor(QString(5000, QLatin1Char(' ')) + atCap, kAll).has_value());
  // Each line is about 100,000 characters long, with the blanks or repeated words inside the text,
  // where trimming cannot remove them. The third is built from 33,000 times "in ", or 99,000
  // characters.
  for (const QString& line : {QStringLiteral("convert a") + QString(100000, QLatin1Char(' ')) + u'b',
                              QStringLiteral("cancel x") + QString(100000, QLatin1Char(' ')) + u'y',
                              QStringLiteral("air quality in ") + QStringLiteral("in ").repeated(33000) + "is"})
    EXPECT_FALSE(SnorrelIntentShortcut::matchFor(line, kAll).has_value());
}

// The same message does match in the samples above, where currency_convert is offered, so the
// offered set alone decides here.
TEST(SnorrelIntentShortcutTest, ARowWhoseToolsAreNotOfferedFallsThrough) {
  // Row 14 would answer, but neither of its tools is offered, and no later row matches.
  EXPECT_FALSE(
      SnorrelIntentShortcut::matchFor(QStringLiteral("convert 5 km to miles"), {QStringLiteral("calculator")}));
  // "." takes no line break, so a row ending in "(.+)$" cannot cover a second line.
  const auto reminder = SnorrelIntentShortcut::matchFor(QStringLiteral("remind me to call\nmum"), kAll);
  // No match is better than a partial one: a reminder "to call" would silently drop the second
  // line.
  EXPECT_FALSE(reminder.has_value());
}

TEST(SnorrelIntentShortcutTest, TitleCaseKeepsUpperCaseWordsAndDropsQuotes) {
  // The outer blanks, the curly quotes and the closing "?!" go, and the double blank becomes one.
  // "the" and "story" get a capital, while NASA is not lowered to Nasa.
  EXPECT_EQ(SnorrelIntentShortcut::titleCase(QStringLiteral("  \u201cthe NASA  story\u201d?! ")),
            QStringLiteral("The NASA Story"));
}

TEST(EcmaRegexTest, LookbehindDollarEndOnlyAndUnicodeEscapes) {
  QString grouped = QStringLiteral("1,250,000 and 3,25");
  // A comma goes only if a digit stands before it and exactly three digits follow. Both commas in
  // 1,250,000 qualify, since 250 and 000 each end at a word boundary; 3,25 has two digits after
  // its comma and keeps it.
  grouped.remove(ecmaRegex(QStringLiteral(R"((?<=\d),(?=\d{3}\b))")));
  EXPECT_EQ(grouped, QStringLiteral("1250000 and 3,25"));

  // Without the flag "$" also matches before a final line break, which is how Qt's regular
  // expressions behave by default and ECMAScript's do not.
  EXPECT_TRUE(ecmaRegex(QStringLiteral("^a$")).match(QStringLiteral("a\n")).hasMatch());
  // With the flag the line break counts as a character after "a", so the pattern no longer fits.
  // The plain "a" after this shows that the flag does not simply stop "$" from matching.
  EXPECT_FALSE(ecmaRegex(QStringLiteral("^a$"), QRegularExpression::NoPatternOption, EcmaFlag::dollarEndOnly)
                   .match(QStringLiteral("a\n"))
                   .hasMatch());
  EXPECT_TRUE(ecmaRegex(QStringLiteral("^a$"), QRegularExpression::NoPatternOption, EcmaFlag::dollarEndOnly)
                  .match(QStringLiteral("a"))
                  .hasMatch());
  // "$" inside a class and an escaped "\$" stay literal.
  EXPECT_TRUE(ecmaRegex(QStringLiteral(R"(^[$]\$$)"), QRegularExpression::NoPatternOption, EcmaFlag::dollarEndOnly)
                  .match(QStringLiteral("$$"))
                  .hasMatch());
  // Multi-line "$" still ends every line.
  EXPECT_TRUE(ecmaRegex(QStringLiteral("^a$"), QRegularExpression::MultilineOption, EcmaFlag::dollarEndOnly)
                  .match(QStringLiteral("a\nb"))
                  .hasMatch());
  const QRegularExpression quote = ecmaRegex(QStringLiteral(R"(^["\u201c](.+)["\u201d]$)"));
  // An escape left untranslated would make the pattern invalid; this check reports that directly
  // instead of as an empty capture.
  ASSERT_TRUE(quote.isValid());
  EXPECT_EQ(quote.match(QStringLiteral("\u201cRome\u201d")).captured(1), QStringLiteral("Rome"));
}

TEST(ExfiltrationToolsTest, RemovedInOrder) {
  // The two tools that send data out are dropped and the two that fetch it stay in their given
  // order.
  EXPECT_EQ(withoutExfiltrationTools(list({"web_search", "send_email", "http_post", "read_url"})),
            list({"web_search", "read_url"}));
  // Nothing has to remain: with four names that are all filtered, create_contact among them, the
  // result is an empty list.
  EXPECT_EQ(withoutExfiltrationTools(list({"send_sms", "send_sms_intent", "share_text", "create_contact"})),
            QStringList());
}

}  // namespace
}  // namespace corvelle::app
