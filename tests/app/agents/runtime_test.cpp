// The runtime running whole tasks through a scripted driver and a small tool gate over the
// real calculator: one run at a time, live step streams, approvals and cancel, resume, the
// settle of a run's end, and the task lists.

#include "agent_core_support.h"
#include "agents/agent_model_facts.h"
#include "agents/agent_runtime.h"
#include "cloud_providers/sqlite_database.h"
#include "common/await_result.h"
#include "common/temp_home.h"
#include "knowledge/rag_embedding_manager.h"
#include "local_inference/inference_manager.h"

#include <gtest/gtest.h>

using namespace corvelle::app;
using namespace corvelle::test;
using corvelle::platform::StreamChannel;

namespace {

// Takes one value from a channel inside ordinary test code; an empty optional means that the
// stream has ended.
template <typename T>
std::optional<T> nextFrom(std::shared_ptr<StreamChannel<T>> channel) {
  // The channel is a parameter, not a capture, so the coroutine's frame holds its own reference. A
  // capture would live in the lambda object, which can be gone when the coroutine resumes.
  auto read = [](std::shared_ptr<StreamChannel<T>> c) -> QCoro::Task<std::optional<T>> {
    auto next = c->next();
    co_return co_await next;
  };
  return resultOf(read(std::move(channel)));
}

// Collects until the first empty value, so it is meant for a stream that ends, such as the steps
// of a run that is allowed to finish.
template <typename T>
QList<T> drain(std::shared_ptr<StreamChannel<T>> channel) {
  QList<T> out;
  while (auto value = nextFrom(channel)) out.append(*value);
  return out;
}

QStringList kinds(const QList<AgentStep>& steps) {
  QStringList out;
  for (const auto& s : steps) out.append(s.typeName());
  return out;
}

// Wires one runtime to test doubles whose behaviour is read from the fields below. The factories
// and the presenter look at those fields when they are called, so a test can change them between
// launches.
class Runtime : public ::testing::Test {
 protected:
  // Declared before the runtime, so the temporary home exists when the runtime is built and is
  // removed only after the runtime is destroyed.
  TempHome home;
  AgentRuntime runtime;
  // Handed to the driver when the factory makes it, so it has to be set before the launch or
  // resume that should follow it.
  QList<ScriptLine> script;
  // Names of the tools for which the gate asks for approval; with the set empty, calls run without
  // a question.
  QSet<QString> asking;
  // The standing presenter: answers what `standingAnswer` holds, or waits on `presenterGate`.
  std::optional<ApprovalOutcome> standingAnswer = ApprovalOutcome::deny;
  // Adding a value lets a waiting presenter answer; this matters only while standingAnswer is
  // empty.
  std::shared_ptr<StreamChannel<int>> presenterGate = StreamChannel<int>::create();
  int presenterCalls = 0;
  // The context window each run's tool gate was made with.
  QList<std::optional<int>> gateWindows;

  void SetUp() override {
    runtime.configure(
        [this](QString, int) -> QCoro::Task<ApprovalOutcome> {
          // Counted before the wait, so a question that is never answered counts too.
          ++presenterCalls;
          if (standingAnswer) co_return *standingAnswer;
          // A copy of the shared pointer in the coroutine's frame keeps the channel alive for as
          // long as the wait lasts.
          auto gate = presenterGate;
          auto waiting = gate->next();
          co_await waiting;
          // A released presenter approves, so a late answer that still took effect would show up
          // as a call that was allowed.
          co_return ApprovalOutcome::allowOnce;
        },
        [](QString, nlohmann::ordered_json, std::optional<QString>,
           std::shared_ptr<ToolCancelToken>) -> QCoro::Task<QString> { co_return QString(); });
    runtime.setDriverFactory(
        [this](AgentDriverContext context) { return std::make_unique<ScriptedDriver>(script, std::move(context)); });
    runtime.setToolGateFactory(
        [this](const AgentTask& task, AgentApprovalRequest request, std::optional<int> contextWindow) {
          gateWindows.append(contextWindow);
          return std::make_unique<SmallToolGate>(task, std::move(request), asking);
        });
  }

