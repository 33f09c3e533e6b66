// Task, goal and step records: their stored JSON text read and written back byte for byte,
// defaults of older records, decode errors, descriptions and the result preview.

#include "agents/agent_step.h"
#include "agents/agent_task.h"

#include <gtest/gtest.h>

using namespace corvelle::app;
using json = nlohmann::ordered_json;

namespace {

// Keys stand in the order toJson writes them and the text has no spaces, because the round-trip
// test compares it with dump() character by character. It mixes nulls with set values, and a time
// with milliseconds with one with microseconds, so both spellings are covered.
const char* kFullTask =
    R"({"id":"0b7c6f1e-8d2a-4c1e-9f3b-2a1d5e6f7a8b","title":"Sort invoices","goal":{"statement":"Move PDFs",)"
    R"("criteria":[{"type":"FileExists","pathGlob":"/w/a.txt"},)"
    R"({"type":"FileCountInFolder","folder":"inbox","min":2,"max":null,"pattern":"*.pdf"},)"
    R"({"type":"FileContainsText","path":"/w/a.txt","substr":"ok"},)"
    R"({"type":"AllFilesMoved","fromFolder":"/w/in","toFolder":"/w/out","pattern":null},)"
    R"({"type":"CustomLlmCheck","prompt":"Is it sorted?"}],"deliverables":["report.md"],"constraints":["no deletes"]},)"
    R"("source":"skill","skillId":"sk1","chatId":null,"scope":{"allowedRoots":["/w"],"readOnlyRoots":[],)"
    R"("allowTmpWorkspace":false,"deniedPathSuffixes":[".env"]},"toolAllowlist":["read_file","move"],)"
    R"("modelRef":"cloud:openai:gpt","status":"done","stepBudget":12,"noProgressBudget":5,"timeBudgetSeconds":1200,)"
    R"("supervised":true,"createdAt":"2026-03-01T09:15:00.250","startedAt":"2026-03-01T09:15:01.250731",)"
    R"("finishedAt":null,"archived":false,"scheduledConfigId":"cfg","maxMessages":12,"outcome":"partiallyAchieved",)"
    R"("resultPreview":"Moved 3 files"})";

// Leaves out skillId, chatId, startedAt, finishedAt, archived, scheduledConfigId, maxMessages,
// outcome and resultPreview. It must decode as it stands, since the failure cases change one key
// of it and blame the error on that key.
const char* kMinimalTask =
    R"({"id":"t","title":"x","goal":{"statement":"s","criteria":[],"deliverables":[],"constraints":[]},)"
    R"("source":"adHoc","scope":{},"toolAllowlist":[],"modelRef":"m","status":"running","stepBudget":40,)"
    R"("noProgressBudget":5,"timeBudgetSeconds":600,"supervised":false,"createdAt":"2026-03-01T09:15:00.000"})";

// The ordered json type keeps keys as they were read; the default nlohmann type sorts them, and
// the text comparisons would then fail.
json parsed(const char* text) { return json::parse(text); }

// Only AgentRecordError is caught, so a decoder that lets another exception through fails the
// calling test instead of being counted as one of the kinds.
AgentRecordError::Kind decodeTaskFailure(const json& j) {
  try {
    AgentTask::fromJson(j);
  } catch (const AgentRecordError& e) {
    return e.kind();
  }
  ADD_FAILURE() << "decoded " << j.dump();
  // Needed only to return something. A row that expects this kind would compare equal here, but
  // the failure recorded above still fails the test.
  return AgentRecordError::Kind::type;
}

}  // namespace

TEST(AgentTaskRecord, StoredTextReadsAndWritesBackUnchanged) {
  const AgentTask task = AgentTask::fromJson(parsed(kFullTask));
  EXPECT_EQ(task.toJson().dump(), std::string(kFullTask));
  // The micros field holds what is left below the millisecond: .250731 is 250 ms and 731 µs.
  EXPECT_EQ(task.startedAt->micros, 731);
  EXPECT_EQ(AgentTask::fromJson(task.toJson()), task);
  EXPECT_EQ(task.goal.criteria.size(), 5);
}

