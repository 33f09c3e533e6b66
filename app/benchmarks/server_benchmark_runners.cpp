/*
 * Times chat completions against a self-hosted server or a cloud provider and reports them as a
 * stream of progress events. Both runners are coroutines of one shape: each repetition is
 * announced, its stream is read while a clock marks the first text, and the resulting speed and
 * first-token time go into the run's figures. A repetition with too little output is skipped,
 * while a failed request ends the run with an error. Cancelling sets a flag that the loops poll
 * and also fires the token the request carries, so a silent stream is covered too. A run that is
 * read to its end closes with a complete, cancelled or error event.
 */
#include "benchmarks/server_benchmark_runners.h"

#include "benchmarks/benchmark_run_protocol.h"
#include "chat_turns/online_server_client.h"
#include "cloud_providers/cloud_inference.h"
#include "cloud_providers/cloud_provider_manager.h"
#include "l10n/localization.h"
#include "servers/openai_compatible_client.h"
#include "tools/tool_http.h"

#include <QDebug>
#include <QElapsedTimer>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <limits>
#include <utility>

namespace corvelle::app {

namespace proto = benchmark_protocol;
using ojson = nlohmann::ordered_json;

namespace {

// A count a server reports, when it is one a real run can have.
std::optional<qint64> plausible(std::optional<qint64> count) {
  // Zero is kept as a real count, while a negative one or one above 2147483647 is treated as if
  // the server had sent nothing, so callers move on to their next source.
  if (!count || *count < 0 || *count > std::numeric_limits<int>::max()) return std::nullopt;
  return count;
}

// No machine reaches this many tokens a second on one stream; a figure above it comes from
// counts or times a server made up, and is not kept.
constexpr double kMaxPlausibleTokensPerSecond = 1e6;

// NaN fails both comparisons and infinity fails the upper one, so neither can reach the averages.
// Exactly 0 and exactly 1000000 pass.
bool plausibleRate(double rate) { return rate >= 0.0 && rate <= kMaxPlausibleTokensPerSecond; }

// Progress events carry int counts. Clamping before the cast makes a larger sum show as 2147483647
// instead of wrapping to a negative number.
int asInt(qint64 value) { return int(std::clamp<qint64>(value, 0, std::numeric_limits<int>::max())); }

// The fields both server runners fill alike.
BenchmarkResult serverResult(const BenchmarkConfig& config, const DeviceCapabilities& device) {
  // The caller still has to set the model id and name, the runtime type, the provider name and the
  // measured figures. The token sizes are the configured ones, not counts taken from the run.
  BenchmarkResult r;
  // The runners learn neither the size nor the parameter count of a remote model, so the result
  // shows a dash for both.
  r.modelSize = QStringLiteral("—");
  r.modelParams = QStringLiteral("—");
  r.promptTokens = config.promptTokens;
  r.generationTokens = config.generationTokens;
  r.isStandard = config.isStandard;
  // Repetitions run one after another on a single stream.
  r.parallelPrompts = 1;
  r.totalMemoryMB = int(device.totalMemoryMB);
  r.deviceModel = device.deviceModel;
  r.cpuCores = int(device.cpuCores);
  r.architecture = device.architecture;
  r.thermalAtStart = QStringLiteral("unknown");
  return r;
}

// The explicit array() keeps the outer level a JSON list even with one message in it.
// toStdString() gives UTF-8, which the JSON library requires.
ojson oneMessage(const QString& prompt) {
  return ojson::array({ojson{{"role", "user"}, {"content", prompt.toStdString()}}});
}

// What one server repetition saw.
struct ServerRep {
  // Counts chunks that held text. It stands in for the token count when the server reports none.
  int pieces = 0;
  qint64 characters = 0;
  // These three are filled from the chunk marked done on the Ollama protocol, the usage pair below
  // from the usage callback on the OpenAI-compatible one, so a repetition fills at most one of the
  // two groups.
  std::optional<qint64> promptEvalCount;
  std::optional<qint64> evalCount;
  std::optional<qint64> evalDurationNs;
  std::optional<qint64> usagePrompt;
  std::optional<qint64> usageCompletion;