  // Returns once the task is launched, not when its run ends; waitForEnd does the second part.
  AgentTask launch(const QString& request = QStringLiteral("Add two and two"), AgentAdHocOptions options = {}) {
    return resultOf(runtime.launchAdHoc(Goal{request, {}, {}, {}}, QStringLiteral("m"), request, emptyScopeJson(),
                                        {QStringLiteral("calculator"), QStringLiteral("get_current_datetime")},
                                        std::move(options)));
  }

  // Waits for two things, the run being gone and the stored status having left running, because
  // either alone could be seen before the end is settled. The check is an EXPECT since ASSERT
  // cannot be used in a function that returns a value. The id must belong to a stored task, as the
  // record is dereferenced.
  AgentTask waitForEnd(const QString& id) {
    EXPECT_TRUE(
        waitUntil([&] { return !runtime.isActive(id) && runtime.loadTask(id)->status != TaskStatus::running; }));
    return *runtime.loadTask(id);
  }

  static ToolArgs sum() { return ToolArgs{{"expression", "2+2"}}; }
};

}  // namespace

TEST_F(Runtime, OneRunAtATimeWithItsStepsReplayedThenLive) {
  // Stops the script after its first thought, so that the checks up to the release happen while
  // the run is certainly active.
  auto hold = StreamChannel<int>::create();
  script = {Think{"Let me add."}, Hold{hold}, CallTool{"calculator", sum()}, Finish{"**4**"}};
  // Subscribed before the launch, so it receives the running update that lateUpdates misses.
  auto updates = runtime.taskUpdates();
  const AgentTask task = launch();
  EXPECT_EQ(task.status, TaskStatus::running);
  EXPECT_TRUE(task.startedAt);

  // The inner catch checks the message and throws again, so that EXPECT_THROW can check the type
  // as well.
  EXPECT_THROW(
      {
        try {
          launch(QStringLiteral("Another"));
        } catch (const AgentRuntimeError& e) {
          EXPECT_STREQ(e.what(), "Another agent task is already running. Pause or cancel it first.");
          throw;
        }
      },
      AgentRuntimeError);

  auto& store = runtime.persistence();
  // Waits until the first step exists, either still buffered or already written, since a flush may
  // happen between two polls. From then on stepsFor has something to replay.
  ASSERT_TRUE(waitUntil([&] { return store.hasPendingSteps() || store.flushesWritten() > 0; }));
  // A run holds one embedding session, and the count must be back at 0 after the end.
  EXPECT_EQ(RagEmbeddingManager::openSessions(), 1);
  auto steps = runtime.stepsFor(task.id);
  auto lateUpdates = runtime.taskUpdates();
  // Released only after both subscriptions are made. The ThoughtStep can then reach the stream
  // only by replay, and the other three steps come live.
  hold->add(1);
  const QList<AgentStep> seen = drain(steps);
  EXPECT_EQ(kinds(seen), (QStringList{"ThoughtStep", "ActionStep", "ObservationStep", "CompleteStep"}));
  // Numbers running from 0 without a gap show that no step was lost or sent twice where replay
  // passes into live delivery.
  for (int i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i].index, i);
  EXPECT_EQ(seen[2].as<ObservationStep>()->result.result, QStringLiteral("Result: 4"));

  const AgentTask done = waitForEnd(task.id);
  EXPECT_EQ(done.status, TaskStatus::done);
  EXPECT_EQ(RagEmbeddingManager::openSessions(), 0);
  EXPECT_EQ(done.outcome, GoalOutcome::fullyAchieved);
  // The summary "**4**" is stored as a preview without its bold marks.
  EXPECT_EQ(done.resultPreview, QStringLiteral("4"));
  EXPECT_TRUE(done.finishedAt);
  EXPECT_EQ(runtime.persistence().loadSteps(task.id), seen);

  // Broadcast without replay: the early listener saw the launch, the late one only the end.
  EXPECT_EQ(nextFrom(updates)->status, TaskStatus::running);
  EXPECT_EQ(nextFrom(updates)->status, TaskStatus::done);
  EXPECT_EQ(nextFrom(lateUpdates)->status, TaskStatus::done);

  // A finished task's steps come from the store and end.
  EXPECT_EQ(drain(runtime.stepsFor(task.id)), seen);
}

