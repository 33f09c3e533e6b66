/*
 * Turns finished tool results into reply text by looking the tool name up in three places in turn:
 * a map of fixed action sentences, a table of renderers for JSON objects, and two lists of tools
 * whose output is shown as text. The first two decode the output into an object and pick fields
 * through small helpers; the third works on the trimmed text. An empty optional means the output
 * has no form this code can put into words, while a failed call of a tool it knows gets a sentence
 * with the reason. The tables are built on first use and stay unchanged, so no state passes from
 * one call to the next.
 */
#include "tool_routing/tool_renderer.h"

#include "agents/model/ecma_regex.h"

#include <QHash>
#include <QStringList>

#include <functional>

namespace corvelle::app {

namespace {

using Json = nlohmann::ordered_json;
using JsonRenderer = std::function<std::optional<QString>(const Json& map)>;

// The pattern is anchored at the start, so one leading prefix goes and the same word later in the
// text stays: "Exception: no network" becomes "no network".
QString stripExceptionPrefix(const QString& text) {
  static const QRegularExpression prefix = ecmaRegex(QStringLiteral(R"(^(?:Exception|PlatformException):\s*)"));
  QString out = text;
  return out.remove(prefix);
}

// A blank error falls back to the tool's output, since a tool may put its reason there.
QString failureSentence(const ToolResult& result) {
  const QString error = result.error.value_or(QString()).trimmed();
  const QString why = error.isEmpty() ? result.result.trimmed() : error;
  return QStringLiteral("I couldn't do that \u2014 ") + stripExceptionPrefix(why);
}

// The false argument makes the parser return a discarded value instead of throwing, so plain text,
// an empty output and broken JSON all end as an empty optional. Arrays and bare values are turned
// down too, because the renderers look fields up by key.
std::optional<Json> decodeMap(const QString& output) {
  const Json value = Json::parse(output.trimmed().toStdString(), nullptr, false);
  if (value.is_discarded() || !value.is_object()) return std::nullopt;
  return value;
}

// A JSON value as the person reads it: texts without quotes, everything else as written.
QString textOf(const Json& value) {
  // Numbers and booleans come out as JSON writes them, so 3 reads as 3 and true as true; only
  // strings need their quotes taken off.
  if (value.is_string()) return QString::fromStdString(value.get<std::string>());
  return QString::fromStdString(value.dump());
}

// Absent and null are different here: a key holding JSON null comes back as a value, and only a
// missing key gives an empty optional.
std::optional<Json> member(const Json& map, const char* key) {
  const auto it = map.find(key);
  if (it == map.end()) return std::nullopt;
  return *it;
}

// A missing key reads as empty text, which bullets later skips as an item.
QString memberText(const Json& map, const char* key) {
  const auto value = member(map, key);
  return value ? textOf(*value) : QString();
}

// Strict on type: the string "true" or the number 1 does not count, so a success sentence needs a
// real JSON true.
bool isTrue(const Json& map, const char* key) {
  const auto value = member(map, key);
  return value && value->is_boolean() && value->get<bool>();
}

// Separates two cases that callers must not mix up. A missing or non-array value gives an empty
// optional, so nothing is claimed about it; an array without a printable item gives the "empty"
// sentence. With items "likes tea" and a blank one, the result is the header, a line break and "-
// likes tea".
std::optional<QString> bullets(const std::optional<Json>& value, const std::function<QString(const Json&)>& itemText,
                               const QString& empty, const QString& header) {
  if (!value || !value->is_array()) return std::nullopt;
  QStringList lines;
  for (const Json& element : *value) {
    const QString text = itemText(element).trimmed();
    if (!text.isEmpty()) lines.append(QStringLiteral("- ") + text);
  }
  if (lines.isEmpty()) return empty;
  return header + QStringLiteral("\n") + lines.join(QStringLiteral("\n"));
}

// Item text of a map element; other elements give no item.
std::function<QString(const Json&)> mapItem(std::function<QString(const Json&)> fromMap) {
  // The function is moved into the closure, so the returned function owns it and does not depend
  // on the caller's argument.
  return [fromMap = std::move(fromMap)](const Json& element) {
    return element.is_object() ? fromMap(element) : QString();
  };
}

// The closure keeps the bare pointer, not a copy of the key, so the key must outlive the returned
// function. The string literals passed in the table below do.
std::function<QString(const Json&)> keyItem(const char* key) {
  return mapItem([key](const Json& map) { return memberText(map, key); });
}

// The name, then the suffix around the value when the key is present.
std::function<QString(const Json&)> withCount(const char* nameKey, const char* countKey, const char* before,
                                              const char* after) {
  // {"name":"Recipes","document_count":3} with " (" and " documents)" gives "Recipes (3
  // documents)"; without the count key it gives just "Recipes".
  return mapItem([=](const Json& map) {
    QString text = memberText(map, nameKey);
    // The surrounding pieces are read as UTF-8 because one caller passes a dash outside ASCII.
    if (const auto count = member(map, countKey))
      text += QString::fromUtf8(before) + textOf(*count) + QString::fromUtf8(after);
    return text;
  });
}

// Maps a tool name to the function that words its decoded object. The entries see only calls that
// succeeded, as fromJson handles failures first, but the object may still report a refusal of its
// own, which is why several entries test a flag inside it.
const QHash<QString, JsonRenderer>& jsonRenderers() {
  static const QHash<QString, JsonRenderer> table = [] {
    QHash<QString, JsonRenderer> t;
    // Anything but a true "ok" reads as not saved, a missing flag included, so the person is not
    // told of a save that the output does not confirm.
    t.insert(QStringLiteral("memory_remember"), [](const Json& m) -> std::optional<QString> {
      return isTrue(m, "ok") ? QStringLiteral("Saved.") : QStringLiteral("I couldn't save that.");
    });
    t.insert(QStringLiteral("memory_list"), [](const Json& m) {
      return bullets(member(m, "facts"), keyItem("content"), QStringLiteral("I have nothing saved about you yet."),
                     QStringLiteral("Here is what I remember:"));
    });
    // The answer is ready text under one key. When it is blank, no rendering is given instead of a
    // claim that nothing was found.
    t.insert(QStringLiteral("memory_search"), [](const Json& m) -> std::optional<QString> {
      const QString text = memberText(m, "result").trimmed();
      if (text.isEmpty()) return std::nullopt;
      return text;
    });
    t.insert(QStringLiteral("kb_list"), [](const Json& m) {
      return bullets(member(m, "knowledge_bases"), withCount("name", "document_count", " (", " documents)"),
                     QStringLiteral("You have no knowledge bases yet."), QStringLiteral("Your knowledge bases:"));
    });
    t.insert(QStringLiteral("kb_search"), [](const Json& m) {
      return bullets(member(m, "results"), keyItem("content"), QStringLiteral("I found nothing for that."),
                     QStringLiteral("Here is what I found:"));
    });
    t.insert(QStringLiteral("notes_list"), [](const Json& m) {
      return bullets(member(m, "notes"), withCount("title", "date", " \u2014 ", ""),
                     QStringLiteral("You have no voice notes yet."), QStringLiteral("Your voice notes:"));
    });
    // {"content":"call the bank","at":"10:00"} becomes "call the bank  (a note, 10:00)": a missing
    // title is replaced by "a note" and a missing time is left out. An entry without content
    // yields no bullet, even if it has a title.
    t.insert(QStringLiteral("notes_search"), [](const Json& m) {
      const auto item = mapItem([](const Json& e) {
        const QString content = memberText(e, "content");
        if (content.isEmpty()) return QString();
        const auto title = member(e, "title");
        QString text = content + QStringLiteral("  (") + (title ? textOf(*title) : QStringLiteral("a note"));
        if (const auto at = member(e, "at")) text += QStringLiteral(", ") + textOf(*at);
        return text + QStringLiteral(")");
      });
      return bullets(member(m, "results"), item, QStringLiteral("I found nothing in your voice notes for that."),
                     QStringLiteral("From your voice notes:"));
    });
    t.insert(QStringLiteral("schedule_list"), [](const Json& m) {
      return bullets(member(m, "checks"), withCount("title", "nextRunAt", " (next: ", ")"),
                     QStringLiteral("You have no scheduled checks."), QStringLiteral("Your scheduled checks:"));
    });
    // The tool call can succeed while the object says the reminder was not set, so the flag
    // decides first, and the object's own error text is added when it has one.
    t.insert(QStringLiteral("schedule_reminder"), [](const Json& m) -> std::optional<QString> {
      if (isTrue(m, "success")) {
        if (const auto at = member(m, "local_time"))
          return QStringLiteral("Reminder set for ") + textOf(*at) + QStringLiteral(".");
        return QStringLiteral("Reminder set.");
      }
      const QString error = memberText(m, "error").trimmed();
      if (!error.isEmpty()) return QStringLiteral("I couldn't set that reminder \u2014 ") + error;
      return QStringLiteral("I couldn't set that reminder.");
    });
    t.insert(QStringLiteral("schedule_cancel"), [](const Json& m) -> std::optional<QString> {
      return isTrue(m, "ok") ? QStringLiteral("Cancelled.") : QStringLiteral("I couldn't cancel that.");
    });
    // Blankness is tested on a trimmed copy, but the text is shown with its own spacing. A missing
    // or non-string value gives no rendering, so it is not mistaken for an empty clipboard.
    t.insert(QStringLiteral("clipboard_read"), [](const Json& m) -> std::optional<QString> {
      const auto text = member(m, "text");
      if (!text || !text->is_string()) return std::nullopt;
      const QString value = textOf(*text);
      if (value.trimmed().isEmpty()) return QStringLiteral("The clipboard is empty.");
      return QStringLiteral("Your clipboard contains:\n\n") + value;
    });
    // Elements may be objects or bare names, so this entry does without mapItem, which would drop
    // the names. {"wiki":"home","pages":4} becomes "home (4 pages)", "home" stays as it is, and
    // null gives no bullet.
    t.insert(QStringLiteral("wiki_list"), [](const Json& m) {
      const auto item = [](const Json& e) {
        if (e.is_object()) {
          QString text = memberText(e, "wiki");
          if (const auto pages = member(e, "pages"))
            text += QStringLiteral(" (") + textOf(*pages) + QStringLiteral(" pages)");
          return text;
        }
        if (e.is_null()) return QString();
        return textOf(e);
      };
      return bullets(member(m, "wikis"), item, QStringLiteral("You have no wikis yet."), QStringLiteral("Your wikis:"));
    });
    t.insert(QStringLiteral("wiki_pages"), [](const Json& m) {
      return bullets(member(m, "pages"), keyItem("title"), QStringLiteral("That wiki has no pages yet."),
                     QStringLiteral("Pages in ") + memberText(m, "wiki") + QStringLiteral(":"));
    });
    // Both fields are needed; with either one missing the page is left unrendered rather than
    // shown in part.
    t.insert(QStringLiteral("wiki_read"), [](const Json& m) -> std::optional<QString> {
      const auto title = member(m, "title");
      const auto content = member(m, "content");
      if (!title || !content) return std::nullopt;
      return textOf(*title) + QStringLiteral("\n\n") + textOf(*content);
    });
    // The title in the output is the sign that a page was written, so without it no success is
    // reported.
    t.insert(QStringLiteral("wiki_write"), [](const Json& m) -> std::optional<QString> {
      const auto title = member(m, "title");
      if (!title) return std::nullopt;
      return QStringLiteral("Saved the page \"") + textOf(*title) + QStringLiteral("\".");
    });
    t.insert(QStringLiteral("app_list"), [](const Json& m) {
      return bullets(member(m, "apps"), keyItem("name"), QStringLiteral("You have no mini apps yet."),
                     QStringLiteral("Your mini apps:"));
    });
    return t;
  }();
  return table;
}

// Words a device action. The fixed sentence is used only when the object's "result" is exactly the
// string "success"; any other object gives a refusal, and output that is not an object gives no
// rendering.
std::optional<QString> action(const ToolResult& result, const QString& sentence) {
  if (!result.success) return failureSentence(result);
  const auto map = decodeMap(result.result);
  if (!map) return std::nullopt;
  const auto outcome = member(*map, "result");
  if (outcome && outcome->is_string() && outcome->get<std::string>() == "success") return sentence;
  // The choice goes by presence, not content: when "message" exists, "reason" is not looked at,
  // even if the message is blank.
  const QString why = (member(*map, "message") ? memberText(*map, "message") : memberText(*map, "reason")).trimmed();
  if (!why.isEmpty()) return QStringLiteral("I couldn't do that \u2014 ") + why;
  return QStringLiteral("I couldn't do that.");
}

// Failure is checked before decoding, because a failed call need not have left a JSON object
// behind.
std::optional<QString> fromJson(const ToolResult& result, const JsonRenderer& renderer) {
  if (!result.success) return failureSentence(result);
  const auto map = decodeMap(result.result);
  if (!map) return std::nullopt;
  return renderer(*map);
}

// Trims each line, drops blank ones and puts one blank line between the rest, so "Sunny\n\n  12
// degrees\n" becomes "Sunny\n\n12 degrees".
QString reflowWeather(const QString& text) {
  QStringList lines;
  for (const QString& line : text.split(QLatin1Char('\n'))) {
    const QString trimmed = line.trimmed();
    if (!trimmed.isEmpty()) lines.append(trimmed);
  }
  return lines.join(QStringLiteral("\n\n"));
}

}  // namespace

// A new tool needs an entry in exactly one of these tables, as the first match in the order
// actions, JSON renderers, text tools decides the wording.
std::optional<QString> ToolRenderer::renderOne(const ToolResult& result) {
  static const QHash<QString, QString> actions{
      {QStringLiteral("flashlight_on"), QStringLiteral("Flashlight on.")},
      {QStringLiteral("flashlight_off"), QStringLiteral("Flashlight off.")},
      {QStringLiteral("set_ringer_mode"), QStringLiteral("Ringer mode set.")},
      {QStringLiteral("open_wifi_settings"), QStringLiteral("Opened Wi-Fi settings.")}};
  static const QStringList lookups{QStringLiteral("get_current_datetime"), QStringLiteral("get_weather"),
                                   QStringLiteral("get_weather_forecast"), QStringLiteral("get_air_quality"),
                                   QStringLiteral("calculator"),           QStringLiteral("advanced_calculator"),
                                   QStringLiteral("convert_units"),        QStringLiteral("currency_convert")};
  static const QStringList searches{QStringLiteral("web_search"), QStringLiteral("wikipedia_search"),
                                    QStringLiteral("read_url")};
  const QString& name = result.toolName;
  if (const auto it = actions.constFind(name); it != actions.constEnd()) return action(result, *it);
  if (const auto it = jsonRenderers().constFind(name); it != jsonRenderers().constEnd()) return fromJson(result, *it);
  const bool search = searches.contains(name);
  // Unknown names leave before the success check, so even a failed call of such a tool gets no
  // sentence here.
  if (!search && !lookups.contains(name)) return std::nullopt;
  if (!result.success) return failureSentence(result);
  const QString text = result.result.trimmed();
  // An empty output of a successful call still needs a reply; for a search it means no hits, for a
  // lookup just that it ran.
  if (text.isEmpty()) return search ? QStringLiteral("I found nothing for that.") : QStringLiteral("Done.");
  if (name == u"get_weather" || name == u"get_weather_forecast") return reflowWeather(text);
  if (search) return QStringLiteral("Here is what I found:\n") + text;
  return text;
}

std::optional<QString> ToolRenderer::render(const QList<ToolResult>& results) {
  if (results.isEmpty()) return std::nullopt;
  QStringList parts;
  for (const ToolResult& result : results) {
    const auto text = renderOne(result);
    // Stopping here keeps a reply from silently leaving out one of the results.
    if (!text) return std::nullopt;
    parts.append(*text);
  }
  return parts.join(QStringLiteral("\n\n"));
}

}  // namespace corvelle::app
