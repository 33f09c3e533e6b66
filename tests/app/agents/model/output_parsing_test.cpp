// Reply parsing of agent models: the strict Action form, the fallbacks in their order, the
// exact failure texts, and one model step with its single re-prompt.

#include "agents/agent_session.h"
#include "agents/model/agent_model_output.h"
#include "agents/model/react_grammar.h"
#include "common/await_result.h"
#include "local_inference/runtimes/runtime_registry.h"

#include <QRegularExpression>

#include <gtest/gtest.h>

namespace corvelle::app {
namespace {

// One line per item: "T <text>", "C <tool> <compact JSON>" or "D <summary>".
QStringList describe(const QList<AgentModelOutput>& items) {
  QStringList out;
  for (const auto& item : items) {
    // An item holds one alternative, so at most one of these tests adds a line, and the result
    // keeps the items' order. An alternative without a branch here would vanish from the list
    // silently.
    if (const auto* t = std::get_if<ThoughtOutput>(&item)) out << QStringLiteral("T ") + t->text;
    // dump() without an indent gives JSON on one line with the keys in their stored order, so the
    // expected strings pin key order as well as values.
    if (const auto* c = std::get_if<ToolCallOutput>(&item))
      out << QStringLiteral("C ") + c->toolName + QLatin1Char(' ') + QString::fromStdString(c->arguments.dump());
    if (const auto* d = std::get_if<OutputDone>(&item)) out << QStringLiteral("D ") + d->summary;
  }
  return out;
}

// Returns the failure's bare text, or a fixed marker when the reply parses, so an unexpected
// success shows up as a text mismatch. Only AgentParseException is caught; another exception type
// escapes and fails the test.
QString parseError(const QString& reply) {
  try {
    LiteRTToolCallAdapter::parsePromptEngineeredOutput(reply);
  } catch (const AgentParseException& e) {
    return e.message();
  }
  return QStringLiteral("(no error)");
}

// One row of the table below: the name labels a failure, and expected is written in the line form
// that describe() produces.
struct ParseCase {
  const char* name;
  const char* reply;
  QStringList expected;
};

TEST(AgentOutputParsing, RepliesGiveTheirItemsInOrder) {
  // The rows run from the strict form through the fallbacks to Done. In the XML row, n is 42 and
  // later 7: the value becomes 7 but n keeps its first place, between path and l. Line feeds
  // around the path and the spaces around true are trimmed before the value is read. A wrapped
  // call with bad JSON is dropped without failing the reply, so only b remains in that row.
  const QList<ParseCase> cases = {
      {"think block, thought, strict call",
       "<think>plan it\n</think>\n<THINK>more</THINK>Thought: read it first\nAction: read_file({\"path\": "
       "\"/a/b.txt\"})",
       {"T read it first", "C read_file {\"path\":\"/a/b.txt\"}"}},
      {"raw line feed and tab inside a string are escaped",
       "Action: write_file({\"path\": \"/x\", \"content\": \"one\ntwo\tthree\"})",
       {"C write_file {\"path\":\"/x\",\"content\":\"one\\ntwo\\tthree\"}"}},
      {"two actions in order", "Action: a({\"n\": 1})\nAction: b({\"n\": 2})", {"C a {\"n\":1}", "C b {\"n\":2}"}},
      {"braces and escaped quotes inside strings",
       "Action: grep({\"pattern\": \"a}\\\"{b\"}) trailing remark",
       {"C grep {\"pattern\":\"a}\\\"{b\"}"}},
      {"brace fallback: no parentheses",
       "Thought: go\nAction: list_dir {\"path\": \"/tmp\"}",
       {"T go", "C list_dir {\"path\":\"/tmp\"}"}},
      {"wrapped fallback", "<tool_use>read_file({\"path\": \"/p\"})</tool_use>", {"C read_file {\"path\":\"/p\"}"}},
      {"wrapped fallback with empty parentheses", "<call>get_current_datetime()</call>", {"C get_current_datetime {}"}},
      {"wrapped fallback skips bad JSON", "<call>a({bad})</call>\n<call>b({\"k\": 1})</call>", {"C b {\"k\":1}"}},
      {"XML call: text, number, list, later key wins",
       "<tool_call>\n<function=read_file>\n<parameter=path>\n/home/me/a.txt\n</parameter>\n<parameter=n>42</parameter>"
       "\n<parameter=l>[1,2]</parameter>\n<parameter=n>7</parameter>\n</function>\n</tool_call>",
       {"C read_file {\"path\":\"/home/me/a.txt\",\"n\":7,\"l\":[1,2]}"}},
      {"XML values that only look like JSON stay text",
       "<function=f><parameter=a>null</parameter><parameter=b>.5</parameter><parameter=c> true </parameter>"
       "<parameter=d>[oops</parameter></function>",
       {"C f {\"a\":\"null\",\"b\":\".5\",\"c\":true,\"d\":\"[oops\"}"}},
      {"thought then done", "Thought: all set\nDone: finished", {"T all set", "D finished"}},
      {"done summary runs over lines",
       "Done: line one\nline two\n\nline three  ",
       {"D line one\nline two\n\nline three"}},
      {"calls then done", "Action: a({})\nDone: ok", {"C a {}", "D ok"}},
      {"thought takes only its first line", "Thought:   first line  \nsecond\nDone: x", {"T first line", "D x"}},
      {"a later think block stays", "Done: answer <think>kept</think>", {"D answer <think>kept</think>"}},
  };
  for (const auto& c : cases) {
    // All rows share one expectation, so the trace is what tells which row failed.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(describe(LiteRTToolCallAdapter::parsePromptEngineeredOutput(QString::fromUtf8(c.reply))), c.expected);
  }
}

TEST(AgentOutputParsing, BrokenRepliesFailWithExactTexts) {
  // The read_file() row has a brace only on the following Done line; it must not be borrowed as
  // the arguments of the action. A missing closing brace and a balanced object with bad JSON give
  // different texts, and the second one quotes the arguments.
  const QList<std::pair<const char*, const char*>> cases = {
      {"", "No Thought/Action/Done in model output."},
      {"just chatting", "No Thought/Action/Done in model output."},
      {"Thought: hmm", "Thought without Action or Done."},
      {"Action: read_file()\nDone: {\"x\": 1}", "Action read_file has no JSON args object."},
      {"Action: read_file({\"path\": \"/a\"", "Unbalanced JSON args for read_file."},
      {"Action: read_file({path: 1})", "Invalid JSON args for read_file: {path: 1}"},
      // The XML path refuses a reply with prose outside its blocks.
      {"Sure!\n<function=read_file><parameter=path>/a</parameter></function>",
       "No Thought/Action/Done in model output."},
  };
  for (const auto& [reply, message] : cases) {
    SCOPED_TRACE(reply);
    EXPECT_EQ(parseError(QString::fromUtf8(reply)), QString::fromUtf8(message));
  }
  // A fallback that finds a call wins over the strict path's failure.
  EXPECT_EQ(describe(LiteRTToolCallAdapter::parsePromptEngineeredOutput(
                QStringLiteral("Action: read_file({bad})\n<x>read_file({\"path\": \"/a\"})</x>"))),
            QStringList{QStringLiteral("C read_file {\"path\":\"/a\"}")});
  // text() puts the class name in front, while message(), which the helpers compare, is the bare
  // text.
  EXPECT_EQ(AgentParseException(QStringLiteral("m")).text(), QStringLiteral("AgentParseException: m"));
}

// Arguments nested past any real call are refused as bad JSON: keeping them would make each
// later copy or dump of the call recurse through 200,000 levels.
TEST(AgentOutputParsing, DeeplyNestedArgumentsAreRefused) {
  // As many closing as opening brackets, so the reply is not refused as unbalanced and reaches the
  // JSON check.
  const QString deep = QString(200000, QLatin1Char('[')) + QString(200000, QLatin1Char(']'));
  const QString strict = QStringLiteral("Action: calculator({\"x\": ") + deep + QStringLiteral("})");
  // Only the start is compared, because this message goes on with the arguments, as the {path: 1}
  // row above shows.
  EXPECT_TRUE(parseError(strict).startsWith(QStringLiteral("Invalid JSON args for calculator: ")));
  // Ordinary nesting still reads as JSON.
  EXPECT_EQ(describe(LiteRTToolCallAdapter::parsePromptEngineeredOutput(
                QStringLiteral("Action: calculator({\"x\": [[[1]]]})"))),
            QStringList{QStringLiteral("C calculator {\"x\":[[[1]]]}")});
}

// Both calls come from one reply and so are stamped almost at the same moment; the ids must differ
// even then. The pattern asks for lower-case base 36 digits, a hyphen and a decimal number.
TEST(AgentOutputParsing, CallIdsAreUniqueBase36Stamps) {
  const auto items = LiteRTToolCallAdapter::parsePromptEngineeredOutput(QStringLiteral("Action: a({})\nAction: b({})"));
  const QString first = std::get<ToolCallOutput>(items.at(0)).id;
  const QString second = std::get<ToolCallOutput>(items.at(1)).id;
  EXPECT_NE(first, second);
  EXPECT_TRUE(QRegularExpression(QStringLiteral("^[0-9a-z]+-\\d+$")).match(first).hasMatch()) << first.toStdString();
}

// A scripted model: replies in order, recording what it was sent.
struct ScriptedModel {
  // Used up from the front, one reply for each call of the model.
  QStringList replies;
  QList<AgentMessages> sent;
  // Grows in step with sent: entry i of both lists belongs to call i. An empty optional means the
  // call was made without a grammar.
  QList<std::optional<QString>> grammars;
};

// Builds a request whose invoke callback refers to the given model, so the model must outlive the
// request and its task.
AgentStepRequest stepRequest(ScriptedModel& model, const QString& runtimeId) {
  AgentStepRequest request;
  // One known tool, one that the next line withdraws, and one the vocabulary does not know. With
  // the app tool from extraSignatures, the offered set becomes read_file, mystery and app_log.
  request.tools = {QStringLiteral("read_file"), QStringLiteral("calculator"), QStringLiteral("mystery")};
  request.unavailableTools = {QStringLiteral("calculator")};
  request.extraSignatures = {{QStringLiteral("app_log"), QStringLiteral("app_log({\"v\": 1})")}};
  request.runtimeId = runtimeId;
  request.renderAsMessages = [] {
    return AgentMessages{{QStringLiteral("system"), QStringLiteral("sys")},
                         {QStringLiteral("user"), QStringLiteral("go")}};
  };
  // The same conversation as plain text; the coercion turn embeds this form, while the first turn
  // sends the messages.
  request.renderForModel = [] { return QStringLiteral("SYSTEM: sys\nUSER: go"); };
  // The captured reference lives in the lambda object and not in the coroutine's frame, so
  // request.invoke must stay alive until the task has finished. The parameters are taken by value
  // and so are kept in the frame.
  request.invoke = [&model](AgentMessages messages, std::optional<QString> grammar) -> QCoro::Task<QString> {
    model.sent << messages;
    model.grammars << grammar;
    // takeFirst() needs a non-empty list. A call beyond the script gets an empty reply, and the
    // extra entry in sent gives it away.
    const QString reply = model.replies.isEmpty() ? QString() : model.replies.takeFirst();
    co_return reply;
  };
  return request;
}

// Counterpart of parseError() for a whole step: it waits for the task, and a parse failure raised
// inside comes out of resultOf() here.
QString stepError(ScriptedModel& model, const QString& runtimeId) {
  try {
    test::resultOf(LiteRTToolCallAdapter().nextStep(stepRequest(model, runtimeId)));
  } catch (const AgentParseException& e) {
    return e.message();
  }
  return QStringLiteral("(no error)");
}

class AgentModelStep : public ::testing::Test {
 protected:
  void SetUp() override {
    // The registry is one instance shared by the whole process, so entries left by earlier tests
    // are cleared before the defaults go in. TearDown empties it again for the tests that follow.
    RuntimeRegistry::instance().clearForTesting();
    registerDefaultRuntimes(RuntimeRegistry::instance());
  }
  void TearDown() override { RuntimeRegistry::instance().clearForTesting(); }
};

TEST_F(AgentModelStep, WithoutGrammarRepromptsOnceWithTheCoercionTurn) {
  // The first reply is plain prose and fails to parse, which triggers the second call; the second
  // reply is a valid action.
  ScriptedModel model{
      {QStringLiteral("I think I should read it."), QStringLiteral("Action: calculator({\"expression\": \"1\"})")}};
  const auto items = test::resultOf(LiteRTToolCallAdapter().nextStep(stepRequest(model, QString())));
  // The coercion turn's parse keeps calls of withdrawn tools: only the grammar path filters.
  EXPECT_EQ(describe(items), QStringList{QStringLiteral("C calculator {\"expression\":\"1\"}")});
  ASSERT_EQ(model.sent.size(), 2);
  EXPECT_EQ(model.sent.at(0).size(), 2);
  EXPECT_FALSE(model.grammars.at(0).has_value());
  // The coercion turn replaces the conversation with a single user message, which carries the
  // rendered text and the tool names. That list still holds the withdrawn calculator and leaves
  // out the app tool.
  ASSERT_EQ(model.sent.at(1).size(), 1);
  EXPECT_EQ(model.sent.at(1).at(0).role, QStringLiteral("user"));
  EXPECT_EQ(model.sent.at(1).at(0).content,
            StructuredOutputCoercer::buildCoercionPrompt(
                QStringLiteral("SYSTEM: sys\nUSER: go"),
                {QStringLiteral("read_file"), QStringLiteral("calculator"), QStringLiteral("mystery")}));
  EXPECT_FALSE(model.grammars.at(1).has_value());

  // Two bad replies end the step with the parser's own text, and the count of two shows that no
  // third call is made.
  ScriptedModel twice{{QStringLiteral("nope"), QStringLiteral("still nope")}};
  EXPECT_EQ(stepError(twice, QString()), QStringLiteral("No Thought/Action/Done in model output."));
  EXPECT_EQ(twice.sent.size(), 2);
}

TEST_F(AgentModelStep, UnderAGrammarRetriesTheSameTurnAndDropsToolsNotOffered) {
  // The first reply parses, but its only call is to a withdrawn tool, so nothing is left and the
  // turn is retried. In the second reply the call is dropped and the Done line alone is enough to
  // succeed.
  ScriptedModel model{{QStringLiteral("Action: calculator({\"expression\": \"1\"})"),
                       QStringLiteral("Action: calculator({})\nDone: sum is 2")}};
  const auto items = test::resultOf(LiteRTToolCallAdapter().nextStep(stepRequest(model, QStringLiteral("tamsel"))));
  EXPECT_EQ(describe(items), QStringList{QStringLiteral("D sum is 2")});
  ASSERT_EQ(model.sent.size(), 2);
  // Unlike the coercion turn, the retry under a grammar sends the same messages again, with the
  // same grammar.
  EXPECT_EQ(model.sent.at(1), model.sent.at(0));
  ASSERT_TRUE(model.grammars.at(0).has_value());
  EXPECT_EQ(model.grammars.at(1), model.grammars.at(0));
  // Offered: read_file, the unknown tool and the app tool, not the withdrawn calculator.
  EXPECT_EQ(*model.grammars.at(0),
            ReactGrammar::build({{QStringLiteral("read_file"), QStringLiteral("read_file({\"path\": \"<abs_path>\"})")},
                                 {QStringLiteral("mystery"), QStringLiteral("Unknown tool: mystery")},
                                 {QStringLiteral("app_log"), QStringLiteral("app_log({\"v\": 1})")}}));

  ScriptedModel refused{{QStringLiteral("Action: calculator({})"), QStringLiteral("Action: calculator({})")}};
  EXPECT_EQ(stepError(refused, QStringLiteral("tamsel")), QStringLiteral("Only calls to tools not offered."));
  EXPECT_EQ(refused.sent.size(), 2);
}

TEST_F(AgentModelStep, FinalOnlyOffersNoToolsAndInvokerFailuresPass) {
  ScriptedModel model{{QStringLiteral("Done: all done")}};
  auto request = stepRequest(model, QStringLiteral("tamsel"));
  // Withholds the app tool from extraSignatures as well as the listed tools, so the grammar is the
  // one built from an empty list.
  request.finalOnly = true;
  EXPECT_TRUE(LiteRTToolCallAdapter::offeredSignatures(request).isEmpty());
  test::resultOf(LiteRTToolCallAdapter().nextStep(request));
  EXPECT_EQ(*model.grammars.at(0), ReactGrammar::build({}));

  request.invoke = [](AgentMessages, std::optional<QString>) -> QCoro::Task<QString> {
    throw std::runtime_error("server down");
    // Never reached, but co_return is what makes this lambda a coroutine: the exception is then
    // stored in the task and rethrown to the awaiter, not thrown at the call itself.
    co_return QString();
  };
  EXPECT_THROW(test::resultOf(LiteRTToolCallAdapter().nextStep(request)), std::runtime_error);
}

TEST_F(AgentModelStep, OverASessionSendsItsMessagesAndItsTextForTheReprompt) {
  AgentSession session;
  session.appendSystem(QStringLiteral("You are an agent."));
  session.appendAssistant(QStringLiteral("Thought: start"));
  QList<nlohmann::ordered_json> sent;
  AgentJsonModelCall invoke = [&sent](nlohmann::ordered_json messages, std::optional<QString>) -> QCoro::Task<QString> {
    sent << messages;
    // The message was appended just before, so the size is 1 during the first call and 2 during
    // the re-prompt.
    co_return sent.size() == 1 ? QStringLiteral("no format") : QStringLiteral("Done: ok");
  };
  const auto items = test::resultOf(
      LiteRTToolCallAdapter().nextStep({}, {}, false, invoke, QString(), session, {QStringLiteral("read_file")}));
  EXPECT_EQ(describe(items), QStringList{QStringLiteral("D ok")});
  ASSERT_EQ(sent.size(), 2);
  EXPECT_EQ(sent.at(0), session.renderAsMessages());
  EXPECT_EQ(sent.at(1).at(0)["content"].get<std::string>(),
            StructuredOutputCoercer::buildCoercionPrompt(session.renderForModel(), {QStringLiteral("read_file")})
                .toStdString());
}

}  // namespace
}  // namespace corvelle::app