TEST_F(Runtime, TheRunSlotIsTakenAtTheCheckNotWhenTheRunStarts) {
  auto facts = StreamChannel<int>::create();
  // Shared, because the lookup is stored in the runtime and may be copied; all copies then count
  // together.
  auto lookups = std::make_shared<int>(0);
  runtime.setModelFacts([facts, lookups](QString) -> QCoro::Task<AgentModelFacts> {
    if ((*lookups)++ == 0) {  // the launch's lookup waits; the run's own does not
      auto waiting = facts->next();
      co_await waiting;
    }
    co_return AgentModelFacts{false, true, QStringLiteral("tamsel"), 4096};
  });
  script = {Finish{"ok"}};
  std::optional<AgentTask> first;
  // The lambda captures by reference and is kept in a named variable, so its captures stay valid
  // until finish has run the coroutine to its end.
  auto launching = [&]() -> QCoro::Task<> {
    auto starting = runtime.launchAdHoc(Goal{}, "m", "first", emptyScopeJson(), {});
    first = co_await std::move(starting);
  };
  // A QCoro task starts at once and runs to its first suspension, so this call returns with the
  // launch under way but no task yet.
  auto pending = launching();
  // The first launch now waits on its model lookup, after its check.
  EXPECT_THROW(launch(QStringLiteral("second")), AgentRuntimeError);
  facts->add(1);
  // Drives the first launch to its end, after which the optional holds the launched task.
  finish(std::move(pending));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->timeBudgetSeconds, 1200);  // a local model's budget
  EXPECT_EQ(waitForEnd(first->id).status, TaskStatus::done);
  // The run's tool gate gets the model's window, so tool results are sized to it.
  EXPECT_EQ(gateWindows, QList<std::optional<int>>{4096});
}

// What a download asks about is the file it writes (and may replace), not only where it comes
// from: the arguments of a download_file call, asked through the gate.
TEST_F(Runtime, TheQuestionOfADownloadNamesTheFileItWrites) {
  asking = {QStringLiteral("calculator")};
  standingAnswer.reset();
  // The file name in the address differs from the filename argument, so finding thesis.docx in the
  // question shows that it names the file to be written. The approval is never given, so the
  // arguments are not run.
  script = {CallTool{"calculator", ToolArgs{{"url", "https://example.org/files/paper-v2.pdf"},
                                            {"dir", "/home/me/Documents"},
                                            {"filename", "thesis.docx"},
                                            {"ifExists", "overwrite"}}},
            Finish{"never"}};
  const AgentTask task = launch();
  ASSERT_TRUE(waitUntil([&] { return runtime.pendingApprovalFor(task.id, 0).has_value(); }));
  const auto pending = runtime.pendingApprovalFor(task.id, 0);
  EXPECT_TRUE(pending->target.contains(QStringLiteral("thesis.docx"))) << pending->target.toStdString();
  // Ends the open question; the presenter would otherwise go on waiting and the run would not
  // finish.
  runtime.cancel(task.id);
  EXPECT_EQ(waitForEnd(task.id).status, TaskStatus::cancelled);
}

TEST_F(Runtime, CancelDuringAnApprovalDeniesAtOnceAndEndsCancelled) {
  asking = {QStringLiteral("calculator")};
  standingAnswer.reset();  // the sheet stays open
  // Neither the thought nor the finish may appear among the stored steps, which shows that the
  // script does not go on after the cancel.
  script = {CallTool{"calculator", sum()}, Think{"after"}, Finish{"never"}};
  const AgentTask task = launch();
  ASSERT_TRUE(waitUntil([&] { return runtime.pendingApprovalFor(task.id, 0).has_value(); }));
  const auto pending = runtime.pendingApprovalFor(task.id, 0);
  EXPECT_EQ(pending->reason, QStringLiteral("Approval required for calculator"));
  EXPECT_EQ(pending->call.toolName, QStringLiteral("calculator"));

  runtime.cancel(task.id);
  // Checked with no wait after cancel, so the question must be withdrawn within the call itself.
  EXPECT_FALSE(runtime.pendingApprovalFor(task.id, 0));
  const AgentTask ended = waitForEnd(task.id);
  EXPECT_EQ(ended.status, TaskStatus::cancelled);
  // This releases the presenter with allowOnce, the opposite of the denial already recorded.
  presenterGate->add(1);  // the person answers after the cancel: nothing changes
  const auto steps = runtime.persistence().loadSteps(task.id);
  // The interrupted call still gets its observation, holding the denial, before the CancelledStep
  // closes the list. No action is left without a result.
  EXPECT_EQ(kinds(steps), (QStringList{"ActionStep", "ApprovalStep", "ObservationStep", "CancelledStep"}));
  EXPECT_EQ(steps[2].as<ObservationStep>()->result.error, QStringLiteral("Denied by user."));
  EXPECT_EQ(runtime.loadTask(task.id)->status, TaskStatus::cancelled);
}