TEST(AgentTaskRecord, OlderRecordsReadWithDefaults) {
  const AgentTask task = AgentTask::fromJson(parsed(kMinimalTask));
  EXPECT_FALSE(task.archived);
  EXPECT_FALSE(task.maxMessages);
  // This and the checks below are on optionals, so they ask whether a value is held at all, not
  // whether it is empty.
  EXPECT_FALSE(task.outcome);
  EXPECT_FALSE(task.resultPreview);
  EXPECT_FALSE(task.skillId);
  EXPECT_FALSE(task.startedAt);

  // An outcome name the decoder does not know reads as no outcome, so the rest of the record stays
  // usable. An unknown status or source is refused instead, as the next test shows.
  json unknownOutcome = parsed(kMinimalTask);
  unknownOutcome["outcome"] = "sortOfAchieved";
  EXPECT_FALSE(AgentTask::fromJson(unknownOutcome).outcome);
}

TEST(AgentTaskRecord, DecodeFailures) {
  // One change to the minimal record and the error kind it must give.
  struct Case {
    const char* key;
    json value;  // null with erase: the key is removed
    bool erase;
    AgentRecordError::Kind kind;
  };
  // A string that names no known status or source gives argument; a missing key or a value of the
  // wrong shape gives type. An unreadable date counts as type although it is a string, and 40.0
  // fails because json keeps it as a float, not an integer.
  const std::vector<Case> cases = {
      {"status", "paused-ish", false, AgentRecordError::Kind::argument},
      {"source", "cron", false, AgentRecordError::Kind::argument},
      {"title", nullptr, true, AgentRecordError::Kind::type},
      {"stepBudget", 40.0, false, AgentRecordError::Kind::type},
      {"supervised", "no", false, AgentRecordError::Kind::type},
      {"createdAt", "yesterday", false, AgentRecordError::Kind::type},
      {"scope", json::array(), false, AgentRecordError::Kind::type},
      {"goal", json::object(), false, AgentRecordError::Kind::type},
  };
  for (const auto& c : cases) {
    // Parsed afresh for each row, so that one row's damage does not carry over into the next.
    json j = parsed(kMinimalTask);
    if (c.erase)
      j.erase(c.key);
    else
      j[c.key] = c.value;
    EXPECT_EQ(decodeTaskFailure(j), c.kind) << c.key;
  }
  json j = parsed(kMinimalTask);
  // The explicit json::array keeps the outer level a list holding one object. The bad value sits
  // two levels down, which the table's top-level keys cannot express.
  j["goal"]["criteria"] = json::array({json{{"type", "FileIsBig"}}});
  try {
    AgentTask::fromJson(j);
    ADD_FAILURE();
  } catch (const AgentRecordError& e) {
    EXPECT_EQ(e.kind(), AgentRecordError::Kind::unsupported);
    EXPECT_EQ(e.message(), QStringLiteral("Unknown SuccessCriterion type: FileIsBig"));
  }
}

TEST(AgentTaskRecord, ConstructorsAndCopyWith) {
  // The call passes no budgets and no status, so the values checked below are the ones adHoc fills
  // in itself.
  const AgentTask adHoc = AgentTask::adHoc("id", "t", Goal{}, std::nullopt, emptyScopeJson(), {"calculator"}, "m");
  EXPECT_EQ(adHoc.stepBudget, 40);
  EXPECT_EQ(adHoc.noProgressBudget, 5);
  EXPECT_EQ(adHoc.timeBudgetSeconds, 600);
  EXPECT_FALSE(adHoc.maxMessages);
  EXPECT_EQ(adHoc.status, TaskStatus::queued);

  const AgentTask finished = adHoc.copyWith({.status = TaskStatus::done, .outcome = GoalOutcome::notAchieved});
  // Names only archived, so status and outcome must come over from the copied record. A copyWith
  // that reset unnamed fields would lose the done status and the outcome set one step before.
  const AgentTask again = finished.copyWith({.archived = true});
  EXPECT_EQ(again.outcome, GoalOutcome::notAchieved);
  EXPECT_EQ(again.status, TaskStatus::done);
  EXPECT_TRUE(again.archived);
}