  // The token figure: the server's count, else the pieces.
  qint64 tokens() const {
    // Presence decides, not size: a reported zero still wins over the pieces.
    if (evalCount) return *evalCount;
    if (usageCompletion) return *usageCompletion;
    return pieces;
  }
  std::optional<qint64> reportedTokens() const { return evalCount ? evalCount : usageCompletion; }
};

}  // namespace

OllamaBenchmarkRunner::OllamaBenchmarkRunner(QString modelName, OllamaProfile profile)
    : _modelName(std::move(modelName)), _profile(std::move(profile)) {}

// The flag is set before the tokens fire, so that when the aborted request throws, the handler in
// run() already sees a cancellation. Each protocol uses one of the two tokens; both are null until
// the first run.
void OllamaBenchmarkRunner::cancel() {
  _cancelled = true;
  if (_requestCancel) _requestCancel->cancel();
  if (_streamCancel) _streamCancel->cancel();
}

QCoro::AsyncGenerator<BenchmarkProgress> OllamaBenchmarkRunner::run(BenchmarkConfig requested,
                                                                    DeviceCapabilities device) {
  // A runner that was cancelled can run again: the flag is cleared and the tokens are replaced,
  // because a fired token would abort the new requests as well. One pair serves all repetitions of
  // the run.
  _cancelled = false;
  _requestCancel = std::make_shared<ToolCancelToken>();
  _streamCancel = CancelToken::create();
  // Everything below reads this adjusted copy, and the result records its sizes rather than the
  // requested ones.
  const BenchmarkConfig config = proto::boundedConfig(requested);
  const ojson messages = oneMessage(benchmarkPrompt(config));
  // A blank credential sends no Authorization header at all.
  const HeaderMap headers = profileHeaders(_profile);
  const bool compatible = _profile.backendType == OnlineBackendType::openaiCompatible;
  // Temperature zero and a fixed cap on the reply length make the repetitions do comparable work.
  const ojson options{{"temperature", 0.0}, {"num_predict", config.generationTokens}, {"think", false}};
  // An OpenAI-compatible stream carries token usage only when include_usage asks for it. Without
  // it the speed would rest on the character estimate.
  const ojson extraBody{{"chat_template_kwargs", {{"enable_thinking", false}}},
                        {"stream_options", {{"include_usage", true}}}};
  // Covers the whole run, including skipped repetitions and the time the consumer takes between
  // events.
  QElapsedTimer total;
  total.start();
  proto::RunFigures figures;
  // Carries the error text out of the handler, since C++ allows no co_yield inside a catch block.
  std::optional<QString> failure;

  for (int rep = 0; rep < config.repetitions; ++rep) {
    // The consumer may have cancelled while the generator was suspended at its last event.
    if (_cancelled) {
      BenchmarkProgress event{BenchmarkCancelled{}};
      co_yield event;
      co_return;
    }
    {
      BenchmarkProgress event{BenchmarkPhaseUpdate{proto::repStartPhase(rep, config.repetitions), rep, 0.0, 0}};
      co_yield event;
    }
    // Created after the start event was yielded, so the time the consumer spends on that event
    // does not count towards the first token.
    proto::RepClock clock;
    // Shared, because the usage callback keeps its own reference and may be held by the stream
    // beyond this scope.
    auto state = std::make_shared<ServerRep>();
    const auto liveTokens = [&]() -> qint64 { return state->reportedTokens().value_or(state->pieces); };
    try {
      if (!compatible) {
        OnlineChatTarget target;
        target.baseUrl = _profile.host;
        target.headers = headers;  // given even when empty: the app-wide host headers never apply
        target.cancel = _requestCancel;
        const QByteArray body = online_server_client::chatBody(_modelName, messages, true, options, std::nullopt);
        auto stream = online_server_client::chatStream(target, body);
        auto it = co_await stream.begin();
        for (; it != stream.end(); co_await ++it) {
          if (_cancelled) break;
          const OllamaChatChunk& chunk = *it;
          // Read before the test for empty text below: a final chunk may carry counts and no text,
          // and the other order would lose them.
          if (chunk.done) {
            state->promptEvalCount = plausible(chunk.promptEvalCount);
            state->evalCount = plausible(chunk.evalCount);
            state->evalDurationNs = plausible(chunk.evalDuration);
          }
          // Thinking text is generated output as well, so it marks the first token and counts
          // towards the speed.
          if (chunk.content.isEmpty() && chunk.thinking.isEmpty()) continue;
          clock.markFirstToken();
          ++state->pieces;
          state->characters += chunk.content.size() + chunk.thinking.size();
          if (state->pieces % proto::kUpdateEvery == 0) {
            BenchmarkProgress event{BenchmarkPhaseUpdate{proto::repGeneratingPhase(rep, config.repetitions), rep,
                                                         clock.liveRate(liveTokens()), asInt(liveTokens())}};
            co_yield event;
          }
        }
      } else {
        auto onUsage = [state](qint64 prompt, qint64 completion) {
          state->usagePrompt = plausible(prompt);
          state->usageCompletion = plausible(completion);
        };
        auto stream =
            OpenAICompatibleClient::streamChat(_profile.host, headers, _modelName, messages, config.generationTokens,
                                               0.0, extraBody, onUsage, _streamCancel);
        auto it = co_await stream.begin();
        for (; it != stream.end(); co_await ++it) {
          if (_cancelled) break;
          const QString& piece = *it;
          // An empty piece is no output. Letting it through would mark the first token too early
          // and raise the piece count.
          if (piece.isEmpty()) continue;
          clock.markFirstToken();
          ++state->pieces;
          state->characters += piece.size();
          if (state->pieces % proto::kUpdateEvery == 0) {
            BenchmarkProgress event{BenchmarkPhaseUpdate{proto::repGeneratingPhase(rep, config.repetitions), rep,
                                                         clock.liveRate(liveTokens()), asInt(liveTokens())}};
            co_yield event;
          }
        }
      }
    } catch (const std::exception& e) {
      // The request a cancel aborted fails; that is the cancellation, not a server error.
      if (!_cancelled) failure = proto::failureText(e);
    }
    // A failed request ends the whole run and drops the figures of earlier repetitions, unlike a
    // repetition with too little output, which is only skipped.
    if (failure) {
      BenchmarkProgress event{BenchmarkError{*failure}};
      co_yield event;
      co_return;
    }
    // Corrects the live figure once the server's count is known: after 40 pieces and a reported 64
    // tokens, the last update shows 64.
    if (const auto reported = state->reportedTokens(); reported && clock.hasFirstToken()) {
      BenchmarkProgress event{BenchmarkPhaseUpdate{proto::repGeneratingPhase(rep, config.repetitions), rep,
                                                   clock.liveRate(*reported), asInt(*reported)}};
      co_yield event;
    }
    // Both a break out of the stream and the swallowed exception of an aborted request end up
    // here.
    if (_cancelled) {
      BenchmarkProgress event{BenchmarkCancelled{}};
      co_yield event;
      co_return;
    }
    // A skipped repetition sends no completion event, so the repetition numbers a consumer sees
    // can have gaps.
    if (state->tokens() < proto::kMinValidTokens || !clock.hasFirstToken()) continue;
    const qint64 ttft = clock.ttftMs();
    const double t = double(ttft) / 1000.0;
    // Only a count the server reported makes a prompt speed; the configured size is not
    // what the server's tokenizer made of the prompt.
    const std::optional<qint64> promptCount = state->promptEvalCount ? state->promptEvalCount : state->usagePrompt;
    std::optional<double> promptRate;
    // The whole wait for the first token is taken as prompt time, network delay included: 512
    // tokens in 250 ms give 2048 tokens/s. A wait of 0 ms gives 0 instead of a division by zero.
    if (promptCount) promptRate = t > 0.0 ? double(*promptCount) / t : 0.0;
    if (promptRate && !plausibleRate(*promptRate)) {
      qWarning().noquote() << QStringLiteral(
                                  "benchmark: a prompt speed of %1 tokens/s is out of reach; no prompt figure")
                                  .arg(*promptRate);
      promptRate.reset();
    }
    // The server's own timing first, then its count over the wall clock, then the text seen;
    // each only when the speed it gives is one a machine can reach.
    std::optional<double> generation;
    // Tells a speed that was computed and turned down from one that could not be computed at all;
    // only the first drops the repetition.
    bool refused = false;
    const auto take = [&](double rate) {
      if (generation) return;
      if (plausibleRate(rate))
        generation = rate;
      else
        refused = true;
    };
    if (state->evalCount && state->evalDurationNs && *state->evalDurationNs > 0)
      take(double(*state->evalCount) / (double(*state->evalDurationNs) / 1e9));
    const double d = clock.decodeSeconds();
    // The first accepted rate stays, so the character estimate counts only if the reported usage
    // is missing or out of reach. At four characters a token, 800 characters in 4 seconds give 50
    // tokens/s.
    if (!generation && d > 0.0) {
      if (state->usageCompletion) take(double(*state->usageCompletion) / d);
      take(double(state->characters) / 4.0 / d);
    }
    if (!generation && refused) {
      qWarning().noquote()
          << QStringLiteral("benchmark: no speed within reach in repetition %1; it is not kept").arg(rep + 1);
      continue;
    }
    // Zero means that there was no time span to divide by. The repetition is still kept for its
    // first-token time.
    const double generationRate = generation.value_or(0.0);
    // Added only when known, so this list can be shorter than the other two. The event below shows
    // 0 for a missing prompt speed.
    if (promptRate) figures.promptSpeeds << *promptRate;
    figures.generationSpeeds << generationRate;
    figures.ttfts << ttft;
    {
      BenchmarkProgress event{BenchmarkRepComplete{rep, promptRate.value_or(0.0), generationRate, int(ttft)}};
      co_yield event;
    }
  }

  // Catches a cancel made while the consumer held the last repetition's event.
  if (_cancelled) {
    BenchmarkProgress event{BenchmarkCancelled{}};
    co_yield event;
    co_return;
  }
  // Every repetition was skipped, so there is nothing to average.
  if (figures.empty()) {
    BenchmarkProgress event{BenchmarkError{proto::noValidRepetitions()}};
    co_yield event;
    co_return;
  }
  BenchmarkResult result = serverResult(config, device);
  // The prefix and the runtime type are the same for both protocols of a profile.
  result.modelId = QStringLiteral("ollama:") + _modelName;
  result.modelName = _modelName;
  result.runtimeType = BenchmarkRuntimeType::ollama;
  result.providerName = _profile.name;
  figures.fillInto(result, total.elapsed());
  {
    BenchmarkProgress event{BenchmarkComplete{result}};
    co_yield event;
  }
}

// The inference object is held by reference and must outlive the runner.
CloudBenchmarkRunner::CloudBenchmarkRunner(CloudInference& cloudInference, std::optional<QString> modelName)
    : _cloudInference(cloudInference), _modelName(std::move(modelName)) {}

// As in the other runner, the flag comes first so that the aborted request is not reported as an
// error.
void CloudBenchmarkRunner::cancel() {
  _cancelled = true;
  if (_requestCancel) _requestCancel->cancel();
}

QCoro::AsyncGenerator<BenchmarkProgress> CloudBenchmarkRunner::run(BenchmarkConfig requested,
                                                                   DeviceCapabilities device) {
  _cancelled = false;
  _requestCancel = CancelToken::create();
  const BenchmarkConfig config = proto::boundedConfig(requested);
  std::optional<QString> failure;
  // Runs before the active provider is looked up. The provider's own exception is caught first, so
  // its specific message is used rather than the general text.
  try {
    auto initializing = _cloudInference.initialize();
    co_await std::move(initializing);
  } catch (const CloudProviderException& e) {
    failure = _cloudInference.getErrorMessage(e);
  } catch (const std::exception& e) {
    failure = proto::failureText(e);
  }
  if (failure) {
    BenchmarkProgress event{BenchmarkError{*failure}};
    co_yield event;
    co_return;
  }
  CloudProvider* provider = CloudProviderManager::instance().activeProvider();
  if (!provider) {
    BenchmarkProgress event{BenchmarkError{AppLocalizations::current().benchRunnerNoCloudProvider()}};
    co_yield event;
    co_return;
  }
  // Copied before the first repetition, so the result names the provider that was active at the
  // start, whatever changes while the run is suspended.
  const QString providerId = provider->providerId();
  const QString providerName = provider->providerName();
  const QList<CloudJson> messages{CloudJson{{"role", "user"}, {"content", benchmarkPrompt(config).toStdString()}}};
  QElapsedTimer total;
  total.start();
  proto::RunFigures figures;

  for (int rep = 0; rep < config.repetitions; ++rep) {
    if (_cancelled) {
      BenchmarkProgress event{BenchmarkCancelled{}};
      co_yield event;
      co_return;
    }
    {
      BenchmarkProgress event{BenchmarkPhaseUpdate{proto::repStartPhase(rep, config.repetitions), rep, 0.0, 0}};
      co_yield event;
    }
    proto::RepClock clock;
    qint64 tokens = 0;
    int pieces = 0;
    try {
      // Every repetition asks for the same length cap and temperature zero, and all share the
      // run's cancel token.
      CloudStreamRequest request;
      request.maxTokensOverride = config.generationTokens;
      request.temperatureOverride = 0.0;
      request.cancel = _requestCancel;
      auto stream = _cloudInference.completeStream(messages, request);
      auto it = co_await stream.begin();
      for (; it != stream.end(); co_await ++it) {
        if (_cancelled) break;
        const CloudInferenceItem& item = *it;
        if (item.content.isEmpty()) continue;
        clock.markFirstToken();
        // An item without a token count is estimated at four characters a token, rounded up: 10
        // characters give (10 + 3) / 4 = 3. Any item with text thus adds at least one token.
        tokens += item.tokenCount >= 1 ? item.tokenCount : (qint64(item.content.size()) + 3) / 4;
        ++pieces;
        if (pieces % proto::kUpdateEvery == 0) {
          BenchmarkProgress event{BenchmarkPhaseUpdate{proto::repGeneratingPhase(rep, config.repetitions), rep,
                                                       clock.liveRate(tokens), asInt(tokens)}};
          co_yield event;
        }
      }
    } catch (const CloudProviderException& e) {
      // The request a cancel aborted fails; that is the cancellation, not a provider error.
      if (!_cancelled) failure = _cloudInference.getErrorMessage(e);
    } catch (const std::exception& e) {
      if (!_cancelled) failure = proto::failureText(e);
    }
    if (failure) {
      BenchmarkProgress event{BenchmarkError{*failure}};
      co_yield event;
      co_return;
    }
    if (_cancelled) {
      BenchmarkProgress event{BenchmarkCancelled{}};
      co_yield event;
      co_return;
    }
    // The sum may mix reported and estimated counts; the same minimum applies to both.
    if (tokens < proto::kMinValidTokens || !clock.hasFirstToken()) continue;
    const qint64 ttft = clock.ttftMs();
    const double d = clock.decodeSeconds();
    // 120 tokens over 3 seconds of decoding give 40 tokens/s; without a measured span the speed is
    // 0.
    const double generation = d > 0.0 ? double(tokens) / d : 0.0;
    figures.generationSpeeds << generation;
    figures.ttfts << ttft;
    {
      // The prompt speed is a fixed 0, as this run collects no prompt token count and adds no
      // prompt figure.
      BenchmarkProgress event{BenchmarkRepComplete{rep, 0.0, generation, int(ttft)}};
      co_yield event;
    }
  }

  if (_cancelled) {
    BenchmarkProgress event{BenchmarkCancelled{}};
    co_yield event;
    co_return;
  }
  if (figures.empty()) {
    BenchmarkProgress event{BenchmarkError{proto::noValidRepetitions()}};
    co_yield event;
    co_return;
  }
  BenchmarkResult result = serverResult(config, device);
  result.modelId = QStringLiteral("cloud:") + providerId;
  // An empty label is treated like a missing one, and the provider's name takes its place.
  result.modelName = _modelName && !_modelName->isEmpty() ? *_modelName : providerName;
  result.runtimeType = BenchmarkRuntimeType::cloud;
  result.providerName = providerName;
  figures.fillInto(result, total.elapsed());
  {
    BenchmarkProgress event{BenchmarkComplete{result}};
    co_yield event;
  }
}

}  // namespace corvelle::app
