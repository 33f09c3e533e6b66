// Whole tasks through the runtime and the ReAct driver on each kind of back end: the tiny local
// model under the ReAct grammar, an OpenAI-compatible server and a cloud provider, all on this
// machine. Each ends `done` with its steps in the task store.

#include "agent_core_support.h"
#include "agents/agent_model_facts.h"
#include "agents/agent_runtime.h"
#include "agents/drivers/react_driver.h"
#include "agents/model/agent_invoker_factory.h"
#include "cloud_test_support.h"
#include "common/await_result.h"
#include "model_library/local_model.h"
#include "model_library/local_model_manager.h"
#include "servers/ollama_profiles.h"
#include "tiny_model_facade.h"

#include <QFile>
#include <QTemporaryDir>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

namespace corvelle::app {
namespace {

using Json = nlohmann::ordered_json;
using platform::Preferences;
using test::ScriptedPeer;

// The tiny model reciting `bytes` (all different) whatever it is asked, with room for the
// whole ReAct prompt (one token a byte).
QString recitingModel(const QString& fileName, const std::string& bytes) {
  static QTemporaryDir dir;
  const QString path = dir.filePath(fileName);
  test::TinyGgufOptions opts;
  opts.embeddingWidth = 128;
  opts.feedForwardWidth = 512;
  opts.contextLength = 8192;
  for (const unsigned char b : bytes) opts.script.push_back(test::kTinyFirstByteToken + b);
  std::string error;
  if (!test::writeTinyGguf(path.toStdString(), opts, &error)) throw std::runtime_error(error);
  return path;
}

const QString kCalc = QStringLiteral("Thought: add them\nAction: calculator({\"expression\": \"2+2\"})");

// What the runtime saw of one task: its last snapshot, its stored steps and the model calls made.
struct FinishedTask {
  AgentTask task;
  QList<AgentStep> steps;
  QList<std::optional<QString>> grammars;  // the grammar handed to each model call
  QStringList kinds() const {
    QStringList out;
    for (const auto& s : steps) out << s.typeName();
    return out;
  }
};

class WholeTaskTest : public test::CloudTest {
 protected:
  void SetUp() override {
    CloudTest::SetUp();
    test::resetLocalInference();
    LocalModelManager::instance().resetForTesting();
  }
  void TearDown() override {
    test::runTask(LocalInference::instance().unloadModel(), 120000);
    LocalModelManager::instance().resetForTesting();
    RuntimeRegistry::instance().clearForTesting();
    CloudTest::TearDown();
  }

  void seedDownloaded(const QString& id, const QString& source) {
    auto& manager = LocalModelManager::instance();
    test::finish(manager.initialize());
    const QString path = manager.getModelsDirectory() + QLatin1Char('/') + id + QStringLiteral(".gguf");
    QFile::remove(path);
    ASSERT_TRUE(QFile::copy(source, path));
    LocalModel model;
    model.id = id;
    model.name = id;
    model.filePath = path;
    model.isDownloaded = true;
    model.modelFormat = ModelFormat::Gguf;
    model.downloadedAt = QDateTime::currentDateTime();
    Preferences::instance().setStringList(QStringLiteral("downloaded_models"),
                                          {QString::fromStdString(model.toJson().dump())});
    manager.resetForTesting();
    ASSERT_TRUE(test::runTask(InferenceManager::instance().saveConfig(test::tinyModelConfig(8192)), 10000));
  }

