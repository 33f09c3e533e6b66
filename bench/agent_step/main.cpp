// One agent step on the tiny model: render the session, the grammar-constrained local call
// through the agent invoker (its generation-queue turn included), the parse, the tool call run
// through the agent tool gate (allowlist, switches, scope, the real date tool) and its steps
// stored, against a bare LocalInference::complete of the same prompt with the same grammar,
// token cap and temperature 0, in the same run.
// The model recites one call, so every step runs the tool.
// Last line: ratio=<step time over bare complete time>.
#include "agents/agent_session.h"
#include "agents/agent_step.h"
#include "agents/agent_task.h"
#include "agents/model/agent_invoker_factory.h"
#include "agents/model/agent_model_output.h"
#include "agents/model/agent_prompt_builder.h"
#include "agents/model/agent_system_prompt.h"
#include "agents/model/react_grammar.h"
#include "agents/task_persistence.h"
#include "agents/tools/agent_tool_registry.h"
#include "bench_support.h"
#include "local_inference/inference_manager.h"
#include "local_inference/local_inference.h"
#include "local_inference/runtimes/runtime_registry.h"
#include "model_library/local_model.h"
#include "model_library/local_model_manager.h"
#include "platform/preferences.h"
#include "tiny_gguf.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QTemporaryDir>
#include <QUuid>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <optional>
#include <vector>

using namespace corvelle::app;
using corvelle::bench::median;

namespace {

constexpr int kRuns = 31;
constexpr qint64 kOutputTokens = 64;
const QString kModelId = QStringLiteral("bench-agent");
const QString kTool = QStringLiteral("get_current_datetime");

template <typename T>
T run(QCoro::Task<T> task) {
  std::optional<T> out;
  std::exception_ptr error;
  auto wrapper = [](QCoro::Task<T> t, std::optional<T>& o, std::exception_ptr& e) -> QCoro::Task<> {
    try {
      o = co_await std::move(t);
    } catch (...) {
      e = std::current_exception();
    }
  };
  auto running = wrapper(std::move(task), out, error);
  while (!out && !error) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
  if (error) std::rethrow_exception(error);
  return std::move(*out);
}

void run(QCoro::Task<> task) {
  run([](QCoro::Task<> t) -> QCoro::Task<bool> {
    co_await std::move(t);
    co_return true;
  }(std::move(task)));
}

// The model recites "Action: get_current_datetime({})" as three tokens of its own, then ends.
bool writeModel(const QString& path) {
  corvelle::test::TinyGgufOptions opts;
  opts.embeddingWidth = 128;
  opts.feedForwardWidth = 512;
  opts.contextLength = 4096;
  opts.extraPieces = {"Action: ", "get_current_datetime(", "{})"};
  const int first = corvelle::test::tinyGgufVocabSize();
  opts.script = {first, first + 1, first + 2};
  std::string error;
  if (!corvelle::test::writeTinyGguf(path.toStdString(), opts, &error)) {
    std::fprintf(stderr, "model: %s\n", error.c_str());
    return false;
  }
  return true;
}

void listAsDownloaded(const QString& source) {
  auto& library = LocalModelManager::instance();
  run(library.initialize());
  const QString path = library.getModelsDirectory() + QLatin1Char('/') + kModelId + QStringLiteral(".gguf");
  QFile::copy(source, path);
  LocalModel model;
  model.id = kModelId;
  model.name = kModelId;
  model.filePath = path;
  model.isDownloaded = true;
  corvelle::platform::Preferences::instance().setStringList(QStringLiteral("downloaded_models"),
                                                            {QString::fromStdString(model.toJson().dump())});
  library.resetForTesting();
}

AgentTask benchTask() {
  AgentTask task;
  task.id = QUuid::createUuid().toString(QUuid::WithoutBraces);
  task.title = QStringLiteral("What time is it?");
  task.goal.statement = QStringLiteral("Tell the current time");
  task.goal.criteria = {SuccessCriterion{CustomLlmCheck{QStringLiteral("Does the response give the time?")}}};
  task.modelRef = kModelId;
  task.toolAllowlist = {kTool};
  return task;
}

// The step: model call and parse, the tool run through the gate, its observation and steps
// stored. Milliseconds of each step's store write, for the figures.
std::vector<double> flushTimes;
// Milliseconds of each step's model call and parse, and of its tool calls through the gate.
std::vector<double> modelTimes;
std::vector<double> gateTimes;

QCoro::Task<int> agentStep(AgentSession session, AgentModelCall invoke, AgentToolGate* gate, TaskPersistence* store,
                           int index) {
  AgentStepRequest request;
  request.invoke = std::move(invoke);
  request.runtimeId = QStringLiteral("tamsel");
  request.tools = {kTool};
  request.renderAsMessages = [&session] { return agentMessagesFromJson(session.renderAsMessages()); };
  request.renderForModel = [&session] { return session.renderForModel(); };
  QElapsedTimer part;
  part.start();
  auto stepping = LiteRTToolCallAdapter().nextStep(std::move(request));
  const QList<AgentModelOutput> items = co_await std::move(stepping);
  modelTimes.push_back(part.nsecsElapsed() / 1e6);
  part.restart();
  int calls = 0;
  for (const auto& item : items) {
    const auto* call = std::get_if<ToolCallOutput>(&item);
    if (!call) continue;
    auto executing = gate->execute(ToolCall{call->id, call->toolName, call->arguments}, index);
    const QList<AgentStep> steps = co_await std::move(executing);
    for (const auto& step : steps) {
      const auto* observation = step.as<ObservationStep>();
      if (observation && !observation->success)
        throw std::runtime_error("the tool call failed: " +
                                 observation->result.error.value_or(QString()).toStdString());
      if (observation) session.appendObservation(observation->result);
      store->appendStep(step);
      ++index;
    }
    ++calls;
  }
  gateTimes.push_back(part.nsecsElapsed() / 1e6);
  QElapsedTimer flushing;
  flushing.start();
  store->flush();
  flushTimes.push_back(flushing.nsecsElapsed() / 1e6);
  co_return calls;
}

}  // namespace

