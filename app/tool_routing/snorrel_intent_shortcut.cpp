/*
 * Recognises common requests by regular expression and turns each into a short action phrase, a
 * list of candidate tools and sometimes ready-made arguments. A message is trimmed, checked for
 * length and against a few veto patterns, then tried against one table from top to bottom. The
 * first row that matches, has an offered tool and gives a non-empty action wins, so specific rows
 * must stand before general ones. The table is built on first use and only read afterwards; its
 * rows hold callbacks that take their data from the regex match.
 */
#include "tool_routing/snorrel_intent_shortcut.h"

#include "agents/model/ecma_regex.h"
#include "tools/builtin/calculator_tool.h"

#include <QList>

#include <functional>
#include <utility>

namespace corvelle::app {

namespace {

using Match = QRegularExpressionMatch;

// Table rows ignore case, so captured text keeps the user's spelling and each callback must lower
// it where the case matters.
QRegularExpression tablePattern(const QString& pattern) {
  return ecmaRegex(pattern, QRegularExpression::CaseInsensitiveOption, EcmaFlag::dollarEndOnly);
}

// Case-sensitive, for text clean-up. Patterns with letters in them need input that is already
// lower case, or they miss "Times" and "Plus".
QRegularExpression textPattern(const QString& pattern) {
  return ecmaRegex(pattern, QRegularExpression::NoPatternOption, EcmaFlag::dollarEndOnly);
}

// One table row. The callbacks receive the match of this row's own pattern, so their group numbers
// must be kept in step with its parentheses.
struct Shortcut {
  QRegularExpression pattern;
  // An empty result rejects the match, and the scan goes on with the next row.
  std::function<QString(const Match&)> action;
  QStringList tools;
  // When set, this replaces the fixed tool list, for patterns whose captured noun decides the
  // tool. An empty list rejects the row.
  std::function<QStringList(const Match&)> toolsFor;
  // May be unset or return nothing. The row still matches then, only without arguments.
  std::function<std::optional<ToolArgs>(const Match&)> args;
};

QString group(const Match& m, int n) { return m.hasCaptured(n) ? m.captured(n) : QString(); }

// Strips any mix of closing punctuation and blanks: "Oslo tomorrow?! " becomes "Oslo tomorrow".
// Punctuation inside the text stays.
QString trimTail(const QString& text) {
  static const QRegularExpression tail = textPattern(QStringLiteral(R"re([?.!,\s]+$)re"));
  return text.trimmed().remove(tail);
}

// A tail of mere punctuation adds nothing: "list files" with "?" stays "list files", without a
// trailing blank.
QString join(const QString& prefix, const QString& tail) {
  const QString rest = trimTail(tail);
  return rest.isEmpty() ? prefix : prefix + QLatin1Char(' ') + rest;
}

QStringList names(std::initializer_list<const char*> list) {
  QStringList out;
  for (const char* n : list) out.append(QString::fromUtf8(n));
  return out;
}

// Tests prefixes so that singular and plural both fit, as in "skill" and "skills". Contacts give
// an empty list, which makes matchFor skip the row.
QStringList whatDoIHaveToolsFor(const Match& m) {
  const QString g = group(m, 1).toLower();
  if (g.startsWith(u"wiki")) return names({"wiki_list"});
  if (g.startsWith(u"knowledge")) return names({"kb_list"});
  if (g.startsWith(u"skill")) return names({"skill_list"});
  if (g.startsWith(u"app")) return names({"app_list"});
  if (g.startsWith(u"reminder") || g.startsWith(u"alarm")) return names({"schedule_list"});
  if (g.startsWith(u"note") || g.startsWith(u"document")) return names({"kb_list"});
  if (g.startsWith(u"contact")) return {};
  if (g.startsWith(u"file")) return names({"find_files", "list_dir"});
  return {};
}

// Narrows the row's wide tool list to the noun that was asked for: "list my alarms" leaves only
// schedule_list. Knowledge bases, documents and notes reach the last line, so a noun newly added
// to the pattern also ends up at kb_list unless it gets a branch here.
QStringList listToolsFor(const Match& m) {
  const QString g = group(m, 1).toLower();
  if (g.startsWith(u"reminder") || g.startsWith(u"alarm")) return names({"schedule_list"});
  if (g.startsWith(u"file") || g == u"directories" || g.startsWith(u"folder")) return names({"find_files", "list_dir"});
  if (g.startsWith(u"page")) return names({"wiki_pages"});
  if (g.startsWith(u"wiki")) return names({"wiki_list"});
  if (g.startsWith(u"app")) return names({"app_list"});
  if (g.startsWith(u"skill")) return names({"skill_list"});
  if (g.startsWith(u"contact")) return {};
  return names({"kb_list"});
}

// Compares whole words, since the row's pattern captures singular nouns only. A noun added to that
// pattern needs a branch here too, or the empty list makes the row useless for it.
QStringList createToolsFor(const Match& m) {
  const QString g = group(m, 1).toLower();
  if (g == u"wiki page" || g == u"page") return names({"wiki_write"});
  if (g == u"file" || g == u"document") return names({"create_file"});
  if (g == u"note") return names({"kb_add_chunk"});
  if (g == u"reminder") return names({"schedule_reminder"});
  if (g == u"event") return names({"create_calendar_event"});
  if (g == u"contact") return names({"create_contact"});
  if (g == u"app") return names({"app_create"});
  return {};
}

ToolArgs args1(const char* key, const QString& value) {
  ToolArgs a = ToolArgs::object();
  a[key] = value.toStdString();
  return a;
}

// Takes at most one opener, so "could you email" fits but "could you please email" does not. It
// anchors the pattern at the start of the message and has no capturing group, so it does not shift
// the numbers of the groups after it.
const QString kPolite = QStringLiteral(R"re(^\s*(?:please\s+|can\s+you\s+|could\s+you\s+|would\s+you\s+)?)re");
// Carries one capturing group of its own. Each use in a pattern takes up a group number, which the
// currency rows count on.
const QString kCurrencies = QStringLiteral(
    "((?:usd|eur|gbp|aud|cad|jpy|inr|nzd|chf|cny|sgd|zar|aed|sek|nok|dkk|pln|mxn|brl|krw|hkd|thb|idr|php|vnd|try|"
    "rub|ils|sar))");
// The whole opener is optional and the apostrophe may be curly, straight or absent, so "weather in
// Oslo" and "whats the weather in Oslo" both fit.
const QString kWhatThe = QStringLiteral(R"re(^\s*(?:what(?:’|')?s\s+the\s+|what\s+is\s+the\s+)?)re");

// A fixed phrase, or a prefix followed by a group.
std::function<QString(const Match&)> fixed(const char* text) {
  // The returned callback keeps the pointer, not a copy, and the table lives until the program
  // ends. Pass string literals or other text that lasts as long; the same holds for the two
  // helpers below.
  return [text](const Match&) { return QString::fromUtf8(text); };
}
// Keeps closing punctuation: "remind me to call the bank!" gives "reminder to call the bank!".
std::function<QString(const Match&)> prefixTrimmed(const char* prefix) {
  return [prefix](const Match& m) { return QString::fromUtf8(prefix) + group(m, 1).trimmed(); };
}
// Unlike prefixTrimmed, drops closing punctuation, so a place or search term does not end in a
// question mark.
std::function<QString(const Match&)> prefixTail(const char* prefix) {
  return [prefix](const Match& m) { return QString::fromUtf8(prefix) + trimTail(group(m, 1)); };
}

// The row's pattern accepts nearly any "what is ..." question, so this is the real filter. "what
// is 15% of 80?" has a digit and an operator and gives "calculate 15% of 80"; "what is the capital
// of France" has "of" but no digit, gives an empty action and is left to later rows.
QString calculatorAction(const Match& m) {
  static const QRegularExpression digit = textPattern(QStringLiteral(R"re(\d)re"));
  static const QRegularExpression arithmetic = textPattern(QStringLiteral(
      R"re([+\-*/×%^]|\bof\b|\btimes\b|\bplus\b|\bminus\b|\bdivided\b|\bsquared\b|\bmultipl(?:y|ied)\b|\bpercent\b)re"));
  const QString t = trimTail(group(m, 1));
  if (t.contains(digit) && t.contains(arithmetic)) return QStringLiteral("calculate ") + t;
  return {};
}

// The numbers in the comments are row positions counted from 0, and position is priority.
// Inserting or moving a row changes which one answers a message that fits several.
QList<Shortcut> buildTable() {
  QList<Shortcut> t;
  const auto row = [&t](const QString& pattern, std::function<QString(const Match&)> action, QStringList tools) {
    t.append(Shortcut{tablePattern(pattern), std::move(action), std::move(tools), {}, {}});
    // The pointer is good only until the next append, which may move the list's storage. Callers
    // use it at once to set args or toolsFor and must not keep it.
    return &t.last();
  };
  // 0
  row(QStringLiteral(
          R"re(^\s*(?:what|which|anything|everything)\b.*\bremember\b|^\s*what\s+do\s+you\s+know\s+about\s+me\b)re"),
      fixed("list everything you remember about me"), names({"memory_list"}));
  // 1
  row(QStringLiteral(R"re(^\s*(?:please\s+)?remember\s+(?:that\s+)?(.+)$)re"), prefixTrimmed("remember "),
      names({"memory_remember"}))
      ->args = [](const Match& m) -> std::optional<ToolArgs> { return args1("content", trimTail(group(m, 1))); };
  // 2
  {
    // The two halves of the pattern are alternatives: group 1 holds a favourite or the name, group
    // 2 the birthday, and only one of them takes part in a match.
    const auto subject = [](const Match& m) { return (m.hasCaptured(1) ? group(m, 1) : group(m, 2)).trimmed(); };
    row(
        QStringLiteral(R"re(^\s*(?:(?:what(?:’|')?s|what\s+is)\s+my\s+(favou?rite\s+[a-z ]+?|name)|)re"
                       R"re((?:when(?:’|')?s|when\s+is)\s+my\s+(birthday))[\s?.!]*$)re"),
        [subject](const Match& m) { return QStringLiteral("search memory for ") + subject(m); },
        names({"memory_search"}))
        ->args = [subject](const Match& m) -> std::optional<ToolArgs> {
      // The query is lowered while the action keeps the user's case: "What's my Favourite Colour?"
      // searches for "favourite colour".
      return args1("query", subject(m).trimmed().toLower());
    };
  }
  // 3, 4
  row(kWhatThe + QStringLiteral(R"re(weather\s+(?:in|for|at)\s+(.+)$)re"), prefixTail("weather "),
      names({"get_weather"}));
  // Does not overlap with the row above, which needs "weather" directly before "in", "for" or
  // "at". "forecast for Oslo?" becomes "weather forecast Oslo".
  row(kWhatThe + QStringLiteral(R"re(forecast\s+(?:in|for)\s+(.+)$)re"), prefixTail("weather forecast "),
      names({"get_weather_forecast"}));
  // 5
  row(QStringLiteral(R"re(^\s*(?:search|google)\s+(?:the\s+web\s+)?(?:for\s+)?)re"
                     R"re((?!my\s+(?:files?|knowledge\s+base|notes?|wiki|memory)\b)(.+)$)re"),
      prefixTail("web search "), names({"web_search"}));
  // 6, 7
  row(QStringLiteral(R"re(^\s*show\s+(?:me\s+)?(.+?)\s+on\s+(?:a|the)\s+map\b)re"), prefixTrimmed("map "),
      names({"show_on_map"}));
  row(QStringLiteral(R"re(^\s*remind\s+me\s+(.+)$)re"), prefixTrimmed("reminder "), names({"schedule_reminder"}));
  // 8, 9
  row(kPolite + QStringLiteral(R"re(cancel\s+(?:my\s+)?(.+?)\s*(?:reminder|alarm|event)\b)re"),
      prefixTrimmed("cancel reminder "), names({"schedule_cancel"}));
  row(kPolite + QStringLiteral(R"re(schedule\s+(?:a|an|my)?\s*(.+)$)re"), prefixTail("calendar event "),
      names({"create_calendar_event"}));
  // 10, 11
  row(kPolite + QStringLiteral(R"re((?:read|open|fetch|get|visit|browse|summari[sz]e)\s+)re"
                               R"re((?:the\s+\w+\s+(?:from|at)\s+)?(https?://\S+))re"),
      prefixTail("read "), names({"read_url", "open_url", "http_get"}));
  row(
      kPolite + QStringLiteral(R"re((?:summari[sz]e|extract\s+(?:the\s+)?text\s+from|read)\s+)re"
                               R"re(([\w./-]+\.(?:pdf|docx?|txt|md|csv|xlsx?))\b)re"),
      [](const Match& m) { return QStringLiteral("extract text from ") + group(m, 1); }, names({"extract_text"}));
  // 12, 13
  row(
      kPolite + QStringLiteral(R"re((?:how\s+much\s+|how\s+many\s+|what\s+is\s+)?)re") + kCurrencies +
          QStringLiteral(R"re(\s+(?:is|in|to|for)\s+([\d.,]+)\s*)re") + kCurrencies + QStringLiteral(R"re(\b)re"),
      [](const Match& m) {
        // The target currency comes first in this wording, so the groups are swapped: "how many
        // eur is 20 usd" captures eur, 20 and usd, and gives "convert 20 USD to EUR".
        return QStringLiteral("convert ") + group(m, 2) + QLatin1Char(' ') + group(m, 3).toUpper() +
               QStringLiteral(" to ") + group(m, 1).toUpper();
      },
      names({"currency_convert"}));
  row(
      kPolite + QStringLiteral(R"re(([\d.,]+)\s*)re") + kCurrencies + QStringLiteral(R"re(\s+(?:to|in|into)\s+)re") +
          kCurrencies + QStringLiteral(R"re(\b)re"),
      [](const Match& m) {
        // Here the groups are already in the order of the action: "20 usd to eur" gives "convert
        // 20 USD to EUR".
        return QStringLiteral("convert ") + group(m, 1) + QLatin1Char(' ') + group(m, 2).toUpper() +
               QStringLiteral(" to ") + group(m, 3).toUpper();
      },
      names({"currency_convert"}));
  // 14, 15
  row(
      kPolite + QStringLiteral(R"re(convert\s+(.+?)\s+(?:to|into)\s+(.+)$)re"),
      [](const Match& m) {
        // The first group is lazy and ends at the first "to" or "into" that lets the rest match.
        // The wording does not tell units from money, so both converters are candidates.
        return QStringLiteral("convert ") + group(m, 1).trimmed() + QStringLiteral(" to ") + trimTail(group(m, 2));
      },
      names({"convert_units", "currency_convert"}));
  row(
      kPolite + QStringLiteral(R"re(how\s+many\s+([a-z]+)\s+(?:is|are)\s+(.+)$)re"),
      [](const Match& m) {
        // Swaps the groups, as the target unit is named first: "how many feet are 3 metres?" gives
        // "convert 3 metres to feet". Known currency codes with an amount are met earlier, by row
        // 12.
        return QStringLiteral("convert ") + trimTail(group(m, 2)) + QStringLiteral(" to ") + group(m, 1).trimmed();
      },
      names({"convert_units"}));
  // 16
  row(kPolite + QStringLiteral(R"re((?:what(?:’|')?s|what\s+is|calculate|compute)\s+(.+)$)re"), calculatorAction,
      names({"calculator"}))
      ->args = [](const Match& m) { return SnorrelIntentShortcut::calculatorArgs(trimTail(group(m, 1))); };
  // 17, 18
  row(QStringLiteral(R"re(^\s*(?:what(?:’|')?s\s+the\s+time|what\s+time\s+is\s+it)\b)re"), fixed("current time"),
      names({"get_current_datetime"}));
  // "what's my battery" also fits the calculator row above, but without a digit that row's action
  // is empty, so the scan still arrives here.
  row(QStringLiteral(R"re(^\s*(?:how\s+much\s+battery|what(?:’|')?s\s+my\s+battery|how(?:’|')?s\s+my\s+battery|)re"
                     R"re(how\s+is\s+my\s+battery|battery\s+level)\b)re"),
      fixed("battery status"), names({"get_battery_status"}));
  // 19
  row(QStringLiteral(R"re(^\s*(?:(?:how(?:’|')?s|how\s+is|what(?:’|')?s|what\s+is|is)\s+the\s+)?)re"
                     R"re((?:air\s+quality|air\s+pollution|pollution|smog|aqi)\b[^.?!]*?\b(?:in|at|for)\s+)re"
                     R"re((?!.*\b(?:is|was|are|were|be|been|has|have|had|ruined|makes|made|seems|feels|got|keeps)\b))re"
                     R"re((.+)$)re"),
      prefixTail("air quality "), names({"get_air_quality"}));
  // 20, 21, 22
  row(
      QStringLiteral(
          R"re(^\s*(?:[^,?!]{0,60},\s*)?(?:please\s+|can\s+you\s+|could\s+you\s+|would\s+you\s+)?)re"
          R"re((?:set|switch|put)\s+(?:my\s+|the\s+)?phone\s+(?:to|on)\s+(silent|vibrate|loud|normal|ring)\b)re"),
      [](const Match& m) { return QStringLiteral("set ringer ") + group(m, 1).toLower(); }, names({"set_ringer_mode"}));
  // A short lead-in ending in a comma may come first, as in "It's dark, turn on the torch". It is
  // limited to 60 characters and may not contain a comma, question mark or exclamation mark
  // itself.
  row(
      QStringLiteral(
          R"re(^\s*(?:[^,?!]{0,60},\s*)?(?:please\s+|can\s+you\s+|could\s+you\s+|would\s+you\s+)?)re"
          R"re((?:turn|switch)\s+(?:(on|off)\s+)?(?:the\s+)?(?:flashlight|torch)\s*(?:back\s+)?(on|off)?\b)re"),
      [](const Match& m) {
        // The state may stand before the noun (group 1) or after it (group 2): "turn the torch
        // off" fills only group 2. With neither, the request means on. Both tools are candidates,
        // so the action text is what tells them apart.
        const QString state = m.hasCaptured(1) ? group(m, 1) : m.hasCaptured(2) ? group(m, 2) : QStringLiteral("on");
        return QStringLiteral("flashlight ") + state.toLower();
      },
      names({"flashlight_on", "flashlight_off"}));
  // Shared by the "open" row and the "take me to" row further down, so group 1 must be the
  // settings name in both patterns.
  const auto openSettings = [](const Match& m) {
    return QStringLiteral("open ") + group(m, 1).toLower() + QStringLiteral(" settings");
  };
  row(kPolite + QStringLiteral(R"re(open\s+(?:the\s+)?(wi-?fi|bluetooth)\s+settings\b)re"), openSettings,
      names({"open_wifi_settings"}));
  // 23
  row(
      kPolite +
          QStringLiteral(R"re(list\s+(?:(?:my|the|all)\s+)?(?:(?:my|the)\s+)?)re"
                         R"re((reminders?|alarms?|files?|pages?|wikis?|apps?|skills?|contacts?|knowledge\s+bases?|)re"
                         R"re(documents?|notes?|directories|folders?)\b(.*)$)re"),
      [](const Match& m) { return join(QStringLiteral("list ") + group(m, 1).trimmed(), group(m, 2)); },
      names(
          {"schedule_list", "find_files", "list_dir", "wiki_pages", "wiki_list", "app_list", "skill_list", "kb_list"}))
      ->toolsFor = listToolsFor;
  // 24
  row(
      kPolite +
          QStringLiteral(R"re((?:add|write|create|make)\s+(?:me\s+)?(?:a\s+|an\s+)?(?:new\s+)?(?:wiki\s+)?page\s+)re"
                         R"re((?:titled|called|named|on|about)\s+["\u201c]?(.+?)["\u201d]?\s+(?:to|in|into)\s+)re"
                         R"re((?:my\s+|the\s+)?["\u201c]?(.+?)["\u201d]?\s+wiki[\s.?!]*$)re"),
      [](const Match& m) { return QStringLiteral("write wiki page ") + SnorrelIntentShortcut::titleCase(group(m, 1)); },
      names({"wiki_write"}))
      ->args = [](const Match& m) -> std::optional<ToolArgs> {
    // "add a page about honey bees to my garden wiki" captures the title first and the wiki
    // second, giving wiki "Garden" and title "Honey Bees". The action phrase names only the title,
    // so the wiki is carried by these arguments alone.
    ToolArgs a = ToolArgs::object();
    a["wiki"] = SnorrelIntentShortcut::titleCase(group(m, 2)).toStdString();
    a["title"] = SnorrelIntentShortcut::titleCase(group(m, 1)).toStdString();
    return a;
  };
  // 25: a new wiki's first page bears the wiki's own name.
  row(
      kPolite + QStringLiteral(R"re((?:build|create|make|write|start)\s+(?:me\s+)?(?:a\s+|an\s+|the\s+)?(?:new\s+)?)re"
                               R"re(wiki(?:\s+page)?\s+(?:on|about|for|covering)\s+(.+?)[\s.?!]*$)re"),
      [](const Match& m) { return QStringLiteral("write wiki page ") + SnorrelIntentShortcut::titleCase(group(m, 1)); },
      names({"wiki_write"}))
      ->args = [](const Match& m) -> std::optional<ToolArgs> {
    // This row must stay below the previous one: "create a wiki page about bees in my garden wiki"
    // fits both, and here the name would become "Bees In My Garden Wiki". It must also stay above
    // the general create row, which would match "create a wiki page about bees" without supplying
    // arguments.
    const std::string name = SnorrelIntentShortcut::titleCase(group(m, 1)).toStdString();
    ToolArgs a = ToolArgs::object();
    a["wiki"] = name;
    a["title"] = name;
    return a;
  };
  // 26
  row(
      kPolite + QStringLiteral(R"re((?:create|make|write|save)\s+(?:a\s+|an\s+|the\s+)?(?:new\s+)?)re"
                               R"re((wiki\s+page|file|note|page|document|reminder|event|contact|app)\b(.*)$)re"),
      [](const Match& m) { return join(group(m, 1).toLower(), group(m, 2)); },
      names({"wiki_write", "create_file", "kb_add_chunk", "schedule_reminder", "create_calendar_event",
             "create_contact", "app_create"}))
      ->toolsFor = createToolsFor;
  // 27
  row(
      kPolite + QStringLiteral(R"re((?:email|send\s+an?\s+email\s+to)\s+([\w.+-]+@[\w.-]+)\b(.*)$)re"),
      [](const Match& m) { return join(QStringLiteral("email ") + group(m, 1), group(m, 2)); }, names({"send_email"}));
  // 28, 29, 30
  row(kPolite + QStringLiteral(R"re(copy\s+(.+?)\s+to\s+(?:my\s+|the\s+)?clipboard\b)re"),
      prefixTrimmed("clipboard write "), names({"clipboard_write"}));
  row(QStringLiteral(R"re(^\s*(?:what(?:(?:’|')?s|\s+is)\s+(?:in\s+|on\s+)?(?:my|the)\s+clipboard|)re"
                     R"re(read\s+(?:my|the)\s+clipboard)\b)re"),
      fixed("read clipboard"), names({"clipboard_read"}));
  // "add my dentist to contacts" gives "create contact my dentist". The lazy group stops before
  // the first "to contacts" or "to my contacts".
  row(kPolite + QStringLiteral(R"re(add\s+(.+?)\s+to\s+(?:my\s+)?contacts\b)re"), prefixTrimmed("create contact "),
      names({"create_contact"}));
  // 31
  row(
      QStringLiteral(R"re(^\s*what\s+(?:(?:mini|other)\s+)?(wikis?|knowledge\s+bases?|skills?|apps?|reminders?|)re"
                     R"re(alarms?|notes?|documents?|contacts?|files?)\s+)re"
                     R"re((?:do\s+i\s+have|do\s+you\s+have|are\s+there|have\s+i\s+got)\b)re"),
      [](const Match& m) { return QStringLiteral("list ") + group(m, 1).toLower(); },
      names({"wiki_list", "kb_list", "skill_list", "app_list", "schedule_list", "find_files", "list_dir"}))
      ->toolsFor = whatDoIHaveToolsFor;
  // 32, 33
  row(QStringLiteral(R"re(^\s*what\s+(?:device|phone|hardware)\s+am\s+i\s+(?:running\s+)?on\b)re"),
      fixed("device info"), names({"get_device_info"}));
  row(QStringLiteral(R"re(^\s*(?:[^,?!]{0,60},\s*)?(?:please\s+|can\s+you\s+|could\s+you\s+|would\s+you\s+)?)re"
                     R"re(take\s+me\s+to\s+(?:the\s+)?(wi-?fi|bluetooth)\s+settings\b)re"),
      openSettings, names({"open_wifi_settings"}));
  // 34
  row(
      QStringLiteral(R"re(^\s*(?:[^,?!]{0,60},\s*)?(?:please\s+|can\s+you\s+|could\s+you\s+|would\s+you\s+)?)re"
                     R"re((?:put|add)\s+(.+?)\s+in\s+(?:my\s+)?calendar\b(.*)$)re"),
      [](const Match& m) { return join(QStringLiteral("calendar event ") + group(m, 1).trimmed(), group(m, 2)); },
      names({"create_calendar_event"}));
  // 35, 36, 37
  row(
      kPolite + QStringLiteral(R"re((?:write|save)\s+(.+?)\s+to\s+(?:a\s+|the\s+)?file\b(.*)$)re"),
      [](const Match& m) { return join(QStringLiteral("write file ") + group(m, 1).trimmed(), group(m, 2)); },
      names({"write_file"}));
  // Accepts only words that point at something, such as "this" or "the link", so "share my notes"
  // does not match. Only that word is lowered; the tail keeps its case.
  row(
      kPolite + QStringLiteral(R"re(share\s+(this|that|it|these|the\s+link)\b(.*)$)re"),
      [](const Match& m) { return join(QStringLiteral("share ") + group(m, 1).toLower(), group(m, 2)); },
      names({"share_text"}));
  // The tail is optional: "notify me" alone gives the bare phrase, and "notify me at noon." gives
  // "notify me at noon".
  row(
      kPolite + QStringLiteral(R"re((?:send\s+me\s+a\s+notification|notify\s+me)\b(.*)$)re"),
      [](const Match& m) { return join(QStringLiteral("notify me"), group(m, 1)); }, names({"notify_user"}));
  // 38, 39, 40
  row(QStringLiteral(R"re(^\s*what\s+did\s+i\s+tell\s+you\s+about\s+(.+)$)re"), prefixTail("memory search "),
      names({"memory_search"}));
  // Singular and plural lead to the same phrase: "find file budget.xlsx" becomes "find files
  // budget.xlsx".
  row(
      kPolite + QStringLiteral(R"re(find\s+(?:me\s+)?files?\b(.*)$)re"),
      [](const Match& m) { return join(QStringLiteral("find files"), group(m, 1)); }, names({"find_files"}));
  // The name must have an extension and no blanks: "when was notes.txt last modified" gives "file
  // info notes.txt".
  row(
      QStringLiteral(R"re(^\s*when\s+was\s+([\w./-]+\.\w+)\s+(?:last\s+)?(?:modified|changed|updated)\b)re"),
      [](const Match& m) { return QStringLiteral("file info ") + group(m, 1); }, names({"stat_file"}));
  // 41, 42
  row(
      kPolite + QStringLiteral(R"re(how\s+much\s+is\s+(.+?)\s+in\s+([a-z]+)\s*\??$)re"),
      [](const Match& m) {
        // Catches the word order that the coded currency rows miss, and currency names outside
        // their list: "how much is 20 dollars in yen?" gives "convert 20 dollars to yen". The
        // target must be a single word of letters.
        return QStringLiteral("convert ") + group(m, 1).trimmed() + QStringLiteral(" to ") + group(m, 2).trimmed();
      },
      names({"currency_convert"}));
  row(
      kPolite + QStringLiteral(R"re((?:read|open)\s+(?:the\s+)?wiki\s+page\b(.*)$)re"),
      [](const Match& m) { return join(QStringLiteral("read wiki page"), group(m, 1)); }, names({"wiki_read"}));
  return t;
}

// Compiles the patterns once, on the first call. Initialisation of a local static is thread-safe,
// and callers get read-only access.
const QList<Shortcut>& shortcuts() {
  static const QList<Shortcut> table = buildTable();
  return table;
}

// Vetoes for reminiscing. Without them "remember when we went to Rome" would fit row 1 and be
// taken as something to store. The first two match anywhere in the message, and a hit rules out
// the whole table, not just the memory rows.
const QList<QRegularExpression>& neverPatterns() {
  static const QList<QRegularExpression> patterns{tablePattern(QStringLiteral(R"re(\bremember\s+when\b)re")),
                                                  tablePattern(QStringLiteral(R"re(\bremember\s+the\s+time\b)re")),
                                                  tablePattern(QStringLiteral(R"re(^\s*do\s+you\s+remember\b)re"))};
  return patterns;
}

}  // namespace

int SnorrelIntentShortcut::rowCount() { return static_cast<int>(shortcuts().size()); }

// Raises only the first letter of each word and leaves words that equal their upper-case form
// alone: "DIY garden ideas" becomes "DIY Garden Ideas". Double quotes, straight or curly, are
// removed after the tail is trimmed.
QString SnorrelIntentShortcut::titleCase(const QString& text) {
  static const QRegularExpression blanks = textPattern(QStringLiteral(R"re(\s+)re"));
  QString cleaned = trimTail(text);
  cleaned.remove(QLatin1Char('"')).remove(QChar(0x201C)).remove(QChar(0x201D));
  // Skipping empty parts guarantees that each word has a first character for the loop below. Text
  // made only of quotes or blanks gives an empty title.
  QStringList words = cleaned.split(blanks, Qt::SkipEmptyParts);
  for (QString& word : words)
    if (word != word.toUpper()) word[0] = word.at(0).toUpper();
  return words.join(QLatin1Char(' '));
}

// Rewrites spoken arithmetic into symbols and returns nothing if other words or signs remain: "3
// times 4 squared" becomes "3 * 4^2". The calculator row still matches on an empty result; it then
// hands over its action without arguments.
std::optional<ToolArgs> SnorrelIntentShortcut::calculatorArgs(const QString& text) {
  // Removes a comma only between a digit and exactly three more digits: "1,234,567" becomes
  // "1234567", while "3,14" keeps its comma and is refused by the character check below.
  static const QRegularExpression groupComma = textPattern(QStringLiteral(R"re((?<=\d),(?=\d{3}\b))re"));
  static const QRegularExpression percentOf =
      textPattern(QStringLiteral(R"re((\d+(?:\.\d+)?)\s*(?:%|percent)\s+of\s+(\d+(?:\.\d+)?))re"));
  static const QList<std::pair<QRegularExpression, QString>> spoken{
      {textPattern(QStringLiteral(R"re(\s*\bmultiplied\s+by\b\s*)re")), QStringLiteral(" * ")},
      {textPattern(QStringLiteral(R"re(\s*\btimes\b\s*)re")), QStringLiteral(" * ")},
      {textPattern(QStringLiteral(R"re(\s*\bdivided\s+by\b\s*)re")), QStringLiteral(" / ")},
      {textPattern(QStringLiteral(R"re(\s*\bplus\b\s*)re")), QStringLiteral(" + ")},
      {textPattern(QStringLiteral(R"re(\s*\bminus\b\s*)re")), QStringLiteral(" - ")},
      {textPattern(QStringLiteral(R"re(\s*\bsquared\b)re")), QStringLiteral("^2")},
      {textPattern(QStringLiteral(R"re(\s*\bcubed\b)re")), QStringLiteral("^3")},
      {textPattern(QStringLiteral(R"re(\s*×\s*)re")), QStringLiteral(" * ")},
      {textPattern(QStringLiteral(R"re(\s*÷\s*)re")), QStringLiteral(" / ")}};
  static const QRegularExpression digit = textPattern(QStringLiteral(R"re(\d)re"));
  static const QRegularExpression arithmeticOnly = textPattern(QStringLiteral(R"re(^[\d\s.+\-*/^()]+$)re"));
  // Lowering comes first because the spoken patterns are case-sensitive.
  QString expression = text.toLower();
  expression.remove(groupComma);
  // "15% of 1,200" has lost its comma by now and becomes "15 / 100 * 1200". A percent sign without
  // "of" stays in place and fails the character check.
  expression.replace(percentOf, QStringLiteral("\\1 / 100 * \\2"));
  for (const auto& [pattern, replacement] : spoken) expression.replace(pattern, replacement);
  expression = expression.trimmed();
  // The character set has no letters, commas or percent signs, so an untranslated word ends here.
  // The digit test refuses input made of operators alone.
  if (!expression.contains(digit) || !arithmeticOnly.match(expression).hasMatch()) return std::nullopt;
  if (!calculatorAccepts(expression)) return std::nullopt;
  return args1("expression", expression);
}

// Gives the first usable row's result, or nothing if no row fits. The offered set only decides
// whether a row may be used; it does not change the action or the arguments.
std::optional<ShortcutMatch> SnorrelIntentShortcut::matchFor(const QString& message, const QSet<QString>& offered) {
  const QString text = message.trimmed();
  // A message of exactly kMaxMessageChars is still accepted. The length is counted after trimming,
  // in UTF-16 units.
  if (text.isEmpty() || text.size() > kMaxMessageChars) return std::nullopt;
  for (const QRegularExpression& never : neverPatterns())
    if (never.match(text).hasMatch()) return std::nullopt;
  for (const Shortcut& row : shortcuts()) {
    const Match m = row.pattern.match(text);
    if (!m.hasMatch()) continue;
    const QStringList candidates = row.toolsFor ? row.toolsFor(m) : row.tools;
    // One offered candidate is enough, and an empty candidate list never passes.
    const bool offers =
        std::any_of(candidates.begin(), candidates.end(), [&](const QString& tool) { return offered.contains(tool); });
    // Going on gives later rows a chance: "write a document to a file" fits the create row, but if
    // create_file is not offered, the write_file row can still take it.
    if (!offers) continue;
    const QString action = row.action(m).trimmed();
    if (action.isEmpty()) continue;
    // The candidates are returned unfiltered, so the list may name tools that are not in the
    // offered set.
    return ShortcutMatch{action, candidates, row.args ? row.args(m) : std::nullopt};
  }
  return std::nullopt;
}

}  // namespace corvelle::app