TEST_F(Runtime, ApprovalCallbacksGivenForOneLaunchStayWithThatRun) {
  asking = {QStringLiteral("calculator")};
  script = {CallTool{"calculator", sum()}, Finish{"done"}};
  // Captured by reference in the callbacks, so the run that uses them must end before this test
  // returns; waitForEnd sees to that.
  int unattendedCalls = 0;
  AgentRunCallbacks approveAll{[&](QString, int) -> QCoro::Task<ApprovalOutcome> {
                                 ++unattendedCalls;
                                 // Even this widest answer holds for one task only: the
                                 // interactive launch below has to ask again.
                                 co_return ApprovalOutcome::allowAllInTask;
                               },
                               [](QString, nlohmann::ordered_json, std::optional<QString>,
                                  std::shared_ptr<ToolCancelToken>) -> QCoro::Task<QString> { co_return QString(); }};
  const AgentTask unattended = launch(QStringLiteral("scheduled"), {.callbacks = approveAll});
  waitForEnd(unattended.id);
  EXPECT_EQ(unattendedCalls, 1);
  // The steps are the action at 0, the approval at 1 and the observation at 2.
  EXPECT_TRUE(runtime.persistence().loadSteps(unattended.id)[2].as<ObservationStep>()->success);

  // The next interactive task asks the person's presenter, which denies.
  const AgentTask interactive = launch(QStringLiteral("interactive"));
  waitForEnd(interactive.id);
  // Counts over both launches, so 1 also shows that the first run did not reach the fixture's
  // presenter.
  EXPECT_EQ(presenterCalls, 1);
  EXPECT_EQ(unattendedCalls, 1);
  EXPECT_FALSE(runtime.persistence().loadSteps(interactive.id)[2].as<ObservationStep>()->success);
}

TEST_F(Runtime, RunFailuresEndInError) {
  // The thought is kept as step 0 and the driver's failure is added as an ErrorStep at index 1,
  // whose message also becomes the preview.
  script = {Think{"hm"}, Fail{"model went away"}};
  const AgentTask failed = waitForEnd(launch().id);
  EXPECT_EQ(failed.status, TaskStatus::error);
  EXPECT_EQ(failed.resultPreview, QStringLiteral("model went away"));
  const auto steps = runtime.persistence().loadSteps(failed.id);
  ASSERT_EQ(steps.size(), 2);
  EXPECT_EQ(steps[1].as<ErrorStep>()->message, QStringLiteral("model went away"));
  EXPECT_EQ(steps[1].index, 1);

  script = {};
  EXPECT_EQ(waitForEnd(launch().id).status, TaskStatus::error);  // no steps at all

  // Steps that cannot be written: the settle gives up after its retries and records an error
  // instead of leaving the task running for no run.
  SqliteDatabase other(TaskPersistence::databasePath());
  // The trigger refuses only inserts into steps. Task records live in another table and can still
  // be written, which is how the error status gets stored.
  other.exec("CREATE TRIGGER refuse BEFORE INSERT ON steps BEGIN SELECT RAISE(ABORT, 'disk refused'); END;");
  script = {Finish{"ok"}};
  EXPECT_EQ(waitForEnd(launch().id).status, TaskStatus::error);
}