  // Runs one ad-hoc task on `modelRef` with the calculator allowed, wired as start-up wires the
  // runtime (the dispatching invoker, the ReAct driver, the real model facts), to its end.
  FinishedTask runTask(const QString& modelRef) {
    FinishedTask out;
    auto grammars = std::make_shared<QList<std::optional<QString>>>();
    AgentRuntime runtime;
    runtime.configure([](QString, int) -> QCoro::Task<ApprovalOutcome> { co_return ApprovalOutcome::deny; },
                      [grammars](QString ref, Json messages, std::optional<QString> grammar,
                                 std::shared_ptr<ToolCancelToken> cancel) {
                        grammars->append(grammar);
                        return AgentInvokerFactory::dispatchingJson(std::move(ref), std::move(messages),
                                                                    std::move(grammar), std::move(cancel));
                      });
    runtime.setDriverFactory(agentDriverFactory());
    runtime.setModelFacts(lookUpAgentModelFacts);
    runtime.setToolGateFactory([](const AgentTask& task, AgentApprovalRequest request, std::optional<int>) {
      return std::make_unique<test::SmallToolGate>(task, std::move(request), QSet<QString>{});
    });
    auto updates = runtime.taskUpdates();
    const AgentTask launched =
        test::resultOf(runtime.launchAdHoc(Goal{"What is two plus two", {}, {}, {}}, modelRef, "What is two plus two",
                                           emptyScopeJson(), {"calculator", "get_current_datetime"}));
    auto settled = [](std::shared_ptr<platform::StreamChannel<AgentTask>> c) -> QCoro::Task<AgentTask> {
      while (true) {
        auto next = c->next();
        const auto snapshot = co_await next;
        if (!snapshot) throw std::runtime_error("updates ended");
        if (snapshot->status != TaskStatus::running) co_return *snapshot;
      }
    };
    out.task = test::resultOf(settled(updates), 120000);
    EXPECT_EQ(out.task.id, launched.id);
    // What a later process would read back.
    out.task = runtime.loadTask(launched.id).value_or(out.task);
    out.steps = runtime.persistence().loadSteps(launched.id);
    out.grammars = *grammars;
    return out;
  }
};

TEST_F(WholeTaskTest, TheTinyLocalModelAnswersUnderTheReActGrammar) {
  // The model says "Done: 4" whatever it is asked; the grammar lets that through.
  seedDownloaded(QStringLiteral("tiny-agent"), recitingModel(QStringLiteral("done4.gguf"), "Done: 4"));
  const FinishedTask run = runTask(QStringLiteral("tiny-agent"));
  EXPECT_EQ(run.task.status, TaskStatus::done);
  EXPECT_EQ(run.task.resultPreview, QStringLiteral("4"));
  ASSERT_FALSE(run.steps.isEmpty());
  EXPECT_EQ(run.kinds().last(), QStringLiteral("CompleteStep"));
  // The engine reports GBNF, so every model call carried the ReAct grammar.
  ASSERT_FALSE(run.grammars.isEmpty());
  for (const auto& grammar : run.grammars) {
    ASSERT_TRUE(grammar.has_value());
    EXPECT_TRUE(grammar->contains(QStringLiteral("root ::= lead thought?")));
  }
  EXPECT_FALSE(LocalInference::instance().generationQueue()->isBusy());
}

TEST_F(WholeTaskTest, AnOpenAICompatibleServerRunsTheCalculatorThenAnswers) {
  ScriptedPeer server;
  auto choice = [](const QString& content) {
    return test::jsonReply(
        200,
        Json{{"choices", Json::array({{{"message", {{"role", "assistant"}, {"content", content.toStdString()}}}}})}}
            .dump());
  };
  server.script({choice(kCalc), choice(QStringLiteral("Done: It is 4."))});
  OllamaProfile profile;
  profile.id = QStringLiteral("c1");
  profile.name = QStringLiteral("Lab");
  profile.host = server.url();
  profile.backendType = OnlineBackendType::openaiCompatible;
  OllamaProfileManager::addProfile(profile);

  const FinishedTask run = runTask(QStringLiteral("online:c1/qwen-x"));
  EXPECT_EQ(run.task.status, TaskStatus::done);
  EXPECT_EQ(run.task.resultPreview, QStringLiteral("It is 4."));
  EXPECT_TRUE(run.kinds().contains(QStringLiteral("ActionStep")));
  EXPECT_TRUE(run.kinds().contains(QStringLiteral("ObservationStep")));
  EXPECT_EQ(run.kinds().last(), QStringLiteral("CompleteStep"));
  const auto seen = server.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].path, "/v1/chat/completions");
  EXPECT_EQ(Json::parse(seen[1].body)["model"], "qwen-x");
  EXPECT_NE(seen[1].body.find("Result: 4"), std::string::npos);
  // A remote model gets no grammar.
  for (const auto& grammar : run.grammars) EXPECT_FALSE(grammar.has_value());
}

TEST_F(WholeTaskTest, ACloudProviderRunsTheCalculatorThenAnswers) {
  // The reply text goes in as a JSON string (quotes and line breaks escaped).
  auto delta = [](const QString& text) {
    return test::sse(Json{{"choices", Json::array({{{"delta", {{"content", text.toStdString()}}}}})}}.dump());
  };
  ScriptedPeer cloud;
  cloud.script({test::streamReply({delta(kCalc.left(20)), delta(kCalc.mid(20)), test::sse("[DONE]")}),
                test::streamReply({delta("Done: "), delta("It is 4."), test::sse("[DONE]")})});
  pointAt(QStringLiteral("openai"), cloud);
  CloudProviderManager::instance().setApiKey(QStringLiteral("openai"), QStringLiteral("sk-test"));

  const FinishedTask run = runTask(QStringLiteral("cloud:openai/gpt-x"));
  EXPECT_EQ(run.task.status, TaskStatus::done);
  EXPECT_EQ(run.task.resultPreview, QStringLiteral("It is 4."));
  EXPECT_TRUE(run.kinds().contains(QStringLiteral("ObservationStep")));
  EXPECT_EQ(run.kinds().last(), QStringLiteral("CompleteStep"));
  const auto seen = cloud.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(Json::parse(seen[1].body)["model"], "gpt-x");
  EXPECT_NE(seen[1].body.find("Result: 4"), std::string::npos);
}

}  // namespace
}  // namespace corvelle::app
