/*
 * Lets language models that request tools by writing markup into their replies use the tools held
 * in ToolRegistry. The bridge builds the system prompt that teaches the call format, finds a call
 * in a reply, repairs or infers its name and arguments, and words the tool's result for the model.
 * isFunctionGemma splits prompt, parser and result text into two dialects, so the same model id
 * has to be passed at every step. A separate path reads memory requests straight from the user's
 * message, before any reply exists. LocalToolCallScanner watches a growing reply and starts the
 * full parser once it has seen call markup.
 */
#include "tools/local_tools_bridge.h"

#include <QHash>
#include <QRegularExpression>

namespace corvelle::app {

namespace {

using RE = QRegularExpression;
// Lets a dot cross line breaks, since a tag pair and the JSON inside it may span several lines of
// a reply.
constexpr auto kDotAll = RE::DotMatchesEverythingOption;
constexpr auto kNoCase = RE::CaseInsensitiveOption;

// parseFunctionGemmaCall and LocalToolCallScanner share these markers, but the prompt, the shape
// patterns and the cleanup patterns spell them out again. A changed marker has to be changed in
// all of those places.
const QString kStart = QStringLiteral("<start_function_call>");
const QString kEnd = QStringLiteral("<end_function_call>");

// "<name>…</name>" for a tool, compiled once a name. Names come from servers too: escaped,
// so they never act as patterns.
const QRegularExpression& ownTagPattern(const QString& name) {
  static QHash<QString, QRegularExpression> compiled;
  auto it = compiled.find(name);
  if (it == compiled.end()) {
    const QString escaped = QRegularExpression::escape(name);
    QRegularExpression re(QStringLiteral("<") + escaped + QStringLiteral(">(.*?)</") + escaped + u'>',
                          QRegularExpression::DotMatchesEverythingOption);
    re.optimize();
    it = compiled.insert(name, re);
  }
  // The reference points into the hash, and a later insert may move the entries. Match with it at
  // once and do not keep it.
  return *it;
}

bool available(const QString& name) { return ToolRegistry::instance().isToolOffered(name); }

bool containsAny(const QString& text, std::initializer_list<const char*> phrases) {
  for (const char* p : phrases)
    if (text.contains(QString::fromUtf8(p))) return true;
  return false;
}

bool startsWithAny(const QString& text, std::initializer_list<const char*> phrases) {
  for (const char* p : phrases)
    if (text.startsWith(QString::fromUtf8(p))) return true;
  return false;
}

// Replaces the first match of each pattern (case-insensitive), one after another.
QString stripEach(QString text, std::initializer_list<const char*> patterns) {
  for (const char* p : patterns) {
    const RE re(QString::fromUtf8(p), kNoCase);
    const auto m = re.match(text);
    if (m.hasMatch()) text.remove(m.capturedStart(), m.capturedLength());
  }
  return text;
}

// An integer, else a real, else true/false, else the text.
ToolArgs typedValue(const QString& value) {
  // The order gives each text its narrowest type: "42" becomes the integer 42, "3.5" fails the
  // integer test and becomes a real, "True" becomes a boolean and "10:30" stays text.
  bool ok = false;
  const qint64 i = value.toLongLong(&ok, 10);
  if (ok) return i;
  const double d = value.toDouble(&ok);
  if (ok && std::isfinite(d)) return d;
  if (value.compare(QStringLiteral("true"), Qt::CaseInsensitive) == 0) return true;
  if (value.compare(QStringLiteral("false"), Qt::CaseInsensitive) == 0) return false;
  return value.toStdString();
}

// Builds an argument object with one member. The value stays text even if it looks like a number,
// unlike what typedValue does.
ToolArgs single(const char* key, const QString& value) {
  ToolArgs out = ToolArgs::object();
  out[key] = value.toStdString();
  return out;
}

QString enabledToolNames() {
  QStringList names;
  for (const auto& t : ToolRegistry::instance().getEnabledTools()) names << t->name;
  return names.join(QStringLiteral(", "));
}

// Teaches the form that parseGenericToolCall tries first, a tool tag followed by an args tag with
// a JSON object. Very small models get a longer and more insistent wording with right and wrong
// examples. If the tag names change here, the patterns of the parser and of
// extractGenericArguments must change too.
QString genericPrompt(const QString& modelId) {
  const QString tools = enabledToolNames();
  // Asked once and used twice in either wording, because the memory lines belong both in the list
  // of rules and in the list of examples.
  const bool memory = available(QStringLiteral("mem0_add_memory"));
  QString p;
  if (LocalToolsBridge::isVerySmallModel(modelId)) {
    p += QStringLiteral("\n### CRITICAL INSTRUCTIONS - READ CAREFULLY ###\n\nYou have access to these tools: ");
    p += tools;
    p += QStringLiteral(
        "\n\n⚠️ MANDATORY: You MUST use a tool when the user asks about:\n- Weather, news, current events → USE "
        "web_search\n- Math or calculations → USE calculator\n- Any facts you don't know → USE web_search");
    if (memory)
      p += QStringLiteral(
          "\n- \"Remember X\" or \"My favorite is X\" → USE mem0_add_memory\n- \"What do you remember?\" → USE "
          "mem0_search_memory");
    p += QStringLiteral(
        "\n\n📝 EXACT FORMAT YOU MUST USE:\n<tool>TOOL_NAME</tool><args>{\"param\": \"value\"}</args>\n\n✅ CORRECT "
        "EXAMPLES:\nUser: \"What's the weather in London?\"\nResponse: <tool>web_search</tool><args>{\"query\": "
        "\"weather London today\"}</args>\n\nUser: \"Latest AI news\"\nResponse: "
        "<tool>web_search</tool><args>{\"query\": \"latest AI news 2025\"}</args>\n\nUser: \"What is 25 * "
        "4?\"\nResponse: <tool>calculator</tool><args>{\"expression\": \"25 * 4\"}</args>");
    if (memory)
      p += QStringLiteral(
          "\nUser: \"Remember my favorite color is blue\"\nResponse: "
          "<tool>mem0_add_memory</tool><args>{\"content\": \"User's favorite color is blue\"}</args>\n\nUser: "
          "\"What's my favorite color?\"\nResponse: <tool>mem0_search_memory</tool><args>{\"query\": \"favorite "
          "color\"}</args>");
    p += QStringLiteral(
        "\n\n❌ WRONG - DO NOT DO THIS:\n- DO NOT answer questions about weather/news without using web_search\n- DO "
        "NOT make up information you don't know\n- DO NOT forget the <args> tag\n\n🚨 REMEMBER: Current events, "
        "weather, news = ALWAYS use web_search first!\n");
    return p;
  }
  p += QStringLiteral("\nYou have these tools: ");
  p += tools;
  p += QStringLiteral(
      "\n\nIMPORTANT: You MUST use tools for:\n- Current events, news, weather → web_search\n- Math calculations → "
      "calculator\n- Facts you're unsure about → web_search or wikipedia_search");
  if (memory)
    p += QStringLiteral(
        "\n- User asks to remember something → mem0_add_memory\n- User asks what you remember → mem0_search_memory");
  p += QStringLiteral(
      "\n\nFORMAT (use exactly):\n<tool>tool_name</tool><args>{\"key\": \"value\"}</args>\n\nEXAMPLES:\nQ: What's the "
      "weather today? → <tool>web_search</tool><args>{\"query\": \"weather today\"}</args>\nQ: Latest news? → "
      "<tool>web_search</tool><args>{\"query\": \"latest news today\"}</args>\nQ: Calculate 15*7 → "
      "<tool>calculator</tool><args>{\"expression\": \"15*7\"}</args>\n");
  if (memory)
    p += QStringLiteral(
        "Q: Remember my favorite color is blue → <tool>mem0_add_memory</tool><args>{\"content\": \"User's favorite "
        "color is blue\"}</args>\nQ: What's my favorite color? → <tool>mem0_search_memory</tool><args>{\"query\": "
        "\"favorite color\"}</args>");
  p += QStringLiteral("\nNEVER answer current events without using web_search first.\n");
  return p;
}

// Strings come out without their JSON quotes and null as empty text. Other values are written as
// JSON, so a "type" given as a list still appears in the declaration.
QString jsonText(const ToolArgs& v) {
  if (v.is_string()) return QString::fromStdString(v.get<std::string>());
  if (v.is_null()) return QString();
  return QString::fromStdString(v.dump());
}

// Puts one declaration per enabled tool before the instructions. The call format shown here is the
// one that shape1 in parseFunctionGemmaCall reads, so the two have to change together.
QString functionGemmaPrompt() {
  QStringList declarations;
  for (const auto& t : ToolRegistry::instance().getEnabledTools())
    declarations << LocalToolsBridge::toFunctionGemmaDeclaration(*t);
  return QStringLiteral("You are a model that can do function calling with the following functions\n\n") +
         declarations.join(u'\n') +
         QStringLiteral(
             "\n\nWhen the user asks a question that requires external information (weather, news, current events, "
             "calculations), you MUST call the appropriate function.\n\nTo call a function, output "
             "EXACTLY:\n<start_function_call>call:FUNCTION_NAME{param:<escape>value<escape>}<end_function_call>\n\nEx"
             "amples:\nUser: What's the weather in London?\n<start_function_call>call:web_search{query:<escape>weather "
             "London today<escape>}<end_function_call>\n\nUser: Tell me the latest "
             "news\n<start_function_call>call:web_search{query:<escape>latest news "
             "today<escape>}<end_function_call>\n\nUser: Calculate 25 times "
             "4\n<start_function_call>call:calculator{expression:<escape>25 * 4<escape>}<end_function_call>\n\nUser: "
             "What time is it?\n<start_function_call>call:get_current_datetime{}<end_function_call>\n\nIMPORTANT: "
             "Always call a function when you need real-time information. Never refuse - use the tools.");
}

// The last field then carries the whole reply unchanged, whereas a found call carries just the
// text before its markup.
LocalToolCallParse notFound(const QString& reply) {
  return LocalToolCallParse{false, std::nullopt, std::nullopt, reply};
}

// A tool without arguments: no required list (or an empty one) and no properties.
bool takesNoArguments(const Tool& tool) {
  const ToolArgs& p = tool.parameters;
  // Without a schema object there is nothing that could name an argument.
  if (!p.is_object()) return true;
  const auto required = p.find("required");
  // A "required" that is not a list counts as needing arguments here, so a call without them is
  // not accepted on the strength of an odd schema. toFunctionGemmaDeclaration treats the same case
  // as an empty list.
  if (required != p.end() && !(required->is_array() && required->empty())) return false;
  const auto properties = p.find("properties");
  if (properties != p.end() && !(properties->is_object() && properties->empty())) return false;
  return true;
}

// Goes from strict to loose: a plain JSON parse, then a parse after cleanJsonString, then picking
// out quoted pairs by hand. The result is an object in every case, and an empty one if there is no
// args tag.
ToolArgs extractGenericArguments(const QString& reply, const QString& name) {
  static const RE closed(QStringLiteral("<args>(.*?)</args>"), kDotAll);
  // Used when the closing tag is missing. The text then runs from the opening brace up to the next
  // angle bracket or the end of the reply.
  static const RE open(QStringLiteral("<args>\\s*(\\{[^<]*)"), kDotAll);
  auto m = closed.match(reply);
  if (!m.hasMatch()) m = open.match(reply);
  if (!m.hasMatch()) return ToolArgs::object();
  QString text = m.captured(1).trimmed();
  if (m.capturedStart(1) < 0) text = QStringLiteral("{}");
  // Well-formed arguments are taken as they are; only text that does not decode is repaired.
  const ToolArgs strict = ToolArgs::parse(text.toStdString(), nullptr, false);
  // Valid JSON that is not an object, such as a list, gives empty arguments and is not repaired.
  // The strict parse must come first, because cleanJsonString would cut a brace off a valid nested
  // object such as {"a":{"b":1}}.
  if (!strict.is_discarded()) return strict.is_object() ? strict : ToolArgs::object();
  const QString cleaned = LocalToolsBridge::cleanJsonString(text);
  const ToolArgs repaired = ToolArgs::parse(cleaned.toStdString(), nullptr, false);
  if (!repaired.is_discarded()) return repaired.is_object() ? repaired : ToolArgs::object();
  return LocalToolsBridge::extractArgsManually(cleaned, name);
}

}  // namespace

// Prompts

bool LocalToolsBridge::isVerySmallModel(const QString& modelId) {
  const QString id = modelId.toLower();
  return containsAny(id, {"1b", "2b", "0.5b", "500m"});
}

// Decides the dialect for the prompt, the parser, the result text and the scanner. A model that
// got one dialect's prompt must not be read with the other's parser, so all of them ask here.
bool LocalToolsBridge::isFunctionGemma(const QString& modelId) {
  const QString id = modelId.toLower();
  return id.contains(QStringLiteral("functiongemma")) || id.contains(QStringLiteral("function-gemma"));
}

// The tests run from specific to general: the two excluded names lose even if the id also carries
// a large size, known families pass whatever their size, and the rest are judged by size alone.
bool LocalToolsBridge::isModelCompatible(const QString& modelId) {
  if (isFunctionGemma(modelId)) return true;
  const QString id = modelId.toLower();
  if (containsAny(id, {"tinyllama", "phi-2"})) return false;
  if (containsAny(id, {"llama-3", "mistral", "qwen", "openchat", "neural-chat", "starling", "solar", "phi-3", "phi-4",
                       "gemma", "smollm", "deepseek"}))
    return true;
  // For an id outside the lists the first number before a "b" counts: "falcon-7b" gives 7, which
  // is above 2 and passes. An id without such a number is refused.
  static const RE size(QStringLiteral("(\\d+)b"));
  const auto m = size.match(id);
  return m.hasMatch() && m.captured(1).toLongLong() > 2;
}

// Returns an empty text if no tool is enabled, so that the model is not urged to call tools it
// does not have.
QString LocalToolsBridge::generateToolSystemPrompt(const QString& modelId) {
  if (ToolRegistry::instance().getEnabledTools().isEmpty()) return {};
  if (isFunctionGemma(modelId)) return functionGemmaPrompt();
  return genericPrompt(modelId);
}

// Writes a tool's schema in FunctionGemma's own notation, where the escape mark stands on both
// sides of a text in place of quotes. A text property "query" becomes
// query:{description:…,type:…}, with an enum list before the closing brace if the schema has one.
QString LocalToolsBridge::toFunctionGemmaDeclaration(const Tool& tool) {
  const ToolArgs& params = tool.parameters;
  // Reading a missing key from a const JSON object is undefined, so contains has to come before
  // the index. Anything but an object here counts as no properties.
  const ToolArgs properties = params.is_object() && params.contains("properties") && params["properties"].is_object()
                                  ? params["properties"]
                                  : ToolArgs::object();
  QStringList propertyTexts;
  for (auto it = properties.begin(); it != properties.end(); ++it) {
    // A property whose schema is not an object is still declared, with an empty description and
    // the type "string".
    const ToolArgs v = it.value().is_object() ? it.value() : ToolArgs::object();
    QString text = QString::fromStdString(it.key()) + QStringLiteral(":{description:<escape>") +
                   (v.contains("description") ? jsonText(v["description"]) : QString()) +
                   QStringLiteral("<escape>,type:<escape>") +
                   (v.contains("type") ? jsonText(v["type"]) : QStringLiteral("string")) + QStringLiteral("<escape>");
    const auto en = v.find("enum");
    if (en != v.end() && en->is_array() && !en->empty()) {
      QStringList items;
      for (const auto& item : *en) items << QStringLiteral("<escape>") + jsonText(item) + QStringLiteral("<escape>");
      // This text also closes the property's brace, which is why the other branch adds one by
      // itself.
      text += QStringLiteral(",enum:[") + items.join(u',') + QStringLiteral("]}");
    } else {
      text += u'}';
    }
    propertyTexts << text;
  }
  QStringList required;
  // A "required" that is not a list (possible in server schemas) counts as empty.
  if (params.is_object() && params.contains("required") && params["required"].is_array())
    for (const auto& r : params["required"])
      required << QStringLiteral("<escape>") + jsonText(r) + QStringLiteral("<escape>");
  return QStringLiteral("<start_function_declaration>declaration:") + tool.name +
         QStringLiteral("{description:<escape>") + tool.description +
         QStringLiteral("<escape>,parameters:{properties:{") + propertyTexts.join(u',') +
         QStringLiteral("},required:[") + required.join(u',') +
         QStringLiteral("],type:<escape>object<escape>}}<end_function_declaration>");
}

// Parsing

LocalToolCallParse LocalToolsBridge::parseToolCall(const QString& reply, const QString& modelId,
                                                   const QString& userMessage) {
  // The user's message matters just for FunctionGemma, where it can supply a missing tool name or
  // missing arguments. The generic parser works from the reply alone.
  return isFunctionGemma(modelId) ? parseFunctionGemmaCall(reply, userMessage) : parseGenericToolCall(reply);
}

// Works in two stages. First it looks for a tool name in three markup shapes, then it judges from
// the text after that markup whether the call is complete. A call whose arguments are still being
// written is reported as not found, so the method can be run again on a longer reply.
LocalToolCallParse LocalToolsBridge::parseGenericToolCall(const QString& reply) {
  auto& reg = ToolRegistry::instance();
  QString name;
  qsizetype markupStart = -1;
  qsizetype markupEnd = -1;

  // The last bracket of the closing tag is optional, so a tag cut off just before it still counts.
  // A name found this way is not checked against the registry here.
  static const RE tagged(QStringLiteral("<tool>(.*?)</tool>?"), kDotAll);
  if (const auto m = tagged.match(reply); m.hasMatch()) {
    name = m.captured(1).trimmed();
    markupStart = m.capturedStart();
    markupEnd = m.capturedEnd();
  }
  // Also reached when the tool tags were there but held no name. The tools are tried in registry
  // order, so with several matches the first tool in that order wins, not the one that stands
  // first in the reply.
  if (name.isEmpty()) {
    markupStart = -1;
    for (const auto& tool : reg.getEnabledTools()) {
      // Names come from servers too: escaped, so they never act as patterns.
      if (const auto m = ownTagPattern(tool->name).match(reply); m.hasMatch()) {
        name = tool->name;
        markupStart = m.capturedStart();
        markupEnd = m.capturedEnd();
        break;
      }
    }
  }
  if (name.isEmpty()) {
    // Accepts a name that is wrapped in its own tag, opening tag, name, closing tag. As any word
    // could be written like this, it has to be known to the registry.
    static const RE repeated(QStringLiteral("<(\\w+)>\\1</\\1>"), kDotAll);
    if (const auto m = repeated.match(reply); m.hasMatch() && reg.getTool(m.captured(1))) {
      name = m.captured(1);
      markupStart = m.capturedStart();
      markupEnd = m.capturedEnd();
    }
  }
  if (name.isEmpty() || markupStart < 0) return notFound(reply);
  // Models sometimes write a call like code: "calculator(2+2)" is cut to "calculator".
  if (const qsizetype paren = name.indexOf(u'('); paren >= 0) name = name.left(paren).trimmed();

  // The decision below rests on what follows the markup. Text before it is ordinary prose and says
  // nothing about whether the call is finished.
  const QString rest = reply.mid(markupEnd);
  bool extract = false;
  if (rest.contains(QStringLiteral("<args>"))) {
    static const RE closedArgs(QStringLiteral("<args>.*?</args>"), kDotAll);
    static const RE openArgs(QStringLiteral("<args>\\s*(\\{.*)"), kDotAll);
    static const RE endsWithBrace(QStringLiteral("\\}\\s*$"));
    if (closedArgs.match(rest).hasMatch()) {
      extract = true;
    } else if (const auto m = openArgs.match(rest); m.hasMatch()) {
      const QString body = m.captured(1).trimmed();
      // Without a closing args tag the body must at least end in a brace. {"query": "Lon is still
      // incomplete and is not accepted, while {"query": "London"} is.
      extract = !body.isEmpty() && endsWithBrace.match(body).hasMatch();
    }
  } else {
    const QString trimmed = rest.trimmed();
    // Without an args tag the length of the remaining text decides. Up to 4 characters count as
    // nothing, and the call stands if the tool takes no arguments. From 5 to 29 characters there
    // is no call. From 30 on there is one, unless the text starts with a tag, a quote or a
    // capitalised word, which marks it as prose.
    if (trimmed.size() > 4) {
      static const RE capitalised(QStringLiteral("^[A-Z][a-z]"));
      extract = !trimmed.startsWith(u'<') && !capitalised.match(trimmed).hasMatch() && !trimmed.startsWith(u'"') &&
                !trimmed.startsWith(u'\'') && trimmed.size() > 29;
    } else {
      const auto tool = reg.getTool(name);
      extract = tool && takesNoArguments(*tool);
    }
  }
  if (!extract) return notFound(reply);
  // The arguments are searched in the whole reply, not just in the part after the markup. The text
  // before the markup is kept, and what follows the call is dropped.
  return LocalToolCallParse{true, name, extractGenericArguments(reply, name), reply.left(markupStart).trimmed()};
}

// Repairs the usual slips of models in a flat object: doubled or missing outer braces, a comma
// before the closing brace and keys without quotes. {{query: "x", limit: 5,}} becomes {"query":
// "x","limit": 5}. Empty input becomes {}, which parses as no arguments.
QString LocalToolsBridge::cleanJsonString(const QString& input) {
  QString text = input.trimmed();
  while (text.endsWith(QStringLiteral("}}"))) text.chop(1);
  while (text.startsWith(QStringLiteral("{{"))) text.remove(0, 1);
  if (!text.startsWith(u'{')) text.prepend(u'{');
  if (!text.endsWith(u'}')) text.append(u'}');
  static const RE trailingComma(QStringLiteral(",\\s*}"));
  text.replace(trailingComma, QStringLiteral("}"));
  // Keys that already have quotes do not match, because the pattern wants a word character right
  // after the brace and any spaces. The same holds for the comma in the next pattern.
  static const RE firstKey(QStringLiteral("{\\s*(\\w+)\\s*:"));
  static const RE laterKey(QStringLiteral(",\\s*(\\w+)\\s*:"));
  text.replace(firstKey, QStringLiteral("{\"\\1\":"));
  text.replace(laterKey, QStringLiteral(",\"\\1\":"));
  return text;
}

// The last resort for text that still does not parse after cleaning. For known tools it looks for
// the keys they use, otherwise it takes the first quoted pair. With a missing comma, as in
// {"query": "cats" "n": 2}, web_search still gets the query "cats". If nothing matches, the
// arguments are empty.
ToolArgs LocalToolsBridge::extractArgsManually(const QString& cleaned, const QString& toolName) {
  const auto quotedPair = [&](const QString& key) -> std::optional<QString> {
    const RE re(u'"' + RE::escape(key) + QStringLiteral("\"\\s*:\\s*\"([^\"]*)\""));
    const auto m = re.match(cleaned);
    if (!m.hasMatch()) return std::nullopt;
    return m.captured(1);
  };
  if (toolName == u"web_search" || toolName == u"wikipedia_search") {
    auto query = quotedPair(QStringLiteral("query"));
    if (!query) {
      // cleanJsonString puts quotes around a key just after a brace or a comma. This pattern finds
      // a "query" that stands elsewhere and is still bare.
      static const RE bare(QStringLiteral("query\\s*:\\s*\"([^\"]*)\""));
      if (const auto m = bare.match(cleaned); m.hasMatch()) query = m.captured(1);
    }
    if (query) return single("query", *query);
  } else if (toolName == u"get_weather" || toolName == u"get_weather_forecast") {
    ToolArgs out = ToolArgs::object();
    if (const auto location = quotedPair(QStringLiteral("location"))) out["location"] = location->toStdString();
    if (const auto date = quotedPair(QStringLiteral("date"))) out["date"] = date->toStdString();
    // Either of the two keys is enough. With neither, the search goes on to the general pair
    // below.
    if (!out.empty()) return out;
  } else if (toolName == u"calculator") {
    if (const auto v = quotedPair(QStringLiteral("expression"))) return single("expression", *v);
  } else if (toolName == u"mem0_add_memory") {
    if (const auto v = quotedPair(QStringLiteral("content"))) return single("content", *v);
  } else if (toolName == u"mem0_search_memory" || toolName == u"mem0_list_memories") {
    if (const auto v = quotedPair(QStringLiteral("query"))) return single("query", *v);
  }
  static const RE anyPair(QStringLiteral("\"(\\w+)\"\\s*:\\s*\"([^\"]*)\""));
  if (const auto m = anyPair.match(cleaned); m.hasMatch()) {
    ToolArgs out = ToolArgs::object();
    out[m.captured(1).toStdString()] = m.captured(2).toStdString();
    return out;
  }
  return ToolArgs::object();
}

// Tries three shapes of call from exact to loose, then fills the gaps: a missing name from the
// user's message, a near miss through mapToActualTool, and missing arguments from the message or
// the reply. A call can still come back with empty arguments, which is right for a tool such as
// get_current_datetime.
LocalToolCallParse LocalToolsBridge::parseFunctionGemmaCall(const QString& reply, const QString& userMessage) {
  const bool hasStart = reply.contains(kStart);
  const bool hasEnd = reply.contains(kEnd);
  // A start marker without the end marker means that the call is unfinished, so nothing is guessed
  // from it yet. LocalToolCallScanner relies on the end marker being required.
  if (hasStart && !hasEnd) return notFound(reply);

  QString name;
  ToolArgs args = ToolArgs::object();
  qsizetype markupStart = -1;
  // The long row of optional letters accepts an end marker that breaks off or lacks letters right
  // after the closing brace. The marker still has to appear in full somewhere in the reply because
  // of the check above.
  static const RE shape1(QStringLiteral("<start_function_call>call:(\\w+)\\{([^}]*)\\}</?e?n?d?_?f?u?n?c?t?i?o?n?_?c?a?"
                                        "l?l?>?"),
                         kDotAll);
  static const RE shape2(QStringLiteral("<start_function_call>call\\s+(\\w+)[\\s\\{]?([^<]*)"), kDotAll);
  // Takes whatever stands between the start marker and the next tag. "call:web_search" without
  // braces fails both stricter shapes and ends up here, where namePart drops the "call:" and
  // yields "web_search".
  static const RE shape3(QStringLiteral("<start_function_call>([^<]+)"), kDotAll);
  if (const auto m = shape1.match(reply); m.hasMatch()) {
    name = m.captured(1);
    args = parseFunctionGemmaArgs(m.captured(2));
    markupStart = m.capturedStart();
  } else if (const auto m2 = shape2.match(reply); m2.hasMatch()) {
    name = m2.captured(1);
    args = parseMalformedArgs(m2.captured(2));
    markupStart = m2.capturedStart();
  } else if (const auto m3 = shape3.match(reply); m3.hasMatch()) {
    const QString p = m3.captured(1).trimmed();
    static const RE namePart(QStringLiteral("(?:call[:\\s]?)?(\\w+)"));
    if (const auto n = namePart.match(p); n.hasMatch()) {
      name = n.captured(1);
      args = parseMalformedArgs(p.mid(n.capturedEnd()).trimmed());
    }
    markupStart = m3.capturedStart();
  }

  QString toolName = name;
  // "call" turns up as a name when the model wrote that word and nothing after it. It names no
  // tool, so it is handled like a missing name.
  if (name.isEmpty() || name == u"call") {
    if (!hasEnd) return notFound(reply);
    // Without a start marker the text before the call ends at the end marker.
    markupStart = hasStart ? reply.indexOf(kStart) : reply.indexOf(kEnd);
    const auto inferred = inferToolFromUserMessage(userMessage);
    if (!inferred) return notFound(reply);
    toolName = *inferred;
  }
  // The inferred name goes through here as well, because inferToolFromUserMessage may return a
  // tool that the registry does not have.
  const auto mapped = mapToActualTool(toolName);
  if (!mapped) return notFound(reply);
  // The user's own words come before the reply as a source. Arguments that the model did give are
  // left alone, even if they are incomplete.
  if (args.empty()) {
    if (!userMessage.isEmpty()) args = inferArgumentsFromUserMessage(*mapped, userMessage);
    if (args.empty()) args = inferArgumentsFromContext(*mapped, reply);
  }
  return LocalToolCallParse{true, *mapped, args, reply.left(std::max<qsizetype>(markupStart, 0)).trimmed()};
}

// Reads the regular form, pairs separated by commas with escape marks around the values.
// "days:<escape>3<escape>" gives the integer 3. Pieces without a colon, a key or a value are
// skipped, and a repeated key keeps its last value.
ToolArgs LocalToolsBridge::parseFunctionGemmaArgs(const QString& text) {
  ToolArgs out = ToolArgs::object();
  if (text.isEmpty()) return out;
  for (QString piece : text.split(u',')) {
    piece = piece.trimmed();
    // The first colon separates key from value, so "at:10:30" keeps "10:30" whole.
    const qsizetype colon = piece.indexOf(u':');
    if (piece.isEmpty() || colon < 0) continue;
    const QString key = piece.left(colon).trimmed();
    QString value = piece.mid(colon + 1);
    value.remove(QStringLiteral("</escape>"));
    value.remove(QStringLiteral("<escape>"));
    value = value.trimmed();
    if (key.isEmpty() || value.isEmpty()) continue;
    out[key.toStdString()] = typedValue(value);
  }
  return out;
}

ToolArgs LocalToolsBridge::parseMalformedArgs(const QString& input) {
  ToolArgs out = ToolArgs::object();
  if (input.isEmpty()) return out;
  QString text = input;
  // Has to go before the single percent signs. Once those are gone, the word between them would be
  // left behind in the text.
  text.remove(QStringLiteral("%yield%"));
  for (const char* gone : {"%", "{", "}", "<end_function_call>"}) text.remove(QString::fromLatin1(gone));
  text = text.trimmed();
  if (text.isEmpty()) return out;
  static const RE patterns[] = {
      RE(QStringLiteral("(\\w+)\\s*[=:]\\s*<escape>([^<]*)</?escape>?")),
      RE(QStringLiteral("(\\w+)\\s*[=:]\\s*\"([^\"]*)\"")),
      RE(QStringLiteral("(\\w+)\\s*[=:]\\s*([^\\s,}]+)")),
  };
  // The patterns go from strict to loose, and the first one that yields a pair ends the search.
  // For city="New York" the quoted form gives "New York", whereas the loose one would stop at the
  // space and keep the opening quote.
  for (const RE& re : patterns) {
    auto it = re.globalMatch(text);
    while (it.hasNext()) {
      const auto m = it.next();
      const QString key = m.captured(1).trimmed();
      const QString value = m.captured(2).trimmed();
      if (key.isEmpty() || value.isEmpty()) continue;
      out[key.toStdString()] = typedValue(value);
    }
    if (!out.empty()) break;
  }
  return out;
}

// Tries the exact name, then the aliases, then a partial match in either direction. The name must
// not be empty, since an empty text is contained in any tool's name. parseFunctionGemmaCall sees
// to that by replacing an empty name first.
std::optional<QString> LocalToolsBridge::mapToActualTool(const QString& name) {
  auto& reg = ToolRegistry::instance();
  if (reg.getTool(name)) return name;
  static const QHash<QString, QString> aliases = [] {
    QHash<QString, QString> table;
    const auto add = [&table](std::initializer_list<const char*> names, const char* target) {
      for (const char* n : names) table.insert(QString::fromLatin1(n), QString::fromLatin1(target));
    };
    add({"search", "websearch", "google", "lookup", "find", "news", "weather"}, "web_search");
    add({"calculate", "calc", "math", "compute"}, "calculator");
    add({"time", "date", "datetime", "now", "calculate_date"}, "get_current_datetime");
    add({"wikipedia", "wiki"}, "wikipedia_search");
    add({"remember", "memorize", "store_memory", "add_memory", "save_memory"}, "mem0_add_memory");
    add({"recall", "recall_memory", "search_memory", "get_memory"}, "mem0_search_memory");
    add({"list_memories", "show_memories"}, "mem0_list_memories");
    add({"delete_memory", "forget"}, "mem0_delete_memory");
    return table;
  }();
  const QString lower = name.toLower();
  // An alias counts just if its target is registered. Otherwise the partial match may still help:
  // without web_search, "search" can end up at an enabled wikipedia_search.
  if (const auto it = aliases.find(lower); it != aliases.end() && reg.getTool(*it)) return *it;
  // The first enabled tool in registry order wins, so the outcome for a short name can change with
  // the set of enabled tools.
  for (const auto& tool : reg.getEnabledTools()) {
    const QString toolLower = tool->name.toLower();
    if (toolLower.contains(lower) || lower.contains(toolLower)) return tool->name;
  }
  return std::nullopt;
}

// Results

QString LocalToolsBridge::formatToolResult(const ToolResult& result, const QString& modelId, const QString& toolName) {
  const QString error = result.error.value_or(QString());
  if (!isFunctionGemma(modelId)) {
    return result.success ? QStringLiteral("<result>") + result.result + QStringLiteral("</result>")
                          : QStringLiteral("<result>ERROR: ") + error + QStringLiteral("</result>");
  }
  if (!result.success)
    return QStringLiteral("Function ") + toolName + QStringLiteral(" failed with error: ") + error +
           QStringLiteral(
               "\n\nInform the user that the request could not be completed. Do NOT output any function "
               "calls. Just write a normal response.");
  QString text = result.result;
  // Keeps the text for FunctionGemma to 1500 characters plus a note that it was cut. Generic
  // models get the result in full.
  if (text.size() > 1500) text = text.left(1500) + QStringLiteral("...(truncated)");
  return QStringLiteral("Function ") + toolName + QStringLiteral(" returned:\n") + text +
         QStringLiteral(
             "\n\nNow respond to the user with a helpful summary of this information. Do NOT output any "
             "function calls or special tags. Just write a normal response.");
}

// Removes call markup that the model wrote into its answer. The first three patterns cut from
// their match to the end of the text, so what remains is the prose before the call.
QString LocalToolsBridge::cleanupFunctionGemmaResponse(const QString& reply) {
  QString text = reply;
  static const RE patterns[] = {
      RE(QStringLiteral("<start_function_call>.*"), kDotAll),
      RE(QStringLiteral("<start_function.*"), kDotAll),
      RE(QStringLiteral("call:\\w*.*"), kDotAll),
      RE(QStringLiteral("<start_function_response>.*?<end_function_response>"), kDotAll),
      RE(QStringLiteral("<end_function_call>")),
      RE(QStringLiteral("<end_function_response>")),
      RE(QStringLiteral("\\{\"result\":\\s*\".*?\"\\}"), kDotAll),
  };
  for (const RE& re : patterns) text.remove(re);
  // Removed markup can leave a gap of several blank lines. Three or more line breaks shrink to
  // two, which is one blank line.
  static const RE breaks(QStringLiteral("\\n{3,}"));
  text.replace(breaks, QStringLiteral("\n\n"));
  return text.trimmed();
}

// Intents

ToolPreDetection LocalToolsBridge::preDetectToolFromMessage(const QString& message, bool memoryConfigured) {
  if (message.isEmpty() || !memoryConfigured) return {};
  // The tests compare against lower-case phrases and look at the start of the text, so they need
  // this copy. The extraction below works on the original message to keep the case of names.
  const QString lower = message.toLower().trimmed();
  if (isMemoryStoreRequest(lower) && available(QStringLiteral("mem0_add_memory"))) {
    const QString content = extractMemoryContent(message);
    if (!content.isEmpty()) return {true, QStringLiteral("mem0_add_memory"), single("content", content)};
  }
  if (isMemoryRecallRequest(lower) && available(QStringLiteral("mem0_search_memory")))
    return {true, QStringLiteral("mem0_search_memory"), single("query", extractMemoryQuery(message))};
  if (isMemoryListRequest(lower) && available(QStringLiteral("mem0_list_memories")))
    return {true, QStringLiteral("mem0_list_memories"), ToolArgs::object()};
  return {};
}

// Expects lower-case, trimmed text. Questions are ruled out first, by a question mark or an
// opening question word, because they often contain the same phrases: "what is my favorite color"
// has "my favorite" in it but asks for a memory and does not state one.
bool LocalToolsBridge::isMemoryStoreRequest(const QString& l) {
  if (l.contains(u'?')) return false;
  if (startsWithAny(l, {"what ", "what's ", "whats ", "do you ", "did you ", "can you ", "could you ", "how ", "when ",
                        "where ", "who ", "why "}))
    return false;
  if (startsWithAny(l, {"remember ", "memorize ", "note that ", "save this:", "store this:"})) return true;
  if (containsAny(l, {"please remember", "don't forget", "my favorite", "my favourite"})) return true;
  // Catches plain statements such as "my dog is called Rex". The question "my dog is called rex?"
  // was already refused above and counts as a recall.
  if (l.startsWith(QStringLiteral("my ")) && l.contains(QStringLiteral(" is "))) return true;
  return startsWithAny(
      l, {"i am ", "i'm ", "my name is ", "i live in ", "i work ", "i like ", "i love ", "i prefer ", "i hate "});
}

// Expects lower-case, trimmed text. The spaces around " my " and " i " keep the test to whole
// words, so "what myth is this" does not match.
bool LocalToolsBridge::isMemoryRecallRequest(const QString& l) {
  if (containsAny(l, {"what do you remember", "do you remember", "what did i tell you", "recall ", "what's my ",
                      "what is my ", "whats my ", "what are my ", "what was my ", "tell me my "}))
    return true;
  if (startsWithAny(l, {"what ", "what's "}) && containsAny(l, {" my ", " i "})) return true;
  if (l.startsWith(QStringLiteral("my ")) && l.endsWith(u'?')) return true;
  return l.contains(QStringLiteral("do you know my "));
}

bool LocalToolsBridge::isMemoryListRequest(const QString& l) {
  // "memor" covers both "memory" and "memories".
  if (l.contains(QStringLiteral("list all")) && l.contains(QStringLiteral("memor"))) return true;
  if (l.contains(QStringLiteral("show all")) && l.contains(QStringLiteral("memor"))) return true;
  return containsAny(l, {"all my memories", "everything you remember", "what all do you remember"});
}

QString LocalToolsBridge::extractMemoryContent(const QString& message) {
  return stripEach(message.trimmed(),
                   {"^(please\\s+)?remember\\s+(that\\s+)?", "^(please\\s+)?memorize\\s+(that\\s+)?",
                    "^(please\\s+)?note\\s+(that\\s+)?", "^(please\\s+)?save\\s+(this\\s*)?:?\\s*",
                    "^(please\\s+)?store\\s+(this\\s*)?:?\\s*", "^(please\\s+)?don't\\s+forget\\s+(that\\s+)?"})
      .trimmed();
}

// Turns a question into search words: "What's my favorite color?" loses its opening and then its
// question mark, and "favorite color" remains.
QString LocalToolsBridge::extractMemoryQuery(const QString& message) {
  QString q =
      stripEach(message.trimmed(), {"^(please\\s+)?recall\\s+", "^what\\s+(do\\s+)?you\\s+remember\\s+(about\\s+)?",
                                    "^do\\s+you\\s+remember\\s+(my\\s+)?", "^what('s|s|\\s+is)\\s+my\\s+",
                                    "^what\\s+did\\s+i\\s+tell\\s+you\\s+(about\\s+)?", "^whats\\s+my\\s+"});
  static const RE trailing(QStringLiteral("[?!.]+$"));
  q.remove(trailing);
  q = q.trimmed();
  // Fewer than two characters are no useful search, so a broad query takes their place.
  return q.size() >= 2 ? q : QStringLiteral("user information");
}

// The first group of phrases that matches decides, so their order matters. "Remember the weather"
// goes to mem0_add_memory if that tool is offered, and otherwise to web_search because of
// "weather". An empty message gives nothing, and any other message ends at web_search at the
// latest.
std::optional<QString> LocalToolsBridge::inferToolFromUserMessage(const QString& message) {
  if (message.isEmpty()) return std::nullopt;
  const QString l = message.toLower();
  if (containsAny(l, {"remember", "memorize", "note that", "save this", "store this", "keep in mind", "don't forget",
                      "my favorite", "my favourite", "i like", "i prefer", "i am", "i'm", "my name is"}) &&
      available(QStringLiteral("mem0_add_memory")))
    return QStringLiteral("mem0_add_memory");
  if (containsAny(
          l, {"recall", "what do you remember", "do you remember", "what did i tell you", "what's my", "what is my"}) &&
      available(QStringLiteral("mem0_search_memory")))
    return QStringLiteral("mem0_search_memory");
  if (containsAny(l, {"news", "latest", "current", "today", "recent", "happening", "update", "weather", "temperature",
                      "forecast", "rain", "sunny"}))
    return QStringLiteral("web_search");
  // Recognises a sum without any keyword, such as "12 * 3".
  static const RE arithmetic(QStringLiteral("\\d+\\s*[+\\-*/]\\s*\\d+"));
  if (containsAny(l, {"calculate", "compute", "math"}) || arithmetic.match(l).hasMatch())
    return QStringLiteral("calculator");
  if (containsAny(l, {"time", "date", "day is it", "what day"})) return QStringLiteral("get_current_datetime");
  if (containsAny(l, {"wikipedia", "wiki", "who is", "who was", "history of"}) &&
      ToolRegistry::instance().getTool(QStringLiteral("wikipedia_search")))
    return QStringLiteral("wikipedia_search");
  return QStringLiteral("web_search");
}

// Supplies arguments when the call named a tool but gave none. Tools not handled here get an empty
// object.
ToolArgs LocalToolsBridge::inferArgumentsFromUserMessage(const QString& toolName, const QString& message) {
  const QString trimmed = message.trimmed();
  if (toolName == u"web_search" || toolName == u"wikipedia_search") {
    // The patterns run one after another on what is left, so two openings can go in turn: "please
    // look up what is the capital of France" first loses "please look up" and then "what is the",
    // leaving "capital of France".
    QString q = stripEach(trimmed, {"^(please\\s+)?search\\s+(for\\s+)?", "^(please\\s+)?find\\s+(me\\s+)?",
                                    "^(please\\s+)?look\\s+up\\s+", "^(please\\s+)?tell\\s+me\\s+(about\\s+)?",
                                    "^(please\\s+)?provide\\s+(me\\s+)?(with\\s+)?", "^what\\s+(is|are)\\s+(the\\s+)?",
                                    "^(please\\s+)?get\\s+(me\\s+)?",
                                    "^i\\s+(want|need)\\s+(to\\s+)?(know|learn)\\s+(about\\s+)?"})
                    .trimmed();
    // If almost nothing is left, the openings were the message itself, so the full text is
    // searched.
    if (q.size() < 3) q = trimmed;
    return single("query", q);
  }
  if (toolName == u"calculator") {
    // A bare sum comes first, so "What is 12 * 3 + 4?" gives "12 * 3 + 4" without the question
    // mark. The other two take the rest of the line after their keyword, as in "calculate
    // sqrt(16)".
    static const RE patterns[] = {
        RE(QStringLiteral("(\\d+[\\s]*[+\\-*/^%][\\s]*\\d+(?:[\\s]*[+\\-*/^%][\\s]*\\d+)*)"), kNoCase),
        RE(QStringLiteral("calculate\\s+(.+)"), kNoCase),
        RE(QStringLiteral("what\\s+is\\s+(\\d.+)"), kNoCase),
    };
    for (const RE& re : patterns) {
      const auto m = re.match(message);
      if (m.hasMatch() && !m.captured(1).trimmed().isEmpty()) return single("expression", m.captured(1).trimmed());
    }
    return ToolArgs::object();
  }
  if (toolName == u"mem0_add_memory") {
    const QString content =
        stripEach(trimmed,
                  {"^(please\\s+)?remember\\s+(that\\s+)?", "^(please\\s+)?memorize\\s+(that\\s+)?",
                   "^(please\\s+)?note\\s+(that\\s+)?", "^(please\\s+)?save\\s+(this\\s+)?:?\\s*",
                   "^(please\\s+)?store\\s+(this\\s+)?:?\\s*", "^(please\\s+)?keep\\s+in\\s+mind\\s+(that\\s+)?",
                   "^(please\\s+)?don't\\s+forget\\s+(that\\s+)?"})
            .trimmed();
    return content.isEmpty() ? ToolArgs::object() : single("content", content);
  }
  if (toolName == u"mem0_search_memory") {
    QString q = stripEach(trimmed, {"^(please\\s+)?recall\\s+", "^what\\s+(do\\s+)?you\\s+remember\\s+(about\\s+)?",
                                    "^do\\s+you\\s+remember\\s+", "^what('s|\\s+is)\\s+my\\s+",
                                    "^what\\s+did\\s+i\\s+tell\\s+you\\s+(about\\s+)?"});
    static const RE questionMarks(QStringLiteral("\\?+$"));
    q.remove(questionMarks);
    q = q.trimmed();
    // A query is given in any case, so a question that leaves nothing still searches for something
    // broad.
    return single("query", q.isEmpty() ? QStringLiteral("user preferences") : q);
  }
  return ToolArgs::object();
}

// Looks for a query in the model's own words. For web_search the user's message yields a query
// whenever there is one, so this is reached with an empty message. "Let me search for AI news."
// gives "AI news".
ToolArgs LocalToolsBridge::inferArgumentsFromContext(const QString& toolName, const QString& reply) {
  if (toolName != u"web_search") return ToolArgs::object();
  static const RE patterns[] = {
      RE(QStringLiteral("\"([^\"]+)\"")),
      RE(QStringLiteral("'([^']+)'")),
      RE(QStringLiteral("about\\s+(.+?)(?:\\.|$)"), kNoCase),
      RE(QStringLiteral("search\\s+(?:for\\s+)?(.+?)(?:\\.|$)"), kNoCase),
  };
  for (const RE& re : patterns) {
    const auto m = re.match(reply);
    // Matches of three characters or fewer are passed over as too short for a query, and the next
    // pattern gets its turn.
    if (m.hasMatch() && m.captured(1).trimmed().size() > 3) return single("query", m.captured(1).trimmed());
  }
  const QString lower = reply.toLower();
  if (lower.contains(QStringLiteral("news"))) return single("query", QStringLiteral("latest news today"));
  if (lower.contains(QStringLiteral("weather"))) return single("query", QStringLiteral("weather forecast today"));
  return ToolArgs::object();
}

// _functionGemma is computed from _modelId, so the class has to declare _modelId first: members
// are initialised in the order of declaration. The tag names are collected once, so a tool
// registered later is not noticed by this scanner.
LocalToolCallScanner::LocalToolCallScanner(QString modelId, QString userMessage)
    : _modelId(std::move(modelId)),
      _userMessage(std::move(userMessage)),
      _functionGemma(LocalToolsBridge::isFunctionGemma(_modelId)) {
  _tagNames.insert(QStringLiteral("tool"));
  // All tools are taken, not just the enabled ones, because the parser's last shape accepts any
  // name that the registry knows.
  for (const auto& tool : ToolRegistry::instance().getAllTools()) _tagNames.insert(tool->name);
  for (const QString& name : std::as_const(_tagNames)) _longestTag = std::max(_longestTag, name.size());
}

// A cheap test for markup that could open a call, meant to be run on each longer state of the same
// reply. It remembers how far it has looked, so the text may grow at the end but must not change
// before that point.
bool LocalToolCallScanner::opensCall(const QString& reply) {
  if (_functionGemma) {
    // Every FunctionGemma call the parser accepts has the end marker.
    const qsizetype from = std::max<qsizetype>(0, _seen - kEnd.size() + 1);
    _seen = reply.size();
    return reply.indexOf(kEnd, from) >= 0;
  }
  // Every generic call has "<tool>", "<name>" of an enabled tool or "<name>name</name>" of
  // a registry tool: look for such a tag in what is new.
  _seen = reply.size();
  qsizetype at = reply.indexOf(u'<', _scanFrom);
  while (at >= 0) {
    // The last position where a bracket can still close a known tag. With the opening bracket at
    // 10 and a longest name of 9, the name fills 11 to 19 and the closing bracket stands at 20 at
    // the latest.
    const qsizetype limit = at + 1 + _longestTag;
    const qsizetype close = reply.indexOf(u'>', at + 1);
    if (close >= 0 && close <= limit) {
      if (_tagNames.contains(QStringView(reply).mid(at + 1, close - at - 1).toString())) return true;
    } else if (close < 0 && reply.size() <= limit) {
      _scanFrom = at;  // the tag may still close in a later piece
      return false;
    }
    // Moves on to the next opening bracket, even one inside the text just rejected, so that "a < b
    // <tool>" is still recognised.
    at = reply.indexOf(u'<', at + 1);
  }
  // Every bracket so far has been ruled out, so the next call starts with the new text.
  _scanFrom = reply.size();
  return false;
}

// Call it with the whole reply so far, not just the newest piece. It gives nothing until the call
// is complete, then the parsed call.
std::optional<LocalToolCallParse> LocalToolCallScanner::scan(const QString& reply) {
  // Once set, this stays set. The quick test is skipped from then on and the parser runs on every
  // call, since a call that is incomplete now may be finished by the next piece.
  if (!_open) _open = opensCall(reply);
  if (!_open) return std::nullopt;
  // After such markup the call may depend on anything that follows: the whole reply decides.
  auto parsed = LocalToolsBridge::parseToolCall(reply, _modelId, _userMessage);
  if (!parsed.found) return std::nullopt;
  return parsed;
}

}  // namespace corvelle::app