TEST_F(Runtime, ResumeRulesAndARunThatSurvivesARestart) {
  EXPECT_THROW(
      {
        try {
          resultOf(runtime.resume(QStringLiteral("nope")));
        } catch (const AgentRuntimeError& e) {
          EXPECT_STREQ(e.what(), "Unknown task: nope");
          throw;
        }
      },
      AgentRuntimeError);

  script = {Finish{"first"}};
  const AgentTask done = waitForEnd(launch().id);
  // The message contains the task's generated id, so it is built here and compared inside the
  // catch.
  try {
    resultOf(runtime.resume(done.id));
    ADD_FAILURE();
  } catch (const AgentRuntimeError& e) {
    EXPECT_EQ(QString::fromUtf8(e.what()), QStringLiteral("Task %1 is not resumable (status: done)").arg(done.id));
  }

  // A task left running by an earlier process, with one stored step.
  AgentTask left = AgentTask::adHoc("left", "Left", Goal{}, std::nullopt, emptyScopeJson(), {"calculator"}, "m")
                       .copyWith({.status = TaskStatus::running, .startedAt = AgentTime::now()});
  // The record and its step must be on disk before the second runtime opens the same database;
  // appended steps are buffered, hence the flush.
  runtime.persistence().saveTask(left);
  runtime.persistence().appendStep(AgentStep::make("left", 0, ThoughtStep{"before the restart"}));
  runtime.persistence().flush();

  // A second runtime over the same home knows nothing of earlier runs in memory, just as after a
  // restart of the program.
  AgentRuntime restarted;
  restarted.configure([](QString, int) -> QCoro::Task<ApprovalOutcome> { co_return ApprovalOutcome::deny; },
                      [](QString, nlohmann::ordered_json, std::optional<QString>,
                         std::shared_ptr<ToolCancelToken>) -> QCoro::Task<QString> { co_return QString(); });
  auto hold = StreamChannel<int>::create();
  // The hold keeps the resumed run active, so the second resume below meets a running task.
  script = {Hold{hold}, CallTool{"calculator", sum()}, Finish{"resumed"}};
  restarted.setDriverFactory(
      [this](AgentDriverContext context) { return std::make_unique<ScriptedDriver>(script, std::move(context)); });
  restarted.setToolGateFactory([](const AgentTask& task, AgentApprovalRequest request, std::optional<int>) {
    return std::make_unique<SmallToolGate>(task, std::move(request), QSet<QString>{});
  });
  // A stored running status belongs to no run in this runtime, so it becomes interrupted, a status
  // that resume accepts.
  restarted.hydrateOnStartup();
  EXPECT_EQ(restarted.loadTask("left")->status, TaskStatus::interrupted);

  auto updates = restarted.taskUpdates();
  const AgentTask resumed = resultOf(restarted.resume(QStringLiteral("left")));
  EXPECT_EQ(resumed.status, TaskStatus::running);
  // Resuming keeps the time of the first start instead of setting a new one.
  EXPECT_EQ(resumed.startedAt, left.startedAt);
  const auto first = nextFrom(updates);
  EXPECT_EQ(first->status, TaskStatus::running);
  // Resuming the task that runs answers it and starts nothing.
  EXPECT_EQ(resultOf(restarted.resume(QStringLiteral("left"))).status, TaskStatus::running);
  hold->add(1);
  // That done comes directly after the first running update shows that the second resume announced
  // nothing.
  EXPECT_EQ(nextFrom(updates)->status, TaskStatus::done);
  // The step stored before the restart stays first and the new ones are added behind it.
  EXPECT_EQ(kinds(restarted.persistence().loadSteps("left")),
            (QStringList{"ThoughtStep", "ActionStep", "ObservationStep", "CompleteStep"}));
}

