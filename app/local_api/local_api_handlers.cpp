#include "local_api/local_api_handlers.h"

#include "local_api/json_depth.h"
#include "local_api/message_formatter.h"
#include "local_api/stop_scanner.h"
#include "platform/callback_awaiter.h"

#include <QDateTime>
#include <QStringDecoder>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

namespace corvelle::app::local_api {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

namespace {

constexpr const char* kEventStreamType = "text/event-stream; charset=utf-8";

// The fields of a generation request; a field of the wrong JSON type throws FieldTypeError.
struct GenerationFields {
  // Points into the parsed body, which outlives the fields.
  const json* messages = nullptr;
  QString prompt;
  double temperature = 0.7;
  qint64 maxTokens = 512;
  double topP = 0.95;
  qint64 topK = 40;
  double repeatPenalty = 1.1;
  std::optional<QStringList> stop;
  bool stream = false;
  // A stream ends with one more event that carries the usage.
  bool includeUsage = false;
};

const json* field(const json& body, const char* key) {
  const auto it = body.find(key);
  if (it == body.end() || it->is_null()) return nullptr;
  return &*it;
}

double readReal(const json& body, const char* key, double fallback) {
  const json* value = field(body, key);
  if (!value) return fallback;
  if (!value->is_number()) throw FieldTypeError(std::string("\"") + key + "\" must be a number");
  return value->get<double>();
}

qint64 readInteger(const json& body, const char* key, qint64 fallback) {
  const json* value = field(body, key);
  if (!value) return fallback;
  if (value->is_number_integer() && !value->is_number_unsigned()) return value->get<qint64>();
  if (value->is_number_unsigned()) {
    const auto v = value->get<quint64>();
    return v > static_cast<quint64>(std::numeric_limits<qint64>::max()) ? std::numeric_limits<qint64>::max()
                                                                        : static_cast<qint64>(v);
  }
  if (!value->is_number()) throw FieldTypeError(std::string("\"") + key + "\" must be a number");
  // The fraction is dropped; values beyond the integer range stay at its ends.
  const double truncated = std::trunc(value->get<double>());
  if (truncated >= 9.2233720368547758e18) return std::numeric_limits<qint64>::max();
  if (truncated <= -9.2233720368547758e18) return std::numeric_limits<qint64>::min();
  return static_cast<qint64>(truncated);
}

std::optional<QStringList> readStop(const json& body) {
  const json* value = field(body, "stop");
  if (!value) return std::nullopt;
  if (value->is_string()) return QStringList{QString::fromStdString(value->get<std::string>())};
  if (!value->is_array()) return std::nullopt;
  QStringList stops;
  for (const auto& item : *value) {
    if (!item.is_string()) return std::nullopt;  // not a list of strings: counts as absent
    stops.append(QString::fromStdString(item.get<std::string>()));
  }
  return stops;
}

GenerationFields readFields(const json& body, bool chat) {
  GenerationFields f;
  if (chat) {
    if (const json* messages = field(body, "messages")) {
      if (!messages->is_array()) throw FieldTypeError("\"messages\" must be an array");
      f.messages = messages;
    }
  } else if (const json* prompt = field(body, "prompt")) {
    if (!prompt->is_string()) throw FieldTypeError("\"prompt\" must be a string");
    f.prompt = QString::fromStdString(prompt->get<std::string>());
  }
  f.temperature = readReal(body, "temperature", 0.7);
  f.maxTokens = readInteger(body, "max_tokens", 512);
  f.topP = readReal(body, "top_p", 0.95);
  f.topK = readInteger(body, "top_k", 40);
  f.repeatPenalty = readReal(body, "repeat_penalty", 1.1);
  f.stop = readStop(body);
  if (const json* stream = field(body, "stream")) {
    if (!stream->is_boolean()) throw FieldTypeError("\"stream\" must be a boolean");
    f.stream = stream->get<bool>();
  }
  if (const json* options = field(body, "stream_options")) {
    if (!options->is_object()) throw FieldTypeError("\"stream_options\" must be an object");
    if (const json* include = field(*options, "include_usage")) {
      if (!include->is_boolean()) throw FieldTypeError("\"stream_options.include_usage\" must be a boolean");
      f.includeUsage = include->get<bool>();
    }
  }
  return f;
}

ApiReply unsupported(const QString& message) {
  return errorResponse(400, message, QStringLiteral("invalid_request_error"), QStringLiteral("unsupported_parameter"));
}

// Fields asking for what this server does not do are refused, never silently ignored. A
// tool list the model may leave unused ("auto", "none") is answered without tools.
std::optional<ApiReply> refuseUnsupported(const json& body, bool chat) {
  if (const json* choice = field(body, "tool_choice")) {
    const bool optional = choice->is_string() && (*choice == "auto" || *choice == "none");
    if (!optional)
      return unsupported(
          QStringLiteral("\"tool_choice\": this server does not call tools, so it cannot be made to "
                         "call one (only \"auto\" and \"none\" are accepted)."));
  }
  // The older name of the same ask.
  if (const json* call = field(body, "function_call")) {
    if (!(call->is_string() && (*call == "auto" || *call == "none")))
      return unsupported(
          QStringLiteral("\"function_call\": this server does not call functions (only \"auto\" and \"none\" "
                         "are accepted)."));
  }
  if (const json* n = field(body, "n")) {
    if (!n->is_number()) throw FieldTypeError("\"n\" must be a number");
    if (n->get<double>() != 1)
      return unsupported(QStringLiteral("\"n\": this server generates one choice per request (n must be 1)."));
  }
  if (const json* logprobs = field(body, "logprobs")) {
    const bool asked = logprobs->is_boolean() ? logprobs->get<bool>()
                                              : (logprobs->is_number() && !chat && logprobs->get<double>() > 0);
    if (!logprobs->is_boolean() && !logprobs->is_number())
      throw FieldTypeError(chat ? "\"logprobs\" must be a boolean" : "\"logprobs\" must be a number");
    if (asked) return unsupported(QStringLiteral("\"logprobs\": this server does not return log probabilities."));
  }
  if (const json* echo = field(body, "echo"); echo && !chat && echo->is_boolean() && echo->get<bool>())
    return unsupported(QStringLiteral("\"echo\": this server does not repeat the prompt in the reply."));
  if (const json* best = field(body, "best_of"); best && !chat && best->is_number() && best->get<double>() > 1)
    return unsupported(QStringLiteral("\"best_of\": this server generates one candidate per request."));
  if (const json* format = field(body, "response_format")) {
    if (!format->is_object()) throw FieldTypeError("\"response_format\" must be an object");
    const json* type = field(*format, "type");
    if (!type || !type->is_string() || *type != "text")
      return unsupported(
          QStringLiteral("\"response_format\": only the type \"text\" is supported; this server "
                         "does not constrain replies to JSON."));
  }
  return std::nullopt;
}

// The body as a JSON object, or the 400 reply that refuses it. The tree is freed on the
// server's worker, whenever the handler lets go of it.
struct ParsedBody {
  ParsedBody() = default;
  ParsedBody(const ParsedBody&) = delete;
  ParsedBody& operator=(const ParsedBody&) = delete;
  ParsedBody& operator=(ParsedBody&& other) noexcept {
    release();
    owner = std::move(other.owner);
    refusal = std::move(other.refusal);
    value = other.value;
    other.value = nullptr;
    return *this;
  }
  ParsedBody(ParsedBody&& other) noexcept { *this = std::move(other); }
  ~ParsedBody() { release(); }
  void release() {
    value = nullptr;
    releaseOffUiThread(std::move(owner));
  }

