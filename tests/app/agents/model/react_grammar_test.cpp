// The reply grammar: its text against a golden, its pieces, and llama.cpp's own parser and
// sampler taking it for every known tool; the coercion re-prompt.

#include "agents/model/react_grammar.h"
#include "agents/model/agent_prompt_builder.h"
#include "grammar_probe.h"

#include <gtest/gtest.h>

namespace corvelle::app {
namespace {

using test::GrammarVerdict;

TEST(ReactGrammar, OneToolGivesTheGoldenGrammar) {
  const QString grammar =
      ReactGrammar::build({{QStringLiteral("read_file"), QStringLiteral("read_file({\"path\": \"<abs_path>\"})")}});
  // The delimiter G is needed because the text itself contains a closing parenthesis followed by a
  // quote, which would end a plain raw string. In done-line, a continuation line may not start
  // with A, which keeps an Action line from following Done. The root takes one action at most.
  const QString golden = QStringLiteral(R"G(root ::= lead thought? ( action | done )
lead ::= [ \t\n]? [ \t\n]?
thought ::= "Thought: " [^\n.]+ "."? "\n"
action ::= "Action: " ( call-0 )
done ::= "Done: " [^\n]+ ( "\n" done-line )*
done-line ::= ( [^A\n] [^\n]* )?
args-0 ::= "{" ws ( kv-0 ( "," ws kv-0 )* )? "}"
kv-0 ::= key-0 ws ":" ws value ws
key-0 ::= "\"path\""
call-0 ::= "read_file(" args-0 ")"
value ::= object | array | string | number | "true" | "false" | "null"
object ::= "{" ws ( string ws ":" ws value ws ( "," ws string ws ":" ws value ws )* )? "}"
array ::= "[" ws ( value ws ( "," ws value ws )* )? "]"
string ::= "\"" ( [^"\\\x7F\x00-\x1F] | "\\" ( ["\\/bfnrt] | "u" [0-9a-fA-F] [0-9a-fA-F] [0-9a-fA-F] [0-9a-fA-F] ) )* "\""
number ::= "-"? ( [0-9] | [1-9] [0-9]* ) ( "." [0-9]+ )? ( [eE] [-+]? [0-9]+ )?
ws ::= " "?)G");
  EXPECT_EQ(grammar, golden);
}

TEST(ReactGrammar, ToolRulesFollowWhatTheSignatureSays) {
  // Without tools there is no action rule at all, so a reply can only finish with Done.
  const QString none = ReactGrammar::build({});
  EXPECT_TRUE(none.startsWith(QStringLiteral("root ::= lead thought? done\n")));
  EXPECT_FALSE(none.contains(QStringLiteral("action ::=")));

  // Four kinds of signature: an empty object, text that is no call, a call whose arguments are not
  // JSON, and names that need escaping. The number in each rule name is the tool's place in this
  // list.
  const QString grammar = ReactGrammar::build({
      {QStringLiteral("now"), QStringLiteral("now({})")},
      {QStringLiteral("odd"), QStringLiteral("Unknown tool: odd")},
      {QStringLiteral("bad"), QStringLiteral("bad({not json})")},
      {QStringLiteral("q\"b\\"), QStringLiteral("q({\"a\": 1, \"we\\\"ird\": 2})")},
  });
  EXPECT_TRUE(grammar.contains(QStringLiteral("\naction ::= \"Action: \" ( call-0 | call-1 | call-2 | call-3 )\n")));
  EXPECT_TRUE(grammar.contains(QStringLiteral("\nargs-0 ::= \"{\" ws \"}\"\ncall-0 ::= \"now(\" args-0 \")\"\n")));
  // When no keys can be read from the signature, the call falls back to the general object rule,
  // so any JSON object is accepted.
  EXPECT_TRUE(
      grammar.contains(QStringLiteral("\ncall-1 ::= \"odd(\" object \")\"\ncall-2 ::= \"bad(\" object \")\"\n")));
  // The key is escaped twice, once as a JSON string and once as a grammar literal.
  EXPECT_TRUE(grammar.contains(QStringLiteral(R"G(key-3 ::= "\"a\"" | "\"we\\\"ird\"")G")));
  // The call rule is built from the offered name, q"b\, and not from the q that opens the
  // signature text.
  EXPECT_TRUE(grammar.contains(QStringLiteral(R"G(call-3 ::= "q\"b\\(" args-3 ")")G")));
  EXPECT_FALSE(grammar.endsWith(QLatin1Char('\n')));
}

TEST(ReactGrammar, ArgumentKeysOfSignatures) {
  // An empty list and no list differ: {} says the tool takes no arguments, while nullopt says the
  // signature tells nothing. Keys keep their written order, z before a, and the nested n is not
  // counted. In the row starting f) the closing parenthesis comes before the opening one, so there
  // is no argument span.
  const QList<std::pair<std::optional<QString>, std::optional<QStringList>>> cases = {
      {std::nullopt, std::nullopt},
      {QStringLiteral("list_dir({\"path\": \"<abs_path>\", \"recursive\": false})"),
       QStringList{QStringLiteral("path"), QStringLiteral("recursive")}},
      {QStringLiteral("memory_list({})"), QStringList{}},
      {QStringLiteral("f([1, 2])"), std::nullopt},
      {QStringLiteral("Unknown tool: x"), std::nullopt},
      {QStringLiteral("f)({\"a\": 1}"), std::nullopt},
      {QStringLiteral("f({\"z\": 1, \"a\": {\"n\": 2}})"), QStringList{QStringLiteral("z"), QStringLiteral("a")}},
  };
  for (const auto& [signature, keys] : cases) {
    SCOPED_TRACE(signature.value_or(QStringLiteral("(none)")).toStdString());
    EXPECT_EQ(ReactGrammar::argKeysFromSignature(signature), keys);
  }
}

// Every known tool offered at once, as a long run offers them.
QString fullGrammar() {
  QList<QPair<QString, QString>> all;
  for (const QString& name : AgentPromptBuilder::knownToolNames())
    all.append({name, AgentPromptBuilder::toolDetailFor(name)});
  return ReactGrammar::build(all);
}

TEST(ReactGrammar, LlamaSamplerTakesTheGrammarOfAllKnownToolsAndEachExampleCall) {
  const std::string grammar = fullGrammar().toStdString();
  // Pins the size of the vocabulary, which the prompt builder's test also checks; adding or
  // removing a tool means changing both.
  ASSERT_EQ(AgentPromptBuilder::knownToolNames().size(), 73);
  // Fatal on purpose: probing replies against a grammar that does not parse would tell nothing.
  ASSERT_TRUE(test::grammarParses(grammar));
  for (const QString& name : AgentPromptBuilder::knownToolNames()) {
    SCOPED_TRACE(name.toStdString());
    // The tool's detail text doubles as a complete call, since placeholders such as <abs_path> are
    // ordinary characters inside a JSON string.
    const QString reply = QStringLiteral("Thought: call it\nAction: ") + AgentPromptBuilder::toolDetailFor(name);
    EXPECT_EQ(test::probeGrammar(grammar, reply.toStdString()), GrammarVerdict::Accepted);
  }
}

TEST(ReactGrammar, LlamaSamplerHoldsRepliesToTheProtocol) {
  const std::string grammar = fullGrammar().toStdString();
  // The grammar limits which keys appear, not how often: a repeated path and an empty calculator
  // call both pass, while the unknown key file is refused. A full stop ends the thought, so "a. b"
  // fails at the space. Unfinished means that the text is a valid beginning but the root rule is
  // not complete, as with a thought that has no action.
  const QList<std::pair<const char*, GrammarVerdict>> cases = {
      {"Done: all good", GrammarVerdict::Accepted},
      {"\n\nThought: sum it up.\nDone: first\n\nsecond line", GrammarVerdict::Accepted},
      {"Action: read_file({\"path\": \"/a\", \"path\": \"/b\"})", GrammarVerdict::Accepted},
      {"Action: calculator({})", GrammarVerdict::Accepted},
      {"Action: http_get({\"url\": \"u\", \"headers\": {\"k\": [1, -2.5e3, null, true]}})", GrammarVerdict::Accepted},
      {"Action: read_file({\"file\": \"/a\"})", GrammarVerdict::Rejected},
      {"Action: get_current_datetime({\"x\": 1})", GrammarVerdict::Rejected},
      {"Action: unknown_tool({})", GrammarVerdict::Rejected},
      {"Thought: a. b\nDone: x", GrammarVerdict::Rejected},
      {"Done: x\nAction: read_file({})", GrammarVerdict::Rejected},
      {"Action: read_file({}) Action: mkdir({})", GrammarVerdict::Rejected},
      {"Thought: only a thought\n", GrammarVerdict::Unfinished},
      {"Action: read_file({\"path\": \"/a\"}", GrammarVerdict::Unfinished},
  };
  for (const auto& [reply, verdict] : cases) {
    SCOPED_TRACE(reply);
    EXPECT_EQ(test::probeGrammar(grammar, reply), verdict);
  }
}

TEST(StructuredOutputCoercer, CoercionPromptKeepsTheLast3000Characters) {
  const QString tail = QStringLiteral(
      "\n\nIMPORTANT: Your previous output did not match the required format.\nYou MUST reply using EXACTLY this "
      "format:\nThought: <one-line reasoning>\nAction: tool_name({\"arg\": \"value\"})\n\nAvailable tools: a, b\n\nOR, "
      "if the task is complete:\nThought: <one-line reasoning>\nDone: <one-line summary>\n\nDo NOT include any other "
      "text outside these lines.");
  // Exactly at the limit, so the text is kept whole and gets no mark in front.
  const QString exact = QString(3000, QLatin1Char('x'));
  EXPECT_EQ(StructuredOutputCoercer::buildCoercionPrompt(exact, {QStringLiteral("a"), QStringLiteral("b")}),
            exact + tail);
  // One character over: the oldest one, y, is cut and the mark "..." on its own line takes its
  // place, which shows that the end of the conversation is what survives.
  const QString over = QLatin1Char('y') + exact;
  EXPECT_EQ(StructuredOutputCoercer::buildCoercionPrompt(over, {QStringLiteral("a"), QStringLiteral("b")}),
            QStringLiteral("...\n") + exact + tail);
  // An empty tool list still leaves the label, with nothing after it.
  EXPECT_TRUE(StructuredOutputCoercer::buildCoercionPrompt(QStringLiteral("c"), {})
                  .contains(QStringLiteral("\nAvailable tools: \n")));
}

TEST(StructuredOutputCoercer, ConstraintModeComesFromTheRegisteredRuntime) {
  // An empty id and an unregistered one both fall back to None instead of failing.
  EXPECT_EQ(StructuredOutputCoercer::constraintModeFor(QString()), ConstraintMode::None);
  EXPECT_EQ(StructuredOutputCoercer::constraintModeFor(QStringLiteral("no-such-runtime")), ConstraintMode::None);
}

}  // namespace
}  // namespace corvelle::app
