/*
 * Pins down how tool calls are read out of plain model text and how tools are described to models
 * that only produce text. Replies go through one of two parsers, chosen by the model id: a
 * tag-based one, or one for the function-call markers used with "functiongemma" ids. When a reply
 * names no usable tool or arguments, the user's message or the surrounding text fills the gap. The
 * tests work mostly as tables of text in and text out, with all built-in tools registered and a
 * memory key stored. Changes to a tool's switch or registration affect the checks that follow in
 * the same test.
 */
#include "tool_test_support.h"

#include "tools/builtin/mem0.h"
#include "tools/local_tools_bridge.h"
#include "tools/tools_init.h"

namespace corvelle::test {
namespace {

using app::LocalToolsBridge;
using app::ToolArgs;

class LocalBridgeTest : public ToolTest {
 protected:
  void SetUp() override {
    ToolTest::SetUp();
    // Tools registered this way start switched on, so a test only has to switch off those it wants
    // gone.
    for (const auto& tool : app::builtinTools()) app::ToolRegistry::instance().registerTool(tool);
    finish(app::Mem0Config::setApiKey("k"));  // the memory tools are offered only with a key
  }
  void disable(const char* name) { finish(app::ToolRegistry::instance().setToolEnabled(name, false)); }
};

// Flattens a parse into one line such as "calculator {"expression":"2+2"} [Sure.]", so that a
// table row can check name, arguments and leading text together. A result that was not found is
// "-", and a missing name prints as "?".
QString show(const app::LocalToolCallParse& p) {
  if (!p.found) return QStringLiteral("-");
  return p.toolName.value_or("?") + u' ' + QString::fromStdString(p.arguments.value_or(ToolArgs()).dump()) + u' ' +
         u'[' + p.textBefore + u']';
}

// A call is accepted as soon as its arguments are complete: a closing brace is enough without the
// closing args tag, but a missing brace means not found. A tool that needs no arguments is
// accepted without any, even if its closing tag lacks the last ">", while "web_search" alone is
// not.
TEST_F(LocalBridgeTest, GenericParserTable) {
  // Bare keys and a trailing comma are repaired, so {expression: "2+2",} parses. Single-quoted
  // text is not, and leaves an empty object. Inside a tool tag an unknown name such as "made_up"
  // is passed on for the caller to judge, but a tag named after the tool itself counts only if
  // that tool is registered, or ordinary markup would be read as calls.
  const struct {
    const char* reply;
    const char* expected;
  } cases[] = {
      {R"(<tool>web_search</tool><args>{"query": "weather London today"}</args>)",
       R"(web_search {"query":"weather London today"} [])"},
      {R"(Let me check. <tool>web_search</tool><args>{"query": "weather London today")", "-"},
      {R"(Let me check. <tool>web_search</tool><args>{"query": "weather London today"})",
       R"(web_search {"query":"weather London today"} [Let me check.])"},
      {"<tool>get_current_datetime</tool>", "get_current_datetime {} []"},
      {"<tool>get_current_datetime</tool", "get_current_datetime {} []"},
      {"<tool>web_search</tool>", "-"},
      {"<tool>web_search</tool> The weather is nice today.", "-"},
      {R"(<tool>web_search</tool> {"q": "abcdefghijklmnopqrstuvwxyz"})", "web_search {} []"},
      {R"(<tool>web_search(query)</tool><args>{"query": "x"}</args>)", R"(web_search {"query":"x"} [])"},
      {"<tool>calculator</tool><args>{expression: \"2+2\",}</args>", R"(calculator {"expression":"2+2"} [])"},
      {"<tool>web_search</tool><args>{'query': 'x'}</args>", "web_search {} []"},
      // Well-formed nested arguments are kept as they are, not cut at "}}".
      {R"(<tool>advanced_calculator</tool><args>{"expression": "x", "variables": {"x": 2}}</args>)",
       R"(advanced_calculator {"expression":"x","variables":{"x":2}} [])"},
      {R"(<calculator>2+2</calculator><args>{"expression": "2+2"}</args>)", R"(calculator {"expression":"2+2"} [])"},
      {"<get_current_datetime>get_current_datetime</get_current_datetime>", "get_current_datetime {} []"},
      {"<nothing>nothing</nothing>", "-"},
      {"<tool>made_up</tool><args>{\"a\": 1}</args>", R"(made_up {"a":1} [])"},
      {"plain answer without a call", "-"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    EXPECT_EQ(show(LocalToolsBridge::parseToolCall(QString::fromUtf8(c.reply), "llama-3-8b", "")),
              QString::fromUtf8(c.expected));
  }
  // Not found hands the reply back untouched.
  EXPECT_EQ(LocalToolsBridge::parseToolCall("  partial <tool>web", "x", "").textBefore, "  partial <tool>web");
}

TEST_F(LocalBridgeTest, ToolNamesNeverActAsPatterns) {
  // A server tool whose name holds pattern characters is matched literally.
  app::ToolRegistry::instance().registerTool(fakeTool("a.b+"));
  EXPECT_EQ(show(LocalToolsBridge::parseGenericToolCall("<a.b+>x</a.b+>")), "a.b+ {} []");
  // Read as a regular expression, "a.b+" would match "aXbb" as well, so this must not be found.
  EXPECT_EQ(show(LocalToolsBridge::parseGenericToolCall("<aXbb>x</aXbb>")), "-");
}

TEST_F(LocalBridgeTest, CleanAndManualExtraction) {
  // Shows the repairs together: outer spaces trimmed, doubled braces reduced to single ones, bare
  // keys quoted and the trailing comma dropped.
  EXPECT_EQ(LocalToolsBridge::cleanJsonString(R"(  {{query: "a", n: 1,}} )"), R"({"query": "a","n": 1})");
  EXPECT_EQ(LocalToolsBridge::extractArgsManually(R"({query: "x y"})", "web_search").dump(), R"({"query":"x y"})");
  // Manual extraction is for text that is still not valid JSON. It picks out complete key and
  // value pairs and ignores the rest, so "Oslo" survives the stray word and the missing brace.
  EXPECT_EQ(LocalToolsBridge::extractArgsManually(R"({"location": "Oslo" bad)", "get_weather").dump(),
            R"({"location":"Oslo"})");
  // A key the tool does not know is still kept. When no pair can be read the result is an empty
  // object, not an error.
  EXPECT_EQ(LocalToolsBridge::extractArgsManually(R"({"other": "v" oops)", "calculator").dump(), R"({"other":"v"})");
  EXPECT_EQ(LocalToolsBridge::extractArgsManually("{nothing}", "calculator").dump(), "{}");
}

// Unlike the tag form, a call here counts only once the end marker has arrived; a closing brace is
// not enough. Inside the markers the syntax is loose: "call:" may be missing, and key=value or
// key: value works as well as braces. Unescaped values get types, so 42 and 2.5 become numbers and
// TRUE becomes true.
TEST_F(LocalBridgeTest, FunctionGemmaParserTable) {
  const struct {
    const char* reply;
    // The user's message, used when the call is incomplete. An empty "call:{}" with "please search
    // for cheap flights" takes both the tool and the query "cheap flights" from it. With no
    // message, "web_search{}" takes its query from the text before the call, giving "quantum
    // dots". An unknown name with nothing to go on is not found.
    const char* message;
    const char* expected;
  } cases[] = {
      {"<start_function_call>call:web_search{query:<escape>weather London today<escape>}<end_function_call>", "",
       R"(web_search {"query":"weather London today"} [])"},
      {"Sure. <start_function_call>call:search{query:<escape>x<escape>}<end_function_call>", "",
       R"(web_search {"query":"x"} [Sure.])"},
      {"<start_function_call>call:web_search{query:<escape>x<escape>}", "", "-"},
      {"<start_function_call>call:calculator{a:42,b:2.5,c:TRUE,d:<escape>hi, there<escape>}<end_function_call>", "",
       R"(calculator {"a":42,"b":2.5,"c":true,"d":"hi"} [])"},
      {"<start_function_call>call:get_current_datetime{}<end_function_call>", "", "get_current_datetime {} []"},
      {"<start_function_call>call web_search query=\"cats\"<end_function_call>", "",
       R"(web_search {"query":"cats"} [])"},
      {"<start_function_call>calculator expression: 3*4<end_function_call>", "",
       R"(calculator {"expression":"3*4"} [])"},
      {"<start_function_call>call:{}<end_function_call>", "please search for cheap flights",
       R"(web_search {"query":"cheap flights"} [])"},
      {"<start_function_call>call:nonexistent_xyz{}<end_function_call>", "", "-"},
      {"<start_function_call>call:calculator{}<end_function_call>", "what is 12 * 3?",
       R"(calculator {"expression":"12 * 3"} [])"},
      {"I will search about quantum dots. <start_function_call>call:web_search{}<end_function_call>", "",
       R"(web_search {"query":"quantum dots"} [I will search about quantum dots.])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    EXPECT_EQ(show(LocalToolsBridge::parseToolCall(QString::fromUtf8(c.reply), "functiongemma-270m",
                                                   QString::fromUtf8(c.message))),
              QString::fromUtf8(c.expected));
  }
}

// The scanner reads a streamed reply piece by piece; at every piece it must give exactly
// what the whole-reply parse gives for the reply so far.
TEST_F(LocalBridgeTest, ScannerAgreesWithTheWholeReplyParseAtEveryPiece) {
  // The rows include markup that looks almost like a call, such as <toolbox>, "<tool >" and plain
  // comparisons, because a scanner that remembers its position could go wrong on a tag split
  // between two pieces.
  const struct {
    const char* model;
    const char* reply;
    const char* message;
  } cases[] = {
      {"llama-3-8b", R"(Let me check. <tool>web_search</tool><args>{"query": "weather London today"}</args>)", ""},
      {"llama-3-8b", "<tool>get_current_datetime</tool> and then some more words after the call", ""},
      {"llama-3-8b", R"(<tool>web_search</tool> {"q": "abcdefghijklmnopqrstuvwxyz"} trailing)", ""},
      {"llama-3-8b", "<tool>web_search</tool> The weather is nice today, and tomorrow it rains.", ""},
      {"llama-3-8b", R"(<calculator>2+2</calculator><args>{"expression": "2+2"}</args>)", ""},
      {"llama-3-8b", "Tags: <get_current_datetime>get_current_datetime</get_current_datetime> done", ""},
      {"llama-3-8b", "<div><p>Some <b>html</b> with</p></div> a <br> break, then <tool>calculator</tool><args>{}", ""},
      {"llama-3-8b", "if a < b and b > c then a<b>x</b> <toolbox> <tool >x</tool> <tool>made_up</tool><args>{\"a\":1}",
       ""},
      {"llama-3-8b", "plain answer without a call, long enough to span many pieces of streamed text", ""},
      {"llama-3-8b", "An unclosed <tool", ""},
      {"functiongemma-270m",
       "Sure. <start_function_call>call:search{query:<escape>x<escape>}<end_function_call> and more", ""},
      {"functiongemma-270m", "<start_function_call>call:{}<end_function_call>", "please search for cheap flights"},
      {"functiongemma-270m", "text <end_function_call> with no start", "what is 12 * 3?"},
      {"functiongemma-270m", "<start_function_call>call:web_search{query:<escape>x<escape>} still open", ""},
  };
  for (const auto& c : cases) {
    const QString reply = QString::fromUtf8(c.reply);
    for (const int size : {1, 2, 3, 7, 64}) {
      SCOPED_TRACE(std::string(c.reply) + " in pieces of " + std::to_string(size));
      // One scanner lives through a whole pass, since its memory of earlier pieces is what is
      // being tested. Each piece size starts with a new one.
      app::LocalToolCallScanner scanner(QString::fromUtf8(c.model), QString::fromUtf8(c.message));
      // The loop has no condition and ends at the break, so the full reply is checked too. For the
      // 17 characters of "An unclosed <tool" in pieces of 7, the ends are 7, 14 and 17.
      for (qsizetype end = std::min<qsizetype>(size, reply.size());;
           end = std::min<qsizetype>(end + size, reply.size())) {
        // The scanner is given the whole reply so far, not just the new piece. Scanning goes on
        // after a call is found, so later text must not change the agreement.
        const QString sofar = reply.left(end);
        const auto whole =
            LocalToolsBridge::parseToolCall(sofar, QString::fromUtf8(c.model), QString::fromUtf8(c.message));
        const auto scanned = scanner.scan(sofar);
        // Must stop the test on a mismatch, because the next line compares the contents of a scan
        // result that has to exist.
        ASSERT_EQ(scanned.has_value(), whole.found) << "after " << end << " characters";
        if (scanned) EXPECT_EQ(show(*scanned), show(whole));
        if (end == reply.size()) break;
      }
    }
  }
}

TEST_F(LocalBridgeTest, ModelChecksAndPrompts) {
  // The two answers are independent: "foo-2b" is very small and not compatible, "qwen2.5-0.5b" is
  // both, and "foo-3b" is compatible only.
  const struct {
    const char* id;
    bool compatible;
    bool verySmall;
  } models[] = {
      {"TinyLlama-llama-3", false, false},
      {"unknown", false, false},
      {"foo-2b", false, true},
      {"foo-3b", true, false},
      {"bar-7b-q4", true, false},
      {"functiongemma-270m", true, false},
      {"x-1.5b", true, false},
      {"model-12b", true, true},
      {"qwen2.5-0.5b", true, true},
  };
  for (const auto& m : models) {
    SCOPED_TRACE(m.id);
    EXPECT_EQ(LocalToolsBridge::isModelCompatible(m.id), m.compatible);
    EXPECT_EQ(LocalToolsBridge::isVerySmallModel(m.id), m.verySmall);
  }

  // This id counts as very small in the table above, which selects the prompt with the emphatic
  // instructions. "x-1.5b" does not, and gets the shorter wording checked next.
  const QString small = LocalToolsBridge::generateToolSystemPrompt("model-12b");
  EXPECT_TRUE(
      small.startsWith("\n### CRITICAL INSTRUCTIONS - READ CAREFULLY ###\n\nYou have access to these tools: "
                       "calculator, advanced_calculator, get_current_datetime"));
  EXPECT_TRUE(small.contains("→ USE web_search\n- \"Remember X\" or \"My favorite is X\" → USE mem0_add_memory\n"));
  const QString other = LocalToolsBridge::generateToolSystemPrompt("x-1.5b");
  EXPECT_TRUE(other.startsWith("\nYou have these tools: "));
  EXPECT_TRUE(other.contains("15*7\"}</args>\nQ: Remember my favorite color is blue"));
  EXPECT_TRUE(
      other.endsWith("\"favorite color\"}</args>\nNEVER answer current events without using web_search first.\n"));

  // The usage rules and worked examples must follow the switches, or a model would be told to use
  // a tool it is not offered.
  disable("mem0_add_memory");
  EXPECT_FALSE(LocalToolsBridge::generateToolSystemPrompt("model-12b").contains("USE mem0_add_memory"));
  EXPECT_FALSE(LocalToolsBridge::generateToolSystemPrompt("x-1.5b").contains("mem0_add_memory</tool>"));

  // The id is matched without regard to case. This form lists each tool as a declaration between
  // markers instead of giving examples in prose.
  const QString gemma = LocalToolsBridge::generateToolSystemPrompt("FunctionGemma");
  EXPECT_TRUE(gemma.startsWith(
      "You are a model that can do function calling with the following functions\n\n<start_function_declaration>"
      "declaration:calculator{description:<escape>Perform mathematical calculations."));
  EXPECT_TRUE(gemma.contains(
      "<start_function_declaration>declaration:get_current_datetime{description:<escape>Get the current date and time "
      "in a human-readable format<escape>,parameters:{properties:{},required:[],type:<escape>object<escape>}}"
      "<end_function_declaration>\n"));

  // The schema leaves out the property's description and type as well as the required list. The
  // declaration fills them in as an empty text, "string" and an empty list, and keeps the enum
  // values in order.
  app::Tool withEnum("pick", "Pick one",
                     {{"type", "object"}, {"properties", {{"size", {{"enum", ToolArgs::array({"s", "m"})}}}}}}, {},
                     app::ToolCategory::mcp);
  EXPECT_EQ(LocalToolsBridge::toFunctionGemmaDeclaration(withEnum),
            "<start_function_declaration>declaration:pick{description:<escape>Pick one<escape>,parameters:{properties:"
            "{size:{description:<escape><escape>,type:<escape>string<escape>,enum:[<escape>s<escape>,<escape>m<escape>]"
            "}},required:[],type:<escape>object<escape>}}<end_function_declaration>");

  // With every tool switched off the prompt is empty rather than an introduction to an empty list.
  for (const auto& t : app::ToolRegistry::instance().getAllTools()) disable(t->name.toUtf8().constData());
  EXPECT_EQ(LocalToolsBridge::generateToolSystemPrompt("x"), "");
}

TEST_F(LocalBridgeTest, ResultsAndCleanup) {
  // A result built by default counts as a success, so only its text needs to be set.
  app::ToolResult ok;
  // Longer than the 1500 characters this form lets through: the first 1500 are kept and the other
  // 500 give way to the truncation mark.
  ok.result = QString(2000, u'a');
  const QString gemma = LocalToolsBridge::formatToolResult(ok, "functiongemma", "web_search");
  EXPECT_TRUE(
      gemma.startsWith("Function web_search returned:\n" + QString(1500, u'a') + "...(truncated)\n\nNow respond"));
  ok.result = "42";
  EXPECT_EQ(LocalToolsBridge::formatToolResult(ok, "llama", "calculator"), "<result>42</result>");
  const auto failed = app::ToolResult::failure("calculator", {}, "bad");
  // The tag form has no separate wording for failures, so the "ERROR: " prefix is what tells the
  // model that the call failed.
  EXPECT_EQ(LocalToolsBridge::formatToolResult(failed, "llama", "calculator"), "<result>ERROR: bad</result>");
  EXPECT_TRUE(LocalToolsBridge::formatToolResult(failed, "functiongemma", "calculator")
                  .startsWith("Function calculator failed with error: bad\n\nInform the user"));

  // Removes the marked call and then the blank lines left in front of it.
  EXPECT_EQ(LocalToolsBridge::cleanupFunctionGemmaResponse(
                "It is sunny.\n\n\n\n<start_function_call>call:web_search{}<end_function_call>"),
            "It is sunny.");
  // Even without markers, the text is cut from "call:" onwards.
  EXPECT_EQ(LocalToolsBridge::cleanupFunctionGemmaResponse("Make a call: now please"), "Make a");
  // The JSON object is taken out from between two spaces, and both of them stay.
  EXPECT_EQ(LocalToolsBridge::cleanupFunctionGemmaResponse("A {\"result\": \"x\"} B<end_function_response>"), "A  B");
}

// Detection works on the user's message alone, before any model reply. A lead-in such as "Remember
// that" is cut off and the rest keeps its capitals; if nothing is left, as with "please remember",
// the whole message is stored. Questions become searches without the question mark, and "what's my
// x?" falls back to "user information". A bare "remember?" is not taken as a request.
TEST_F(LocalBridgeTest, PreDetectionTable) {
  const struct {
    const char* message;
    const char* expected;
  } cases[] = {
      {"Remember that My cat is Tom", R"(mem0_add_memory {"content":"My cat is Tom"})"},
      {"my favorite color is teal", R"(mem0_add_memory {"content":"my favorite color is teal"})"},
      {"please remember", R"(mem0_add_memory {"content":"please remember"})"},
      {"What's my favorite color?", R"(mem0_search_memory {"query":"favorite color"})"},
      {"what's my x?", R"(mem0_search_memory {"query":"user information"})"},
      {"remember?", "-"},
      {"what all do you remember", R"(mem0_search_memory {"query":"what all do you remember"})"},
      {"show all my memories", R"(mem0_list_memories {})"},
      {"How tall is Everest", "-"},
      {"", "-"},
  };
  // Like show, but a detection has no leading text to print.
  auto shown = [](const app::ToolPreDetection& d) {
    if (!d.detected) return QStringLiteral("-");
    return d.toolName.value_or("?") + u' ' + QString::fromStdString(d.arguments.value_or(ToolArgs()).dump());
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(shown(LocalToolsBridge::preDetectToolFromMessage(QString::fromUtf8(c.message), true)),
              QString::fromUtf8(c.expected));
  }
  // Without a key for the memory service, ordinary chat stays ordinary.
  EXPECT_FALSE(LocalToolsBridge::preDetectToolFromMessage("i like jazz", false).detected);
  EXPECT_TRUE(LocalToolsBridge::preDetectToolFromMessage("i like jazz", true).detected);
  // With a key present but these three switched off, nothing may be detected: having a key does
  // not override the switches.
  for (const char* t : {"mem0_add_memory", "mem0_search_memory", "mem0_list_memories"}) disable(t);
  EXPECT_FALSE(LocalToolsBridge::preDetectToolFromMessage("remember that x", true).detected);
}

// "tell me a joke" matches no particular subject and ends at web_search, which serves as the
// general fallback.
TEST_F(LocalBridgeTest, InferenceTable) {
  const struct {
    const char* message;
    const char* tool;
  } tools[] = {
      {"do you remember my dog", "mem0_add_memory"},
      {"weather in Rome", "web_search"},
      {"7 * 6", "calculator"},
      {"who is Ada Lovelace", "wikipedia_search"},
      {"tell me a joke", "web_search"},
      {"i'm bored", "mem0_add_memory"},
      {"what time is it", "get_current_datetime"},
  };
  for (const auto& t : tools) {
    SCOPED_TRACE(t.message);
    EXPECT_EQ(LocalToolsBridge::inferToolFromUserMessage(QString::fromUtf8(t.message)).value_or("none"), t.tool);
  }
  // An empty message gives no tool at all, not the fallback.
  EXPECT_FALSE(LocalToolsBridge::inferToolFromUserMessage(""));
  // Must come after the table, which still expects this tool. With it gone the same kind of
  // question goes to web_search, so inference only names tools that are registered.
  app::ToolRegistry::instance().removeTool("wikipedia_search");
  EXPECT_EQ(LocalToolsBridge::inferToolFromUserMessage("who is Ada").value_or(""), "web_search");

  EXPECT_EQ(LocalToolsBridge::inferArgumentsFromUserMessage("web_search", "please search for cats").dump(),
            R"({"query":"cats"})");
  // What follows the lead-in is used only if it is long enough: "cats" is taken, but "ab" is not,
  // and the whole message becomes the query.
  EXPECT_EQ(LocalToolsBridge::inferArgumentsFromUserMessage("web_search", "search for ab").dump(),
            R"({"query":"search for ab"})");
  EXPECT_EQ(LocalToolsBridge::inferArgumentsFromUserMessage("calculator", "what is 6 * 7?").dump(),
            R"({"expression":"6 * 7"})");
  // Nothing usable remains after "what is my", so a fixed query is used. It differs from the "user
  // information" that pre-detection falls back to.
  EXPECT_EQ(LocalToolsBridge::inferArgumentsFromUserMessage("mem0_search_memory", "what is my ???").dump(),
            R"({"query":"user preferences"})");
  // Here the source is the model's own text. A mention of news gives a ready-made query, while
  // quoted text is not accepted as an expression and leaves the arguments empty.
  EXPECT_EQ(LocalToolsBridge::inferArgumentsFromContext("web_search", "Here is the news").dump(),
            R"({"query":"latest news today"})");
  EXPECT_EQ(LocalToolsBridge::inferArgumentsFromContext("calculator", "\"quoted text\"").dump(), "{}");
  // Loose names are mapped to registered tools, and an exact name such as "calculate_date" comes
  // back unchanged. "weather" goes to the web search even though a weather tool is registered.
  EXPECT_EQ(LocalToolsBridge::mapToActualTool("weather").value_or(""), "web_search");
  EXPECT_EQ(LocalToolsBridge::mapToActualTool("calculate_date").value_or(""), "calculate_date");
  EXPECT_EQ(LocalToolsBridge::mapToActualTool("memories").value_or(""), "mem0_list_memories");
  EXPECT_EQ(LocalToolsBridge::mapToActualTool("zzz").value_or(""), "");
  EXPECT_EQ(LocalToolsBridge::mapToActualTool("air_quality").value_or(""), "get_air_quality");
}

}  // namespace
}  // namespace corvelle::test
