// The agent system prompt, the tool vocabulary and the wording classifiers.

#include "agents/model/agent_prompt_builder.h"
#include "agents/model/agent_system_prompt.h"

#include <gtest/gtest.h>

namespace corvelle::app {
namespace {

AgentTask taskWith(const QString& id, const QString& title, Goal goal, TaskSource source = TaskSource::adHoc) {
  AgentTask task;
  task.id = id;
  task.title = title;
  task.goal = std::move(goal);
  task.source = source;
  return task;
}

// Constraints are not covered here; a test that needs them sets them on the returned goal.
Goal goalOf(const QString& statement, QList<SuccessCriterion> criteria, QStringList deliverables = {}) {
  Goal goal;
  goal.statement = statement;
  goal.criteria = std::move(criteria);
  goal.deliverables = std::move(deliverables);
  return goal;
}

TEST(AgentSystemPrompt, PlainTaskGivesTheWholePrompt) {
  Goal goal = goalOf(QStringLiteral("Tell the time"), {SuccessCriterion{FileExists{QStringLiteral("/w/t.txt")}}},
                     {QStringLiteral("answer")});
  goal.constraints = {QStringLiteral("be brief")};
  // The heading of the prompt shows only the first eight characters of this id, 01234567.
  AgentTask task =
      taskWith(QStringLiteral("0123456789abcdef-0000-4000-8000-000000000000"), QStringLiteral("Time"), goal);
  // The ALLOWED PATHS section takes its lines from this entry of the task's scope.
  task.scope["allowedRoots"] = nlohmann::ordered_json::array({"/w"});
  // The unknown tool nope must leave no trace: the expected text lists only get_current_datetime,
  // which also serves as the example action.
  const QString prompt =
      AgentSystemPrompt::build(task, {QStringLiteral("get_current_datetime"), QStringLiteral("nope")}, false, {});
  const QString expected = QStringLiteral(
      "You are a goal-oriented agent. Work in short Thought → Action → Observation cycles. [task:01234567]\n"
      "\n"
      "GOAL:\n"
      "Tell the time\n"
      "\n"
      "SUCCESS CRITERIA:\n"
      "  1. File exists: /w/t.txt\n"
      "\n"
      "DELIVERABLES:\n"
      "  - answer\n"
      "\n"
      "CONSTRAINTS:\n"
      "  - be brief\n"
      "\n"
      "ALLOWED PATHS (you MUST use these exact absolute paths — relative paths are rejected):\n"
      "  /w\n"
      "\n"
      "TOOLS (always use the exact argument names shown):\n"
      "  get_current_datetime({})\n"
      "\n"
      "Output format for each step, for example:\n"
      "Thought: one line of reasoning\n"
      "Action: get_current_datetime({})\n"
      "Write the tool name directly. Do not wrap it in tags or angle brackets.\n"
      "\n"
      "When all success criteria are met, reply with exactly:\n"
      "Done: <one-line summary>\n"
      "\n"
      "Do NOT claim completion unless every criterion above will pass.\n");
  // The whole text is compared, so a changed blank line, section order or wording anywhere in this
  // prompt fails here.
  EXPECT_EQ(prompt, expected);
}

TEST(AgentSystemPrompt, ToolBlockCompactFormAndApps) {
  // An id shorter than eight characters is shown whole, as [task:abcde].
  const AgentTask task = taskWith(QStringLiteral("abcde"), QStringLiteral("t"), goalOf(QStringLiteral("s"), {}));
  // QMap iterates in key order, so app_a is printed before app_b although it is inserted last.
  const QMap<QString, QString> apps = {
      {QStringLiteral("app_log_water"), QStringLiteral("app_log_water({\"ml\": 250})")},
      {QStringLiteral("app_b"), QStringLiteral("app_b({})")},
      {QStringLiteral("app_a"), QStringLiteral("app_a({})")}};
  // The third argument asks for the compact form. It shortens read_file to read_file(...) but
  // keeps the full arguments of the app tool and of kb_search, and adds load_tool_details so that
  // the model can look up the rest. Since app_log_water is in the tool list, it is printed there
  // and not again among the apps.
  const QString prompt = AgentSystemPrompt::build(
      task, {QStringLiteral("read_file"), QStringLiteral("app_log_water"), QStringLiteral("kb_search")}, true, apps);
  EXPECT_TRUE(prompt.contains(QStringLiteral("[task:abcde]\n")));
  EXPECT_TRUE(prompt.contains(QStringLiteral(
      "TOOLS (always use the exact argument names shown):\n  read_file(...)\n  app_log_water({\"ml\": 250})\n  "
      "kb_search({\"kb_id\": \"<id from kb_list>\", \"query\": \"<search terms>\"})\nYOUR APPS — the data tools of "
      "apps "
      "the user already built:\n  app_a({})\n  app_b({})\n  load_tool_details({\"tool\": \"<tool_name>\"})\n    ↳ call "
      "this first to see full argument format for any tool above\n\nKNOWLEDGE BASE WORKFLOW (only when the task needs "
      "it, in this order):\n")))
      << prompt.toStdString();
}

TEST(AgentSystemPrompt, EndingFollowsChecksAndOutput) {
  // A criterion judged by a model from the response text, so the answer itself has to appear in
  // the reply.
  const SuccessCriterion check{CustomLlmCheck{QStringLiteral("Does the response list three?")}};
  // All LLM checks and nothing to deliver: the answer lives in the Done line.
  const AgentTask answer =
      taskWith(QStringLiteral("id"), QStringLiteral("Research"), goalOf(QStringLiteral("Find three"), {check}));
  const QString a = AgentSystemPrompt::build(answer, {QStringLiteral("web_search")}, false, {});
  EXPECT_TRUE(a.contains(QStringLiteral("\nNOTE on \"LLM check:\" criteria:\n")));
  // The Done line is then asked to carry the complete answer and may span several lines, which
  // matches the parser's handling of a Done summary.
  EXPECT_TRUE(a.contains(
      QStringLiteral("\nDone: <complete answer that satisfies the LLM check above>\n\nThe Done line may span")));

  // A file to write and a request to save it: delivers-output wins over all-LLM-checks.
  const AgentTask save =
      taskWith(QStringLiteral("id"), QStringLiteral("Save notes"), goalOf(QStringLiteral("Save the list"), {check}));
  const QString s =
      AgentSystemPrompt::build(save, {QStringLiteral("write_file"), QStringLiteral("kb_list")}, false, {});
  EXPECT_FALSE(s.contains(QStringLiteral("NOTE on")));
  EXPECT_TRUE(s.contains(QStringLiteral("\nDone: <summary including the answer to any LLM check criteria>\n")));
  EXPECT_TRUE(s.contains(QStringLiteral("  Step 3: fold the findings into the file(s)")));
  // No criteria and no deliverables, so the workflow sections checked below come from the tools
  // passed to build().
  const AgentTask skill =
      taskWith(QStringLiteral("id"), QStringLiteral("x"), goalOf(QStringLiteral("y"), {}), TaskSource::skill);
  EXPECT_TRUE(AgentSystemPrompt::build(skill, {QStringLiteral("notes_list")}, false, {})
                  .contains(QStringLiteral("\nVOICE NOTES WORKFLOW (follow this exact order):\n")));
  // Built in the compact form; the worked wiki_write example must still be there, with its line
  // feeds written as \n so that the call stays on one line.
  const QString wiki = AgentSystemPrompt::build(skill, {QStringLiteral("wiki_write")}, true, {});
  EXPECT_TRUE(wiki.contains(
      QStringLiteral("with every newline written as \\n:\nAction: wiki_write({\"wiki\": \"Algorithms\"")));
  EXPECT_FALSE(wiki.contains(QStringLiteral("Add a Markdown table")));
}

TEST(AgentPromptBuilder, VocabularyAndClassifiers) {
  EXPECT_EQ(AgentPromptBuilder::knownToolNames().size(), 73);
  // The quotes around quick-capture are escaped inside the signature, so the argument object
  // remains valid JSON and its keys can be read for the grammar.
  EXPECT_EQ(AgentPromptBuilder::toolDetailFor(QStringLiteral("kb_add_chunk")),
            QStringLiteral("kb_add_chunk({\"kb_id\": \"<id from kb_list, or \\\"quick-capture\\\">\", \"content\": "
                           "\"<text>\", \"tags\": [\"<t1>\", \"<t2>\"]})"));
  // This text is not a call, so no argument keys can be read from it, and the grammar then takes
  // any object for such a tool.
  EXPECT_EQ(AgentPromptBuilder::toolDetailFor(QStringLiteral("fly")), QStringLiteral("Unknown tool: fly"));
  // The word weather alone is not enough: here the request is about the user's notes, and no live
  // tool is named.
  EXPECT_EQ(LiveDataTools::namedBy(QStringLiteral("weather of the places in my notes")), QStringList{});
  // Matching ignores case, and a question about air quality brings in get_weather as well, after
  // the more specific tool.
  EXPECT_EQ(LiveDataTools::namedBy(QStringLiteral("What is the Air Quality today?")),
            (QStringList{QStringLiteral("get_air_quality"), QStringLiteral("get_weather")}));
  // One phrase may name several tools: the reminder gives both the reminder and the calendar tool,
  // and the hyphenated e-mail is recognised too.
  EXPECT_EQ(WriteTools::namedBy(QStringLiteral("Remind me to e-mail Bob")),
            (QStringList{QStringLiteral("schedule_reminder"), QStringLiteral("create_calendar_event"),
                         QStringLiteral("send_email")}));
  // The goal's statement is left empty, so the title alone decides the answers below.
  const auto task = [](const char* title) {
    return taskWith(QStringLiteral("i"), QString::fromUtf8(title), goalOf(QString(), {}));
  };
  EXPECT_TRUE(AgentSystemPrompt::asksToAct(task("Send the report")));
  EXPECT_TRUE(AgentSystemPrompt::asksToAct(task("Draft a note")));
  EXPECT_FALSE(AgentSystemPrompt::asksToAct(task("Summarise the document")));
  // Acting and producing output are separate questions: sending the report counts as an act, but
  // not as a request for output.
  EXPECT_FALSE(AgentSystemPrompt::asksForOutput(task("Send the report")));
}

}  // namespace
}  // namespace corvelle::app