TEST(AgentTaskRecord, CriterionDescriptions) {
  // With both bounds the text gives a range joined by an en dash, with one bound "At most" or "At
  // least", and with neither just the folder and pattern. The count does not change the noun, so a
  // minimum of 1 still reads "1 files".
  const std::vector<std::pair<SuccessCriterion, QString>> cases = {
      {{FileCountInFolder{"inbox", 2, 5, "*.pdf"}}, QStringLiteral("Files in inbox matching *.pdf: 2\u20135")},
      {{FileCountInFolder{"inbox", std::nullopt, 3, std::nullopt}}, QStringLiteral("At most 3 files in inbox")},
      {{FileCountInFolder{"inbox", 1, std::nullopt, std::nullopt}}, QStringLiteral("At least 1 files in inbox")},
      {{FileCountInFolder{"inbox", std::nullopt, std::nullopt, "a"}}, QStringLiteral("Files in inbox matching a")},
      {{FileContainsText{"/a", "hi"}}, QStringLiteral("/a contains \"hi\"")},
      {{AllFilesMoved{"/in", "/out", "*.pdf"}}, QStringLiteral("All files in /in matching *.pdf moved to /out")},
      {{FileExists{"/x"}}, QStringLiteral("File exists: /x")},
      {{CustomLlmCheck{"Done?"}}, QStringLiteral("LLM check: Done?")},
  };
  for (const auto& [criterion, text] : cases) EXPECT_EQ(criterion.description(), text);
}

TEST(AgentStepRecord, EveryKindReadsAndWritesBackUnchanged) {
  // Follows the type key in each body and ends in a comma, so the fields of the kind can be
  // appended directly. Its six-digit fraction lets the loop check the microseconds for every kind.
  const std::string base = R"("taskId":"t1","index":3,"timestamp":"2026-03-01T09:15:00.250731",)";
  // The observation's inner result has a time of three fraction digits inside a step with six.
  // Each must be written back as it was read, so the writer cannot use one fixed width.
  const std::vector<std::string> bodies = {
      R"({"type":"ThoughtStep",)" + base + R"("content":"Let me look."})",
      R"({"type":"ActionStep",)" + base +
          R"("call":{"id":"c1","toolName":"move","arguments":{"from":"/a","toDir":"/b"}},"risk":"createOrModifyInScope"})",
      R"({"type":"ApprovalStep",)" + base +
          R"("call":{"id":"c1","toolName":"delete","arguments":{}},"reason":"Approval required for delete"})",
      R"({"type":"ObservationStep",)" + base +
          R"("result":{"toolName":"calculator","arguments":{"expression":"2+2"},"result":"4","success":true,)"
          R"("error":null,"timestamp":"2026-03-01T09:15:00.250"},"success":true})",
      R"({"type":"PlanStep",)" + base + R"("actions":[{"tool":"list_dir","args":{"path":"/w"},"ifNeeded":true}]})",
      R"({"type":"GoalProgressStep",)" + base +
          R"("statuses":[{"criterionIndex":0,"description":"File exists: /a","passed":false}]})",
      R"({"type":"CompleteStep",)" + base +
          R"("summary":"## Done","artefactPaths":["/w/r.md"],"outcome":"fullyAchieved"})",
      R"({"type":"ErrorStep",)" + base + R"("message":"boom","recoverable":true})",
      R"({"type":"CancelledStep",)" + base + R"("reason":"Cancelled by user"})",
      R"({"type":"DoneRejectedStep",)" + base + R"("summary":"all done","unmet":["File exists: /a"]})",
      R"({"type":"ContextPressureStep",)" + base + R"("messagesBefore":30,"messagesAfter":9})",
  };
  for (const auto& body : bodies) {
    const AgentStep step = AgentStep::fromJson(json::parse(body));
    EXPECT_EQ(step.toJson().dump(), body);
    // Equal text alone would not show a field that is lost in comparing or decoding again, so the
    // values are compared as well.
    EXPECT_EQ(AgentStep::fromJson(step.toJson()), step);
    EXPECT_EQ(step.timestamp.micros, 731);
  }
}

