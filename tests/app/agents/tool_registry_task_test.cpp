// One whole task on the tiny model through the real runtime, ReAct driver and tool gate: the
// model (made to recite one write_file call) writes in its granted folder, and the same call a
// second time, now an overwrite, waits for the person's answer.

#include "agents/agent_model_facts.h"
#include "agents/agent_runtime.h"
#include "agents/drivers/react_driver.h"
#include "agents/model/agent_invoker_factory.h"
#include "agents/tools/agent_tool_registry.h"
#include "files_test_support.h"
#include "model_library/local_model.h"
#include "model_library/local_model_manager.h"
#include "platform/preferences.h"
#include "tiny_model_facade.h"
#include "tools/tool_prefs.h"

#include <QTemporaryDir>

namespace corvelle::test {
namespace {

using namespace corvelle::app;

// A tiny model that answers every prompt with `pieces`, each one token.
QString recitingModel(const QString& folder, const std::vector<std::string>& pieces) {
  const QString path = folder + QStringLiteral("/agent-tiny.gguf");
  TinyGgufOptions opts;
  opts.embeddingWidth = 128;
  opts.feedForwardWidth = 512;
  opts.contextLength = 8192;
  opts.extraPieces = pieces;
  // The extra pieces take the token ids straight after the base vocabulary, so piece i has id
  // tinyGgufVocabSize() + i. Five pieces give a script of five consecutive ids, which spells the
  // call in order.
  for (size_t i = 0; i < pieces.size(); ++i) opts.script.push_back(tinyGgufVocabSize() + int(i));
  std::string error;
  // Thrown because gtest's ASSERT macros cannot be used in a function that returns a value.
  if (!writeTinyGguf(path.toStdString(), opts, &error)) throw std::runtime_error(error);
  return path;
}

// Fixture that starts each test with the inference engine, model manager, tool switches and
// runtime registry in a fresh state, since these are shared by the whole process.
class TinyModelTask : public FilesTest {
 protected:
  void SetUp() override {
    FilesTest::SetUp();
    resetLocalInference();
    LocalModelManager::instance().resetForTesting();
    AgentToolPrefs::resetForTesting();
  }
  void TearDown() override {
    // The model is unloaded before the manager is reset, with up to 120 seconds allowed for it.
    runTask(LocalInference::instance().unloadModel(), 120000);
    LocalModelManager::instance().resetForTesting();
    RuntimeRegistry::instance().clearForTesting();
  }

  // Lists the model file as the downloaded model `id`.
  void seedDownloaded(const QString& id, const QString& source) {
    auto& manager = LocalModelManager::instance();
    finish(manager.initialize());
    const QString path = manager.getModelsDirectory() + QLatin1Char('/') + id + QStringLiteral(".gguf");
    // QFile::copy refuses to write over an existing file, so an earlier copy has to go first.
    QFile::remove(path);
    ASSERT_TRUE(QFile::copy(source, path));
    LocalModel model;
    model.id = id;
    model.name = id;
    model.filePath = path;
    model.isDownloaded = true;
    model.modelFormat = ModelFormat::Gguf;
    model.downloadedAt = QDateTime::currentDateTime();
    platform::Preferences::instance().setStringList(QStringLiteral("downloaded_models"),
                                                    {QString::fromStdString(model.toJson().dump())});
    // The manager was already initialized above, before the list was stored. Resetting it lets the
    // next use start from the stored entry.
    manager.resetForTesting();
  }
};

// The model gives the same answer to every prompt, so one script covers both cases: the first call
// finds no file and creates it, the second finds it and counts as an overwrite despite identical
// arguments.
TEST_F(TinyModelTask, WritesInItsFolderAndAsksBeforeOverwriting) {
  QTemporaryDir models;
  const QString target = root + QStringLiteral("/out.txt");
  seedDownloaded(QStringLiteral("tiny-agent"),
                 recitingModel(models.path(), {"Action: write_file({\"path\": \"", s(target), "\", \"content\": \"",
                                               "hello", "\", \"ifExists\": \"overwrite\"})"}));
  ASSERT_TRUE(runTask(InferenceManager::instance().saveConfig(tinyModelConfig(8192)), 10000));

  AgentRuntime runtime;
  QList<ToolCall> asked;
  runtime.configure(
      [&runtime, &asked](QString taskId, int index) -> QCoro::Task<ApprovalOutcome> {
        // The callback receives only a task id and a step index, so the call itself is looked up
        // from the runtime while the question is still pending.
        if (const auto pending = runtime.pendingApprovalFor(taskId, index)) asked.append(pending->call);
        co_return ApprovalOutcome::deny;
      },
      &AgentInvokerFactory::dispatchingJson);
  runtime.setDriverFactory(agentDriverFactory());
  runtime.setModelFacts(&lookUpAgentModelFacts);
  // The driver factory, model facts and tool gate are all in place before launchAdHoc starts the
  // task.
  AgentToolRegistry::install(runtime);

  const QString request = QStringLiteral("Write hello into out.txt in my folder");
  const AgentTask task = resultOf(runtime.launchAdHoc(Goal{request, {}, {}, {}}, QStringLiteral("tiny-agent"), request,
                                                      FsScope({root}).toJson(), {QStringLiteral("write_file")}),
                                  120000);
  // Launching returns before the work is done, so this waits until the task is inactive and its
  // stored status has left running; the steps are read only after that.
  ASSERT_TRUE(waitUntil(
      [&] { return !runtime.isActive(task.id) && runtime.loadTask(task.id)->status != TaskStatus::running; }, 300000));

  const QList<AgentStep> steps = runtime.persistence().loadSteps(task.id);
  // -1 stands for "not found", and only the first match of each kind is kept.
  int firstWrite = -1;
  int firstApproval = -1;
  for (int i = 0; i < steps.size(); ++i) {
    const auto* o = steps[i].as<ObservationStep>();
    if (o && o->success && o->result.toolName == u"write_file" && firstWrite < 0) firstWrite = i;
    const auto* a = steps[i].as<ApprovalStep>();
    if (a && firstApproval < 0) {
      firstApproval = i;
      EXPECT_EQ(a->reason, QStringLiteral("Overwrites existing data."));
    }
  }
  ASSERT_GE(firstWrite, 0) << "no successful write";
  // This also fails when no approval was recorded, as -1 is never greater than firstWrite. With a
  // write at step 1, the approval must come at step 2 or later, which shows that the first write
  // ran without a question.
  ASSERT_GT(firstApproval, firstWrite) << "the overwrite did not ask";
  ASSERT_FALSE(asked.isEmpty());
  EXPECT_EQ(asked.first().toolName, QStringLiteral("write_file"));
  // Both calls carry the same content, so this proves that the first write landed and the denial
  // left it in place; the step order above is what tells the two calls apart.
  EXPECT_EQ(read(target), "hello");
}

}  // namespace
}  // namespace corvelle::test
