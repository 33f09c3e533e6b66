// Goal extraction: the prompt, the parse table with its fallbacks, and fitting a goal to the
// folders a task may touch.

#include "agents/model/goal_extraction.h"

#include <gtest/gtest.h>

namespace corvelle::app {
namespace {

// Each criterion is compared as its dumped JSON text, so a failed check prints readable values.
// Key order counts in such a comparison: the expected strings below put "type" before "prompt".
QStringList criteriaOf(const Goal& goal) {
  QStringList out;
  for (const auto& criterion : goal.criteria) out << QString::fromStdString(criterion.toJson().dump());
  return out;
}

// The long template is pinned at its head, at one bullet in the middle and at its tail, so wording
// elsewhere in it can change without breaking this test.
TEST(GoalExtraction, PromptCarriesTheTrimmedRequest) {
  const QString prompt = GoalExtraction::buildPrompt(QStringLiteral("  Save a note  "));
  EXPECT_TRUE(prompt.startsWith(QStringLiteral(
      "Extract a structured goal from the user request. Output ONE JSON object and NOTHING else. No prose, no markdown "
      "fences, no comments.\n\nSchema:\n{\"statement\": \"<one sentence>\", ")));
  EXPECT_TRUE(
      prompt.contains(QStringLiteral("\n- CustomLlmCheck prompts must interrogate the response content itself, "
                                     "starting with \"Does the response ...\" "
                                     "— never \"Can you ...\" or \"Did the agent ...\".")));
  EXPECT_TRUE(prompt.endsWith(QStringLiteral("\n\nRequest: Save a note\nJSON:\n")));
  // A request of 700 characters keeps its first 600 and gains an ellipsis. The short request above
  // must end without one.
  const QString cut = GoalExtraction::buildPrompt(QString(700, QLatin1Char('r')));
  EXPECT_TRUE(
      cut.endsWith(QStringLiteral("Request: ") + QString(600, QLatin1Char('r')) + QStringLiteral("…\nJSON:\n")));
}

TEST(GoalExtraction, RepliesParseOrFallBack) {
  const QString request = QStringLiteral("Write a haiku about the ocean and save it to /tmp/haiku.txt");
  struct Case {
    const char* name;
    const char* reply;
    // Null also means that the two lists below go unread, because the whole goal is then compared
    // with the fallback.
    const char* statement;  // null: the fallback goal
    QStringList criteria;
    QStringList deliverables;
  };
  const QString check = QStringLiteral("{\"type\":\"CustomLlmCheck\",\"prompt\":\"Does the response have a haiku?\"}");
  // The first three rows must survive sloppy replies. The fence tag is upper case and prose comes
  // before it; the number 3 among the deliverables is dropped while the path stays; a brace inside
  // a string does not end the object, and text after the real end is ignored. A bad entry in the
  // criteria costs only itself, but a criteria value that is not a list, or a statement that is
  // not text, costs the whole reply.
  const QList<Case> cases = {
      {"fenced block after prose",
       "Sure!\n```JSON\n{\"statement\":\"Write an ocean haiku\",\"criteria\":[{\"type\":\"CustomLlmCheck\",\"prompt\":"
       "\"Does the response have a haiku?\"}],\"deliverables\":[\"/tmp/haiku.txt\", 3],\"constraints\":[]}\n```",
       "Write an ocean haiku",
       {check},
       {QStringLiteral("/tmp/haiku.txt")}},
      {"closing brace inside a string",
       "{\"statement\":\"Write the haiku }\",\"criteria\":[]} trailing {",
       "Write the haiku }",
       {},
       {}},
      {"one bad criterion is dropped",
       "{\"statement\":\"Save the ocean haiku\",\"criteria\":[{\"type\":\"Nope\"},7,{\"type\":\"CustomLlmCheck\","
       "\"prompt\":\"Does the response have a haiku?\"}]}",
       "Save the ocean haiku",
       {check},
       {}},
      // An empty statement shares no word with the request: the fallback, whose statement is the request.
      {"empty statement", "{\"statement\":\"  \",\"criteria\":[]}", nullptr, {}, {}},
      {"unrelated statement", "{\"statement\":\"Check the weather in Paris\",\"criteria\":[]}", nullptr, {}, {}},
      {"criteria not a list", "{\"statement\":\"Write the haiku\",\"criteria\":{}}", nullptr, {}, {}},
      {"statement not text", "{\"statement\":5}", nullptr, {}, {}},
      {"no object at all", "I cannot do that.", nullptr, {}, {}},
      {"unclosed object", "{\"statement\":\"Write", nullptr, {}, {}},
      {"not JSON inside braces", "{statement: haiku}", nullptr, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Goal goal = GoalExtraction::parse(QString::fromUtf8(c.reply), request);
    // Whole goals are compared here, so a reply that fails halfway may leave none of its own
    // criteria or deliverables behind.
    if (!c.statement) {
      EXPECT_EQ(goal, GoalExtraction::fallback(request));
      continue;
    }
    EXPECT_EQ(goal.statement, QString::fromUtf8(c.statement));
    EXPECT_EQ(criteriaOf(goal), c.criteria);
    EXPECT_EQ(goal.deliverables, c.deliverables);
  }
}

// "Do it" has no word of four letters, so nothing can count as unrelated to it and the reply is
// kept. Only its empty statement is filled in from the request. The empty criteria list shows that
// this is not the fallback goal, which brings a criterion of its own.
TEST(GoalExtraction, EmptyStatementKeepsAShortRequest) {
  const Goal goal =
      GoalExtraction::parse(QStringLiteral("{\"statement\":\"\",\"criteria\":[]}"), QStringLiteral("Do it"));
  EXPECT_EQ(goal.statement, QStringLiteral("Do it"));
  EXPECT_TRUE(goal.criteria.isEmpty());
}

TEST(GoalExtraction, FallbackGoalAndCriterion) {
  // 121 characters is one over the limit: 120 are kept and the ellipsis is added after them, so
  // the statement is 121 characters long again.
  const Goal fallback = GoalExtraction::fallback(QString(121, QLatin1Char('x')));
  EXPECT_EQ(fallback.statement, QString(120, QLatin1Char('x')) + QStringLiteral("…"));
  EXPECT_EQ(fallback.deliverables, QStringList{QStringLiteral("response in chat")});
  EXPECT_TRUE(fallback.constraints.isEmpty());
  // The quotes are escaped twice. The request is first placed in the prompt as a quoted string,
  // which turns "hi" into \"hi\", and dumping the criterion as JSON then escapes those quotes and
  // backslashes once more.
  EXPECT_EQ(criteriaOf(GoalExtraction::fallback(QStringLiteral("Say \"hi\""))),
            QStringList{QStringLiteral("{\"type\":\"CustomLlmCheck\",\"prompt\":\"Does the response substantively "
                                       "address the user request: \\\"Say \\\\\\\"hi\\\\\\\"\\\"?\"}")});
  // Only words of four or more letters count; a request without any is never unrelated.
  EXPECT_FALSE(GoalExtraction::unrelated(QStringLiteral("Totally different"), QStringLiteral("is it ok?")));
  // "Sum" and "my" are too short to count, which leaves "invoices" as the only word to share. The
  // next check shares it in another letter case, so matching must ignore case.
  EXPECT_TRUE(GoalExtraction::unrelated(QStringLiteral("Weather report"), QStringLiteral("Sum my invoices")));
  EXPECT_FALSE(GoalExtraction::unrelated(QStringLiteral("List INVOICES"), QStringLiteral("sum my invoices")));
}

// A criterion that names files survives only if the predicate accepts its paths, while one that
// names no path has nothing to be tested against and stays.
TEST(GoalScope, KeepsOnlyCriteriaTheScopeCanCheck) {
  const QString request = QStringLiteral("tidy the folder");
  // Stands in for the task's folder check: a path is in scope when it starts with "/work/", so
  // "~/a.txt" and "/etc/x" are out.
  const auto inside = [](const QString& path) { return path.startsWith(QStringLiteral("/work/")); };
  Goal goal;
  goal.statement = QStringLiteral("Tidy");
  goal.deliverables = {QStringLiteral("d")};
  goal.criteria = {
      SuccessCriterion{FileExists{QStringLiteral("/work/a.txt")}},
      SuccessCriterion{FileExists{QStringLiteral("~/a.txt")}},
      SuccessCriterion{FileContainsText{QStringLiteral("/etc/x"), QStringLiteral("y")}},
      SuccessCriterion{AllFilesMoved{QStringLiteral("/work/in"), QStringLiteral("/work/out"), std::nullopt}},
      SuccessCriterion{CustomLlmCheck{QStringLiteral("Does the response help?")}}};
  const Goal fitted = goal_scope::fitGoalToScope(goal, inside, request);
  // Entries 0, 3 and 4 remain, in their old order. The move stays because both of its folders lie
  // under "/work/", and the deliverables are not filtered.
  EXPECT_EQ(fitted.criteria, (QList<SuccessCriterion>{goal.criteria.at(0), goal.criteria.at(3), goal.criteria.at(4)}));
  EXPECT_EQ(fitted.deliverables, goal.deliverables);

  Goal files = goal;
  // With a predicate that refuses every path, both file checks go. A goal may not end up with
  // nothing to check, so the fallback criterion for the request takes their place.
  files.criteria = {goal.criteria.at(0), goal.criteria.at(1)};
  const auto none = [](const QString&) { return false; };
  EXPECT_EQ(goal_scope::fitGoalToScope(files, none, request).criteria,
            QList<SuccessCriterion>{GoalExtraction::fallbackCriterion(request)});

  Goal llmOnly = goal;
  llmOnly.criteria = {goal.criteria.at(4)};
  // The same refusing predicate leaves this goal equal to its input, since its one criterion names
  // no path. No second answer check is added by either function.
  EXPECT_EQ(goal_scope::fitGoalToScope(llmOnly, none, request), llmOnly);
  EXPECT_EQ(goal_scope::withAnswerCheck(llmOnly, request), llmOnly);
  Goal empty = goal;
  // A goal that starts out with no criteria gets the same fallback criterion from withAnswerCheck.
  empty.criteria.clear();
  EXPECT_EQ(goal_scope::withAnswerCheck(empty, request).criteria,
            QList<SuccessCriterion>{GoalExtraction::fallbackCriterion(request)});
}

}  // namespace
}  // namespace corvelle::app