TEST(AgentStepRecord, UnknownKindsAndDecodeFailures) {
  // A step of an unknown type becomes an unrecoverable ErrorStep that keeps its task id and index,
  // so it still holds its place among the task's steps. The extra key x does no harm.
  const AgentStep unknown = AgentStep::fromJson(
      json::parse(R"({"type":"FooStep","taskId":"t9","index":7,"timestamp":"2026-03-01T09:15:00.000","x":1})"));
  // Stops the test before the pointers returned by as<ErrorStep>() are used below.
  ASSERT_TRUE(unknown.is<ErrorStep>());
  EXPECT_EQ(unknown.as<ErrorStep>()->message, QStringLiteral("Unknown step type: FooStep"));
  EXPECT_FALSE(unknown.as<ErrorStep>()->recoverable);
  EXPECT_EQ(unknown.taskId, QStringLiteral("t9"));
  EXPECT_EQ(unknown.index, 7);

  // Has no trailing comma, unlike the base of the previous test, so the ThoughtStep without
  // content can close its brace right after it.
  const std::string base = R"("taskId":"t","index":0,"timestamp":"2026-03-01T09:15:00.000")";
  // In order: an unknown risk, an unknown outcome, missing content, an index given as a string, an
  // incomplete result, and arguments given as a list. A step refuses an unknown outcome, while a
  // task record reads it as none.
  const std::vector<std::string> bad = {
      R"({"type":"ActionStep",)" + base + R"(,"call":{"id":"c","toolName":"x","arguments":{}},"risk":"scary"})",
      R"({"type":"CompleteStep",)" + base + R"(,"summary":"s","artefactPaths":[],"outcome":"meh"})",
      R"({"type":"ThoughtStep",)" + base + R"(})",
      R"({"type":"ThoughtStep","taskId":"t","index":"0","timestamp":"2026-03-01T09:15:00.000","content":""})",
      R"({"type":"ObservationStep",)" + base + R"(,"result":{"toolName":"x"},"success":true})",
      R"({"type":"ActionStep",)" + base + R"(,"call":{"id":"c","toolName":"x","arguments":[]},"risk":"readOnly"})",
  };
  for (const auto& body : bad) EXPECT_THROW(AgentStep::fromJson(json::parse(body)), AgentRecordError) << body;

  const PlannedAction action = PlannedAction::fromJson(json::parse(R"({"tool":"ls","args":{}})"));
  EXPECT_FALSE(action.ifNeeded);
}

TEST(AgentStepRecord, TaskResultFromSteps) {
  // Each step gets index 0, so the result has to come from the kinds of the steps and not from
  // their numbers.
  auto step = [](AgentStepKind kind) { return AgentStep::make("t", 0, std::move(kind)); };
  // A CompleteStep decides the result even when an ErrorStep follows it. Its summary loses the
  // heading, list and bold marks, and the line break becomes a space.
  const TaskResult completeWins =
      taskResultFromSteps({step(CompleteStep{"## Result\n- **moved** 3 files", {}, GoalOutcome::partiallyAchieved}),
                           step(ErrorStep{"later failure", false})});
  EXPECT_EQ(completeWins.outcome, GoalOutcome::partiallyAchieved);
  EXPECT_EQ(completeWins.preview, QStringLiteral("Result moved 3 files"));

  // Without a CompleteStep the error's message supplies the preview, and the outcome stays unset.
  const TaskResult error = taskResultFromSteps({step(ThoughtStep{"x"}), step(ErrorStep{"`disk` full", false})});
  EXPECT_FALSE(error.outcome);
  EXPECT_EQ(error.preview, QStringLiteral("disk full"));

  const TaskResult none = taskResultFromSteps({step(ThoughtStep{"x"})});
  EXPECT_FALSE(none.outcome);
  EXPECT_TRUE(none.preview.isEmpty());

  // The two spaces collapse into one, giving 138 + 1 + 160 = 299 characters. The cut keeps 139,
  // the last of which is that space; it is dropped before the ellipsis, so 138 letters remain.
  const QString longLine = QString(138, QLatin1Char('a')) + QStringLiteral("  ") + QString(160, QLatin1Char('b'));
  EXPECT_EQ(flattenStepText(longLine), QString(138, QLatin1Char('a')) + QChar(0x2026));
  // With no space at the cut, 139 letters and the ellipsis make the full 140 characters.
  const QString plain(300, QLatin1Char('c'));
  EXPECT_EQ(flattenStepText(plain), QString(139, QLatin1Char('c')) + QChar(0x2026));
}