TEST_F(Runtime, ListsSkipUnreadableRecordsAndKeepTheirLimits) {
  auto& store = runtime.persistence();
  for (int i = 0; i < 60; ++i) {
    AgentTask t = AgentTask::adHoc(QStringLiteral("t%1").arg(i), "t", Goal{}, std::nullopt, emptyScopeJson(), {}, "m");
    // Archives t50 to t54, which lie inside the newest 50 and so take places in that window.
    store.saveTask(t.copyWith({.archived = i >= 50 && i < 55}));
  }
  SqliteDatabase other(TaskPersistence::databasePath());
  // Written past the store: the value is valid JSON, but the id is a number and the record cannot
  // be decoded.
  other.run("UPDATE records SET value = '{\"id\": 7}' WHERE key = 'agent_task_t59'");
  const QList<AgentTask> tasks = runtime.listTasks();
  ASSERT_EQ(tasks.size(), 44);  // the newest 50, less 5 archived and 1 unreadable
  EXPECT_EQ(tasks.first().id, QStringLiteral("t58"));
  // The window of 50 is taken before archived and unreadable records are dropped. Filtering first
  // would leave 54 tasks, and the list would end at t4.
  EXPECT_EQ(tasks.last().id, QStringLiteral("t10"));
  EXPECT_EQ(runtime.listArchivedTasks().size(), 5);
  // Adds 250 archived tasks to the 5 from before, 255 in all. The limit of 200 keeps the newest,
  // from t309 down to t110.
  for (int i = 60; i < 310; ++i) {
    AgentTask t = AgentTask::adHoc(QStringLiteral("t%1").arg(i), "t", Goal{}, std::nullopt, emptyScopeJson(), {}, "m");
    store.saveTask(t.copyWith({.archived = true}));
  }
  const QList<AgentTask> archived = runtime.listArchivedTasks();
  ASSERT_EQ(archived.size(), 200);
  EXPECT_EQ(archived.first().id, QStringLiteral("t309"));
  EXPECT_EQ(archived.last().id, QStringLiteral("t110"));

  auto updates = runtime.taskUpdates();
  runtime.deleteTask("t58");
  // A deletion is announced as a record with the same id, archived and cancelled, so listeners
  // hear of it through the ordinary update stream although the stored task is gone.
  const auto marker = nextFrom(updates);
  EXPECT_EQ(marker->id, QStringLiteral("t58"));
  EXPECT_TRUE(marker->archived);
  EXPECT_EQ(marker->status, TaskStatus::cancelled);
  EXPECT_FALSE(runtime.loadTask("t58"));
}

TEST_F(Runtime, FillResultReadsStepsOnceAndKeepsAPreviewThatExists) {
  auto& store = runtime.persistence();
  const AgentTask t = AgentTask::adHoc("f", "t", Goal{}, std::nullopt, emptyScopeJson(), {}, "m")
                          .copyWith({.status = TaskStatus::error});
  store.saveTask(t);
  // Appended without a flush, and fillResult must find it all the same.
  store.appendStep(AgentStep::make("f", 0, ErrorStep{"# Broke", false}));
  const AgentTask filled = runtime.fillResult(t);
  EXPECT_EQ(filled.resultPreview, QStringLiteral("Broke"));
  // The preview is also saved, not just returned.
  EXPECT_EQ(runtime.loadTask("f")->resultPreview, QStringLiteral("Broke"));
  store.appendStep(AgentStep::make("f", 1, ErrorStep{"later", false}));
  // The argument is still the task without a preview, so the equal answer has to come from what
  // was remembered for this id and not from the record passed in.
  EXPECT_EQ(runtime.fillResult(t), filled);  // the backfill of this process, not a second read
  const AgentTask withPreview = t.copyWith({.resultPreview = QStringLiteral("kept")});
  EXPECT_EQ(runtime.fillResult(withPreview), withPreview);
}

TEST_F(Runtime, SkillLaunchesCheckTheTierAndCountTheirRuns) {
  AgentSkillLaunch skill{"sk1", "Tidy downloads", {"calculator"}, 12, 300, std::nullopt, true};
  try {
    // No model tier is given, so the launch is judged as skillCapable, which ranks below the
    // agentCapable that this skill requires.
    resultOf(runtime.launchSkill(Goal{}, emptyScopeJson(), "m", skill, false));
    ADD_FAILURE();
  } catch (const AgentLaunchRejected& e) {
    EXPECT_STREQ(e.what(), "Model tier skillCapable is below required agentCapable");
  }
  // The tier is checked before anything is written, so a refused launch leaves no task behind.
  EXPECT_TRUE(runtime.listTasks().isEmpty());  // nothing saved

  EXPECT_FALSE(runtime.skillHasRunBefore("sk1"));
  script = {CallTool{"calculator", sum()}, Finish{"tidy"}};
  const AgentTask task = resultOf(
      runtime.launchSkill(Goal{}, emptyScopeJson(), "m", skill, true, {.modelTier = AgentModelTier::agentCapable}));
  EXPECT_EQ(task.title, QStringLiteral("Tidy downloads"));
  EXPECT_EQ(task.source, TaskSource::skill);
  EXPECT_EQ(task.stepBudget, 12);
  // The skill's 300 seconds stand because this model is not taken for a local one; a local model
  // would raise them to 1200.
  EXPECT_EQ(task.timeBudgetSeconds, 300);
  EXPECT_TRUE(task.supervised);
  EXPECT_EQ(waitForEnd(task.id).status, TaskStatus::done);
  EXPECT_TRUE(runtime.skillHasRunBefore("sk1"));
}