int main(int argc, char** argv) {
  QTemporaryDir home;
  qputenv("CORVELLE_HOME", home.path().toUtf8());
  corvelle::platform::Preferences::setPrefix(QStringLiteral("ollama."));
  QCoreApplication app(argc, argv);
  registerDefaultRuntimes(RuntimeRegistry::instance());
  const QString file = home.filePath(QStringLiteral("agent.gguf"));
  if (!writeModel(file)) return 1;
  listAsDownloaded(file);
  InferenceConfig config;
  config.contextSize = 4096;
  config.threads = 2;
  config.kvCacheCompression = QStringLiteral("off");
  run(InferenceManager::instance().saveConfig(config));

  try {
    const nlohmann::ordered_json params = {{"temperature", 0.0}};
    const auto built = run(AgentInvokerFactory::build(kModelId, params, kOutputTokens, true));
    if (!built) throw std::runtime_error("no local invoker for the bench model");
    const AgentInvoker invoker = *built;
    const AgentModelCall invoke = [invoker](AgentMessages messages, std::optional<QString> grammar) {
      return invoker(kModelId, std::move(messages), std::move(grammar));
    };

    const AgentTask task = benchTask();
    TaskPersistence store;
    store.saveTask(task);
    // The gate a run's calls pass; nothing here asks, so no question is ever put.
    AgentToolRegistry gate([](ToolCall, QString) -> QCoro::Task<ApprovalOutcome> { co_return ApprovalOutcome::deny; },
                           task, int(config.contextSize));
    AgentSession session;
    session.appendSystem(AgentSystemPrompt::build(task, {kTool}, false, {}));
    session.appendSystem(QStringLiteral("Begin."));

    // The bare call: the same prompt, grammar, cap and sampling, straight to the engine.
    auto& engine = LocalInference::instance();
    const int warmCalls = run(agentStep(session, invoke, &gate, &store, 0));  // loads the model
    if (warmCalls != 1) throw std::runtime_error("the model's step made no tool call");
    QList<ChatPromptMessage> promptMessages;
    for (const auto& m : agentMessagesFromJson(session.renderAsMessages())) promptMessages.append({m.role, m.content});
    const QString prompt = run(engine.formatChatPrompt(promptMessages, false));
    const QString grammar = ReactGrammar::build({{kTool, AgentPromptBuilder::toolDetailFor(kTool)}});
    const auto turn = AgentInvokerFactory::localTurnParams(true, params);
    CompleteOptions bare;
    bare.maxTokens = AgentInvokerFactory::reserveFor(config.contextSize, kOutputTokens);
    bare.temperature = turn.temperature;
    bare.penaltyRepeat = turn.penaltyRepeat;
    bare.stopSequences = turn.stopSequences;
    bare.grammar = grammar;
    const QString bareReply = run(engine.complete(prompt, bare.maxTokens, bare));

    // Alternating order; medians, so that a stall of a busy machine in one call does not decide.
    QElapsedTimer timer;
    std::vector<double> ours, plain;
    int index = 2;
    for (int r = 0; r < kRuns; ++r) {
      for (int side = 0; side < 2; ++side) {
        const bool step = (side == 0) == (r % 2 == 0);
        timer.start();
        if (step) {
          run(agentStep(session, invoke, &gate, &store, index));
          index += 2;
          ours.push_back(timer.nsecsElapsed() / 1e6);
        } else {
          run(engine.complete(prompt, bare.maxTokens, bare));
          plain.push_back(timer.nsecsElapsed() / 1e6);
        }
      }
    }
    // The warm-up step's.
    flushTimes.erase(flushTimes.begin());
    modelTimes.erase(modelTimes.begin());
    gateTimes.erase(gateTimes.begin());
    const double stepMs = median(ours);
    const double bareMs = median(plain);
    std::printf("runs=%d reply=\"%s\"\n", kRuns, bareReply.toUtf8().constData());
    std::printf("agent_step_median_ms=%.2f\n", stepMs);
    std::printf("bare_complete_median_ms=%.2f\n", bareMs);
    std::printf("step_model_call_median_ms=%.2f\n", median(modelTimes));
    std::printf("step_tool_gate_median_ms=%.2f\n", median(gateTimes));
    std::printf("step_store_flush_median_ms=%.2f\n", median(flushTimes));
    std::printf("ratio=%.3f\n", stepMs / bareMs);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench failed: %s\n", e.what());
    return 1;
  }
  run(LocalInference::instance().unloadModel());
  return 0;
}