  std::shared_ptr<ParsedJsonBody> owner;
  // Into `owner`; null once released.
  json* value = nullptr;
  std::optional<ApiReply> refusal;
};

ApiReply invalidJson() {
  return errorResponse(400, QStringLiteral("Invalid JSON body"), QStringLiteral("invalid_request_error"));
}

// Takes the request's parsed body (the request keeps no reference to it).
ParsedBody parseObject(ApiRequest& request) {
  ParsedBody parsed;
  if (request.parsed) {
    parsed.owner = std::move(request.parsed);
  } else {
    parsed.owner = std::make_shared<ParsedJsonBody>();
    parsed.owner->status = parseJsonWithin(bodyAsUtf8(request), kMaxJsonDepth, parsed.owner->value);
  }
  parsed.value = &parsed.owner->value;
  const JsonReadStatus status = parsed.owner->status;
  if (status == JsonReadStatus::TooDeep) {
    parsed.refusal =
        errorResponse(400, QStringLiteral("The JSON body is nested deeper than %1 levels.").arg(kMaxJsonDepth),
                      QStringLiteral("invalid_request_error"), QStringLiteral("json_too_deep"));
  } else if (status != JsonReadStatus::Ok || !parsed.value->is_object()) {
    parsed.refusal = invalidJson();
  }
  return parsed;
}

ApiReply fieldTypeRefusal(const FieldTypeError& error) {
  return errorResponse(400, QString::fromUtf8(error.what()), QStringLiteral("invalid_request_error"),
                       QStringLiteral("invalid_type"));
}

ApiReply tooManyMessages(qsizetype count) {
  return errorResponse(400,
                       QStringLiteral("Too many messages (%1); at most %2 are accepted per request.")
                           .arg(count)
                           .arg(LocalApiHandlers::kMaxMessages),
                       QStringLiteral("invalid_request_error"), QStringLiteral("too_many_messages"));
}

ApiReply serverBusy() {
  ApiReply reply = errorResponse(503, QStringLiteral("Too many requests are waiting for the model, try again shortly"),
                                 QStringLiteral("service_unavailable"), QStringLiteral("too_many_waiting_requests"));
  reply.headers.emplace_back("Retry-After", "5");
  return reply;
}

// The checks every generation request passes first: the model ready, room in the queue,
// the body read into its fields. The reply refusing it, or none. The fields point into the
// body, which the caller keeps while they are used.
std::optional<ApiReply> admitGeneration(const LocalApiHandlers& handlers, ApiRequest& request, bool chat,
                                        ParsedBody& body, GenerationFields& fields) {
  // Held from the start, so that a refusal before it is read still frees it off this thread.
  ParsedBody unread;
  unread.owner = std::move(request.parsed);
  if (auto notReady = handlers.readinessGate()) return notReady;
  if (handlers.queueIsFull()) return serverBusy();
  request.parsed = std::move(unread.owner);
  body = parseObject(request);
  if (body.refusal) return body.refusal;
  try {
    if (auto refusal = refuseUnsupported(*body.value, chat)) return refusal;
    fields = readFields(*body.value, chat);
  } catch (const FieldTypeError& error) {
    return fieldTypeRefusal(error);
  }
  return std::nullopt;
}

// The reply to a request whose client went away: nobody reads it.
ApiReply abandoned() { return internalServerError(); }

// The largest reply the loaded model's context can hold.
qint64 clampToContext(qint64 maxTokens, const std::optional<qint64>& context) {
  if (context && *context > 0 && maxTokens > *context) return *context;
  return maxTokens;
}

// Identity of one reply, taken once and repeated in every event.
struct ReplyIdentity {
  std::string id;
  qint64 created = 0;
  std::string model;
};

ReplyIdentity makeIdentity(const char* prefix, const std::optional<QString>& modelId) {
  const qint64 now = QDateTime::currentMSecsSinceEpoch();
  return {prefix + std::to_string(now), now / 1000, modelId.value_or(QStringLiteral("local")).toStdString()};
}

enum class Shape { Chat, Completion };

ojson eventHead(const ReplyIdentity& identity, Shape shape) {
  ojson event = ojson::object();
  event["id"] = identity.id;
  event["object"] = shape == Shape::Chat ? "chat.completion.chunk" : "text_completion";
  event["created"] = identity.created;
  event["model"] = identity.model;
  return event;
}

std::string sseEvent(const ojson& event) { return "data: " + dumpJson(event) + "\n\n"; }

std::string pieceEvent(const ReplyIdentity& identity, Shape shape, const QString& piece) {
  ojson event = eventHead(identity, shape);
  ojson choice = ojson::object();
  if (shape == Shape::Chat) {
    choice["index"] = 0;
    choice["delta"] = ojson{{"content", piece.toStdString()}};
    choice["finish_reason"] = nullptr;
  } else {
    choice["text"] = piece.toStdString();
    choice["index"] = 0;
    choice["finish_reason"] = nullptr;
  }
  event["choices"] = ojson::array({choice});
  return sseEvent(event);
}

const char* finishReason(bool length) { return length ? "length" : "stop"; }

std::string endEvent(const ReplyIdentity& identity, Shape shape, bool length) {
  ojson event = eventHead(identity, shape);
  ojson choice = ojson::object();
  if (shape == Shape::Chat) {
    choice["index"] = 0;
    choice["delta"] = ojson::object();
    choice["finish_reason"] = finishReason(length);
  } else {
    choice["text"] = "";
    choice["index"] = 0;
    choice["finish_reason"] = finishReason(length);
  }
  event["choices"] = ojson::array({choice});
  return sseEvent(event);
}

// What ended a generation badly, as the API reports it.
struct Failure {
  int status = 500;
  QString message;
  QString type;
  std::optional<QString> code;
  bool retryLater = false;
  bool engineNotReady = false;
};

Failure modelUnloaded() {
  return {503, QStringLiteral("The model was unloaded during the request, try again once one is loaded"),
          QStringLiteral("service_unavailable"), QStringLiteral("model_unloaded"), true};
}

// A prompt the loaded model's context cannot hold is the client's to shorten.
bool isContextExceeded(const std::exception& error) {
  return apiErrorText(error).contains(QLatin1String("does not fit the context size"));
}

Failure failureOf(const std::exception& error, const std::optional<qint64>& context) {
  // The stream's event carries the engine's own text; a reply says to wait for the load.
  if (isEngineNotReady(error))
    return {503, apiErrorText(error), QStringLiteral("service_unavailable"), std::nullopt, false, true};
  if (isContextExceeded(error)) {
    const QString message =
        context ? QStringLiteral("The prompt does not fit the model's context of %1 tokens; shorten it.").arg(*context)
                : QStringLiteral("The prompt does not fit the model's context; shorten it.");
    return {400, message, QStringLiteral("invalid_request_error"), QStringLiteral("context_length_exceeded"), false};
  }
  return {500, apiErrorText(error), QStringLiteral("internal_error"), std::nullopt, false};
}

ApiReply failureReply(const Failure& failure) {
  if (failure.engineNotReady) return engineNotReadyResponse();
  ApiReply reply = errorResponse(failure.status, failure.message, failure.type, failure.code);
  if (failure.retryLater) reply.headers.emplace_back("Retry-After", "5");
  return reply;
}

std::string failureEvent(const Failure& failure) {
  ojson inner = ojson::object();
  inner["message"] = failure.message.toStdString();
  inner["type"] = failure.type.toStdString();
  return sseEvent(ojson{{"error", inner}});
}

ApiReply streamingReply(std::shared_ptr<SseStream> stream) {
  ApiReply reply;
  reply.status = 200;
  reply.contentType = kEventStreamType;
  reply.headers = {{"cache-control", "no-cache"}, {"connection", "keep-alive"}, {"x-accel-buffering", "no"}};
  reply.stream = std::move(stream);
  return reply;
}

struct GenerationOutcome {
  bool length = false;     // the token limit ended the reply
  bool cancelled = false;  // the client went away first
  qint64 tokens = 0;       // generated, as the engine counts them
  std::optional<qint64> promptTokens;
};

// The engine's counts where it gave them; the length estimate of the prompt otherwise.
ojson usage(const QString& prompt, const GenerationOutcome& outcome) {
  const qint64 promptTokens = outcome.promptTokens.value_or(estimateTokens(prompt));
  ojson u = ojson::object();
  u["prompt_tokens"] = promptTokens;
  u["completion_tokens"] = outcome.tokens;
  u["total_tokens"] = promptTokens + outcome.tokens;
  return u;
}

// The last event of a stream that asked for usage: no choices, the counts.
std::string usageEvent(const ReplyIdentity& identity, Shape shape, const QString& prompt,
                       const GenerationOutcome& outcome) {
  ojson event = eventHead(identity, shape);
  event["choices"] = ojson::array();
  event["usage"] = usage(prompt, outcome);
  return sseEvent(event);
}

// The chat stream's first event: the role of the message the deltas build.
std::string roleEvent(const ReplyIdentity& identity) {
  ojson event = eventHead(identity, Shape::Chat);
  ojson choice = ojson::object();
  choice["index"] = 0;
  ojson delta = ojson::object();
  delta["role"] = "assistant";
  delta["content"] = "";
  choice["delta"] = delta;
  choice["finish_reason"] = nullptr;
  event["choices"] = ojson::array({choice});
  return sseEvent(event);
}

// The JSON of a whole reply; its usage counts the prompt and the reply.
ojson wholeReply(const ReplyIdentity& identity, Shape shape, const QString& text, const GenerationOutcome& outcome,
                 const QString& prompt) {
  ojson choice = ojson::object();
  if (shape == Shape::Chat) {
    ojson message = ojson::object();
    message["role"] = "assistant";
    message["content"] = text.toStdString();
    choice["index"] = 0;
    choice["message"] = message;
  } else {
    choice["text"] = text.toStdString();
    choice["index"] = 0;
  }
  choice["finish_reason"] = finishReason(outcome.length);
  ojson reply = ojson::object();
  reply["id"] = identity.id;
  reply["object"] = shape == Shape::Chat ? "chat.completion" : "text_completion";
  reply["created"] = identity.created;
  reply["model"] = identity.model;
  reply["choices"] = ojson::array({choice});
  reply["usage"] = usage(prompt, outcome);
  return reply;
}

// Runs one generation, handing on its text as it becomes safe to send: up to the first
// stop string, which ends it. Destroying the engine's generator (leaving this scope)
// stops a generation that is cut short. The tokens are the engine's own count, so the
// limit is told apart from a natural end however the pieces fall.
QCoro::Task<GenerationOutcome> generate(std::shared_ptr<LocalApiEngine> engine, GenerationRequest request,
                                        QStringList stops, std::shared_ptr<CancelToken> cancel,
                                        std::function<void(const QString&)> sink) {
  GenerationOutcome outcome;
  StopScanner scanner(stops);
  const qint64 limit = request.maxTokens;
  const std::optional<qint64> context = engine->contextSize();
  request.cancel = cancel;
  auto pieces = engine->completeStream(std::move(request));
  auto it = co_await pieces.begin();
  while (it != pieces.end()) {
    if (cancel && cancel->isCancelled()) {
      outcome.cancelled = true;
      co_return outcome;
    }
    outcome.tokens += (*it).tokens;
    if ((*it).promptTokens) outcome.promptTokens = (*it).promptTokens;
    sink(scanner.feed((*it).text));
    if (scanner.stopped()) co_return outcome;
    co_await ++it;
  }
  if (cancel && cancel->isCancelled()) {
    outcome.cancelled = true;
    co_return outcome;
  }
  const QString rest = scanner.finish();
  if (!rest.isEmpty()) sink(rest);
  // A reply that filled the context was cut as surely as one that reached the limit.
  const bool contextFull =
      context && *context > 0 && outcome.promptTokens && *outcome.promptTokens + outcome.tokens + 1 >= *context;
  outcome.length = outcome.tokens >= limit || contextFull;
  co_return outcome;
}

// The model the request was admitted for is no longer the one loaded.
struct ModelWatch {
  std::shared_ptr<LocalApiEngine> engine;
  std::optional<QString> path;
  bool gone() const { return !engine->isModelLoaded() || engine->loadedModelPath() != path; }
};

// Called once: with none when the stream has begun (its first events are written), or
// with the reply that answers the request instead (it failed, or its client left, first).
using StreamStart = std::function<void(std::optional<ApiReply>)>;

// Writes one generation into the reply as events, holding the model's turn while it
// runs. Everything is held by value: the handler has long returned. Until the engine
// gives its first piece nothing is sent, so a refusal (a prompt too long, the model gone)
// is still a reply with its own status.
QCoro::Task<> runStream(std::shared_ptr<LocalApiEngine> engine, std::shared_ptr<GenerationQueue> turns,
                        std::shared_ptr<SseStream> sse, GenerationRequest request, QStringList stops,
                        ReplyIdentity identity, Shape shape, bool includeUsage, StreamStart started) {
  const ModelWatch watch{engine, engine->loadedModelPath()};
  const std::optional<qint64> context = engine->contextSize();
  const QString prompt = request.prompt;
  auto begun = std::make_shared<bool>(false);
  const auto begin = [begun, started, sse, identity, shape]() {
    if (*begun) return;
    *begun = true;
    if (shape == Shape::Chat) sse->write(roleEvent(identity));
    started(std::nullopt);
  };
  auto acquiring = turns->acquire(sse->cancelToken());
  auto turn = co_await std::move(acquiring);
  if (!turn) {
    sse->finish();
    started(abandoned());
    co_return;
  }
  std::optional<Failure> failure;
  GenerationOutcome outcome;
  try {
    std::function<void(const QString&)> sink = [sse, identity, shape, begin](const QString& text) {
      begin();
      sse->write(pieceEvent(identity, shape, text));
    };
    auto running = generate(engine, std::move(request), stops, sse->cancelToken(), sink);
    outcome = co_await std::move(running);
  } catch (const std::exception& error) {
    failure = failureOf(error, context);
  } catch (...) {
    failure = failureOf(std::runtime_error("Unknown error"), context);
  }
  const bool cancelled = outcome.cancelled || sse->isCancelled();
  // A reply the unload cut short is not a whole one.
  if (!cancelled && watch.gone()) failure = modelUnloaded();
  if (failure && !*begun) {
    *begun = true;
    sse->finish();
    started(failureReply(*failure));
    co_return;
  }
  if (failure) {
    sse->write(failureEvent(*failure));
  } else if (!cancelled) {
    begin();
    sse->write(endEvent(identity, shape, outcome.length));
    if (includeUsage) sse->write(usageEvent(identity, shape, prompt, outcome));
    sse->write("data: [DONE]\n\n");
  } else if (!*begun) {
    *begun = true;
    started(abandoned());
  }
  sse->finish();
}

// A whole reply: the joined text and how it ended.
struct PlainReply {
  QString text;
  GenerationOutcome outcome;
};

QCoro::Task<PlainReply> generatePlain(std::shared_ptr<LocalApiEngine> engine, GenerationRequest request,
                                      QStringList stops, std::shared_ptr<CancelToken> cancel) {
  auto text = std::make_shared<QString>();
  std::function<void(const QString&)> sink = [text](const QString& piece) { *text += piece; };
  auto running = generate(engine, std::move(request), std::move(stops), cancel, sink);
  const GenerationOutcome outcome = co_await std::move(running);
  co_return PlainReply{*text, outcome};
}

// The sampling of a generation request as the engine takes it, capped to the loaded context.
GenerationRequest generationFor(const GenerationFields& fields, QString prompt, const std::optional<qint64>& context) {
  GenerationRequest generation;
  generation.prompt = std::move(prompt);
  generation.maxTokens = clampToContext(fields.maxTokens, context);
  generation.temperature = fields.temperature;
  generation.topP = fields.topP;
  generation.topK = fields.topK;
  generation.penaltyRepeat = fields.repeatPenalty;
  return generation;
}

// Answers a generation request: as events on a stream that runs on after the handler
// returns (once its first piece is there), or once the whole reply is written.
QCoro::Task<ApiReply> answer(std::shared_ptr<LocalApiEngine> engine, std::shared_ptr<GenerationQueue> turns,
                             GenerationRequest generation, QStringList stops, ReplyIdentity identity, Shape shape,
                             const GenerationFields& fields, std::shared_ptr<CancelToken> cancel) {
  if (fields.stream) {
    auto sse = std::make_shared<SseStream>(cancel ? cancel : CancelToken::create());
    const bool includeUsage = fields.includeUsage;
    auto starting =
        platform::awaitCallback<std::optional<ApiReply>>([&](std::function<void(std::optional<ApiReply>)> started) {
          runStream(engine, turns, sse, std::move(generation), stops, identity, shape, includeUsage,
                    std::move(started));
        });
    std::optional<ApiReply> instead = co_await starting;
    if (instead) co_return std::move(*instead);
    co_return streamingReply(sse);
  }

  const ModelWatch watch{engine, engine->loadedModelPath()};
  const std::optional<qint64> context = engine->contextSize();
  const QString prompt = generation.prompt;
  PlainReply result;
  try {
    auto acquiring = turns->acquire(cancel);
    auto turn = co_await std::move(acquiring);
    if (!turn) co_return abandoned();
    auto running = generatePlain(engine, std::move(generation), stops, cancel);
    result = co_await std::move(running);
  } catch (const std::exception& error) {
    co_return failureReply(watch.gone() ? modelUnloaded() : failureOf(error, context));
  }
  if (result.outcome.cancelled) co_return abandoned();
  if (watch.gone()) co_return failureReply(modelUnloaded());
  co_return jsonReply(200, wholeReply(identity, shape, result.text, result.outcome, prompt));
}

}  // namespace

qint64 estimateTokens(const QString& text) { return std::llround(static_cast<double>(text.size()) / 4.0); }

std::string bodyAsUtf8(const ApiRequest& request) {
  const QString type = QString::fromStdString(request.contentType);
  for (const QString& parameter : type.split(QLatin1Char(';')).mid(1)) {
    const QString trimmed = parameter.trimmed();
    if (!trimmed.startsWith(QStringLiteral("charset="), Qt::CaseInsensitive)) continue;
    QString charset = trimmed.mid(8).trimmed();
    if (charset.size() >= 2 && charset.startsWith(QLatin1Char('"')) && charset.endsWith(QLatin1Char('"')))
      charset = charset.mid(1, charset.size() - 2);
    if (charset.compare(QStringLiteral("utf-8"), Qt::CaseInsensitive) == 0 ||
        charset.compare(QStringLiteral("utf8"), Qt::CaseInsensitive) == 0)
      break;
    QStringDecoder decoder(charset.toLatin1().constData());
    if (!decoder.isValid()) break;  // an unknown charset reads as UTF-8
    const QString text = decoder.decode(QByteArrayView(request.body.data(), qsizetype(request.body.size())));
    if (decoder.hasError()) return {};  // not text in that charset: the parser refuses it
    return text.toStdString();
  }
  return request.body;
}

LocalApiHandlers::LocalApiHandlers(std::shared_ptr<LocalApiEngine> engine) : _engine(std::move(engine)) {}

ApiReply LocalApiHandlers::handleHealth() const {
  ojson body = ojson::object();
  body["status"] = "ok";
  const auto id = _engine->loadedModelId();
  body["model"] = id ? ojson(id->toStdString()) : ojson(nullptr);
  body["version"] = "1.0";
  return jsonReply(200, body);
}

ApiReply LocalApiHandlers::handleModels() const {
  ojson data = ojson::array();
  if (const auto id = _engine->loadedModelId()) {
    ojson entry = ojson::object();
    entry["id"] = id->toStdString();
    entry["object"] = "model";
    entry["created"] = QDateTime::currentSecsSinceEpoch();
    entry["owned_by"] = "local";
    data.push_back(entry);
  }
  ojson body = ojson::object();
  body["object"] = "list";
  body["data"] = data;
  return jsonReply(200, body);
}

ApiReply LocalApiHandlers::handleEmbeddings() const {
  return errorResponse(501, QStringLiteral("Embeddings are not supported by on-device runtimes"),
                       QStringLiteral("not_implemented"));
}

QCoro::Task<ApiReply> LocalApiHandlers::handleTokenize(ApiRequest request, std::shared_ptr<CancelToken> cancel) {
  auto engine = _engine;
  ParsedBody unread;
  unread.owner = std::move(request.parsed);
  if (!engine->isModelLoaded()) co_return noModelResponse();
  request.parsed = std::move(unread.owner);
  const ParsedBody body = parseObject(request);
  if (body.refusal) co_return *body.refusal;
  QString prompt;
  if (const json* value = field(*body.value, "prompt")) {
    if (!value->is_string()) co_return fieldTypeRefusal(FieldTypeError("\"prompt\" must be a string"));
    prompt = QString::fromStdString(value->get<std::string>());
  }

  qint64 tokens = estimateTokens(prompt);
  bool approximate = true;
  if (engine->activeRuntimeId() == QStringLiteral("tamsel") && engine->loadedModelPath()) {
    try {
      auto counting = engine->countTokens(prompt, cancel);
      tokens = co_await std::move(counting);
      approximate = false;
    } catch (const std::exception&) {
      // The estimate stands.
    }
  }
  if (cancel && cancel->isCancelled()) co_return abandoned();
  ojson reply = ojson::object();
  reply["tokens"] = tokens;
  reply["approximate"] = approximate;
  co_return jsonReply(200, reply);
}

std::optional<ApiReply> LocalApiHandlers::readinessGate() const {
  if (_engine->loadingState() == ModelLoadingState::Ready) return std::nullopt;
  return _engine->isModelLoaded() ? modelLoadingResponse() : noModelResponse();
}

bool LocalApiHandlers::queueIsFull() const {
  const auto queue = turns();
  return queue->isBusy() && queue->waitingCount() >= kMaxWaitingGenerations;
}

QCoro::Task<ApiReply> LocalApiHandlers::handleCompletions(ApiRequest request, std::shared_ptr<CancelToken> cancel) {
  auto engine = _engine;
  auto turns = _engine->generationQueue();
  ParsedBody body;
  GenerationFields fields;
  if (auto refusal = admitGeneration(*this, request, false, body, fields)) co_return *refusal;
  body.release();  // the fields hold what is needed
  const ReplyIdentity identity = makeIdentity("cmpl-", engine->loadedModelId());
  const QStringList stop = fields.stop ? *fields.stop : engine->stopSequences();
  auto answering = answer(engine, turns, generationFor(fields, fields.prompt, engine->contextSize()), stop, identity,
                          Shape::Completion, fields, cancel);
  co_return co_await std::move(answering);
}

QCoro::Task<ApiReply> LocalApiHandlers::handleChatCompletions(ApiRequest request, std::shared_ptr<CancelToken> cancel) {
  auto engine = _engine;
  auto turns = _engine->generationQueue();
  ParsedBody body;
  GenerationFields fields;
  if (auto refusal = admitGeneration(*this, request, true, body, fields)) co_return *refusal;
  const qsizetype messageCount = fields.messages ? static_cast<qsizetype>(fields.messages->size()) : 0;
  if (messageCount > kMaxMessages) co_return tooManyMessages(messageCount);

  QString prompt;
  QList<QByteArray> images;
  QList<QByteArray> audio;
  std::optional<ApiReply> refusal;
  try {
    const QList<ParsedMessage> messages =
        fields.messages ? MessageFormatter::parse(*fields.messages) : QList<ParsedMessage>();
    ParsedMessage lastUser;
    lastUser.role = QStringLiteral("user");
    for (auto it = messages.crbegin(); it != messages.crend(); ++it) {
      if (it->role == QStringLiteral("user")) {
        lastUser = *it;
        break;
      }
    }
    ensureSingleMediaKind(lastUser.audio.size(), lastUser.images.size());
    images = decodeAndValidateImages(lastUser.images, engine->supportsVisionInput());
    audio = decodeAndValidateAudio(lastUser.audio, engine->supportsAudioInput(),
                                   engine->activeRuntimeId() == QStringLiteral("litert"));
    QList<QPair<QString, QString>> turnsText;
    turnsText.reserve(messages.size());
    for (const auto& message : messages) turnsText.append({message.role, message.content});
    auto formatting = engine->formatChatPrompt(std::move(turnsText));
    prompt = co_await std::move(formatting);
  } catch (const ApiRequestException& error) {
    refusal = errorResponse(400, error.message(), QStringLiteral("invalid_request_error"), error.code());
  } catch (const std::exception& error) {
    // The prompt is built from the loaded model: one unloaded meanwhile is no fault of the request.
    refusal = failureReply(engine->isModelLoaded() ? failureOf(error, engine->contextSize()) : modelUnloaded());
  }
  fields.messages = nullptr;
  body.release();  // the prompt holds what is needed
  if (refusal) co_return *refusal;
  if (cancel && cancel->isCancelled()) co_return abandoned();

  const QStringList stop = fields.stop ? *fields.stop : engine->stopSequences();
  const ReplyIdentity identity = makeIdentity("chatcmpl-", engine->loadedModelId());
  GenerationRequest generation = generationFor(fields, prompt, engine->contextSize());
  generation.images = images;
  generation.audio = audio;
  auto answering = answer(engine, turns, std::move(generation), stop, identity, Shape::Chat, fields, cancel);
  co_return co_await std::move(answering);
}

}  // namespace corvelle::app::local_api