TEST(AgentRuntimeRules, TitlesAndOnDeviceBudgets) {
  EXPECT_EQ(AgentRuntime::deriveTitle(QString(60, QLatin1Char('a'))), QString(60, QLatin1Char('a')));
  // Up to 60 characters stay whole; 61 are cut to 57 plus three dots, which makes 60 again.
  EXPECT_EQ(AgentRuntime::deriveTitle(QString(61, QLatin1Char('a'))), QString(57, QLatin1Char('a')) + "...");
  EXPECT_EQ(AgentRuntime::deriveTitle(QStringLiteral("  Sort\n\nmy   files ")), QStringLiteral("Sort my files"));

  const AgentTask adHoc = AgentTask::adHoc("i", "t", Goal{}, std::nullopt, emptyScopeJson(), {}, "m");
  // The first flag is for LiteRT and the second for any local model. Only LiteRT brings the cap of
  // 12 messages, while being local is enough for the longer time.
  const AgentTask liteRT = AgentRuntime::applyOnDeviceBudgets(adHoc, true, true);
  EXPECT_EQ(liteRT.maxMessages, 12);
  EXPECT_EQ(liteRT.timeBudgetSeconds, 1200);
  const AgentTask local = AgentRuntime::applyOnDeviceBudgets(adHoc, false, true);
  EXPECT_FALSE(local.maxMessages);
  EXPECT_EQ(local.timeBudgetSeconds, 1200);
  EXPECT_EQ(AgentRuntime::applyOnDeviceBudgets(adHoc, false, false), adHoc);
  auto skill = [](qint64 seconds) {
    return AgentTask::skill("s", "t", Goal{}, "sk", emptyScopeJson(), {}, "m", 10, seconds, std::nullopt, false);
  };
  // The 1200 seconds are a lower bound, not a fixed value: 1800 is kept and 300 is raised.
  EXPECT_EQ(AgentRuntime::applyOnDeviceBudgets(skill(1800), false, true).timeBudgetSeconds, 1800);
  EXPECT_EQ(AgentRuntime::applyOnDeviceBudgets(skill(300), false, true).timeBudgetSeconds, 1200);
}

TEST(AgentRuntimeRules, ModelFactsOfAReferenceNoDownloadedModelHas) {
  TempHome home;
  const AgentModelFacts facts = resultOf(lookUpAgentModelFacts(QStringLiteral("cloud:openai/gpt-4o")));
  EXPECT_FALSE(facts.isLocal);
  EXPECT_FALSE(facts.isLiteRT);
  EXPECT_TRUE(facts.runtimeId.isEmpty());
  // A server or cloud model's window is its own, whatever the local engine is set to.
  InferenceConfig small;
  // Differs from each window expected below, so a local setting that leaked into the answer would
  // be noticed.
  small.contextSize = 2048;
  ASSERT_TRUE(runTask(InferenceManager::instance().saveConfig(small), 10000));
  struct Case {
    const char* ref;
    int window;
  };
  // The second reference has another colon inside the model name, which must not be taken for a
  // separator.
  for (const Case& c : {Case{"cloud:openai/gpt-5", 400000}, Case{"online:p1/llama3:70b", 16384},
                        Case{"online:p1/some-model", 131072}}) {
    SCOPED_TRACE(c.ref);
    EXPECT_EQ(resultOf(lookUpAgentModelFacts(QString::fromLatin1(c.ref))).contextWindow, c.window);
  }
  // The facts looked up above say neither local nor LiteRT, so the on-device rules add no message
  // cap.
  EXPECT_FALSE(
      AgentRuntime::applyOnDeviceBudgets(AgentTask::adHoc("i", "t", Goal{}, std::nullopt, emptyScopeJson(), {}, "m"),
                                         facts.isLiteRT, facts.isLocal)
          .maxMessages);
}
