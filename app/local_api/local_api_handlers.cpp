#include "local_api/local_api_handlers.h"

#include "local_api/json_depth.h"
#include "local_api/message_formatter.h"
#include "local_api/stop_scanner.h"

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
  return f;
}

// The body as a JSON object, or the 400 reply that refuses it.
struct ParsedBody {
  json value;
  std::optional<ApiReply> refusal;
};

ApiReply invalidJson() {
  return errorResponse(400, QStringLiteral("Invalid JSON body"), QStringLiteral("invalid_request_error"));
}

ParsedBody parseObject(const ApiRequest& request) {
  ParsedBody parsed;
  JsonReadStatus status;
  if (request.parsed) {
    status = request.parsed->status;
    parsed.value = std::move(request.parsed->value);
  } else {
    status = parseJsonWithin(bodyAsUtf8(request), kMaxJsonDepth, parsed.value);
  }
  if (status == JsonReadStatus::TooDeep) {
    parsed.refusal =
        errorResponse(400, QStringLiteral("The JSON body is nested deeper than %1 levels.").arg(kMaxJsonDepth),
                      QStringLiteral("invalid_request_error"), QStringLiteral("json_too_deep"));
  } else if (status != JsonReadStatus::Ok || !parsed.value.is_object()) {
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
std::optional<ApiReply> admitGeneration(const LocalApiHandlers& handlers, const ApiRequest& request, bool chat,
                                        ParsedBody& body, GenerationFields& fields) {
  if (auto notReady = handlers.readinessGate()) return notReady;
  if (handlers.queueIsFull()) return serverBusy();
  body = parseObject(request);
  if (body.refusal) return body.refusal;
  try {
    fields = readFields(body.value, chat);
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

std::string failureEvent(const std::exception& error) {
  ojson inner = ojson::object();
  inner["message"] = apiErrorText(error).toStdString();
  inner["type"] = isEngineNotReady(error) ? "service_unavailable" : "internal_error";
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

ojson usage(const QString& prompt, const QString& reply) {
  const qint64 promptTokens = estimateTokens(prompt);
  const qint64 completionTokens = estimateTokens(reply);
  ojson u = ojson::object();
  u["prompt_tokens"] = promptTokens;
  u["completion_tokens"] = completionTokens;
  u["total_tokens"] = promptTokens + completionTokens;
  return u;
}

// The JSON of a whole reply; its usage counts the prompt and the reply.
ojson wholeReply(const ReplyIdentity& identity, Shape shape, const QString& text, bool length, const QString& prompt) {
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
  choice["finish_reason"] = finishReason(length);
  ojson reply = ojson::object();
  reply["id"] = identity.id;
  reply["object"] = shape == Shape::Chat ? "chat.completion" : "text_completion";
  reply["created"] = identity.created;
  reply["model"] = identity.model;
  reply["choices"] = ojson::array({choice});
  reply["usage"] = usage(prompt, text);
  return reply;
}

ApiReply generationError(const std::exception& error) {
  if (isEngineNotReady(error)) return engineNotReadyResponse();
  return errorResponse(500, apiErrorText(error), QStringLiteral("internal_error"));
}

struct GenerationOutcome {
  bool length = false;     // the token limit ended the reply
  bool cancelled = false;  // the client went away first
};

// Runs one generation, handing on its text as it becomes safe to send: up to the first
// stop string, which ends it. Destroying the engine's generator (leaving this scope)
// stops a generation that is cut short.
QCoro::Task<GenerationOutcome> generate(std::shared_ptr<LocalApiEngine> engine, GenerationRequest request,
                                        QStringList stops, std::shared_ptr<CancelToken> cancel,
                                        std::function<void(const QString&)> sink) {
  GenerationOutcome outcome;
  StopScanner scanner(stops);
  const qint64 limit = request.maxTokens;
  qint64 tokens = 0;
  request.cancel = cancel;
  auto pieces = engine->completeStream(std::move(request));
  auto it = co_await pieces.begin();
  while (it != pieces.end()) {
    if (cancel && cancel->isCancelled()) {
      outcome.cancelled = true;
      co_return outcome;
    }
    tokens += (*it).tokens;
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
  outcome.length = tokens >= limit;
  co_return outcome;
}

// Writes one generation into the reply as events, holding the model's turn while it
// runs. Everything is held by value: the handler has long returned.
QCoro::Task<> runStream(std::shared_ptr<LocalApiEngine> engine, std::shared_ptr<GenerationQueue> turns,
                        std::shared_ptr<SseStream> sse, GenerationRequest request, QStringList stops,
                        ReplyIdentity identity, Shape shape) {
  auto acquiring = turns->acquire(sse->cancelToken());
  auto turn = co_await std::move(acquiring);
  if (!turn) {
    sse->finish();
    co_return;
  }
  std::optional<std::string> failure;
  GenerationOutcome outcome;
  try {
    std::function<void(const QString&)> sink = [sse, identity, shape](const QString& text) {
      sse->write(pieceEvent(identity, shape, text));
    };
    auto running = generate(engine, std::move(request), stops, sse->cancelToken(), sink);
    outcome = co_await std::move(running);
  } catch (const std::exception& error) {
    failure = failureEvent(error);
  } catch (...) {
    failure = failureEvent(std::runtime_error("Unknown error"));
  }
  if (failure) {
    sse->write(*failure);
  } else if (!outcome.cancelled && !sse->isCancelled()) {
    sse->write(endEvent(identity, shape, outcome.length));
    sse->write("data: [DONE]\n\n");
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
// returns, or once the model's turn came and the whole reply is written.
QCoro::Task<ApiReply> answer(std::shared_ptr<LocalApiEngine> engine, std::shared_ptr<GenerationQueue> turns,
                             GenerationRequest generation, QStringList stops, ReplyIdentity identity, Shape shape,
                             bool stream, std::shared_ptr<CancelToken> cancel) {
  if (stream) {
    auto sse = std::make_shared<SseStream>(cancel ? cancel : CancelToken::create());
    runStream(engine, turns, sse, std::move(generation), stops, identity, shape);
    co_return streamingReply(sse);
  }

  const QString prompt = generation.prompt;
  PlainReply result;
  try {
    auto acquiring = turns->acquire(cancel);
    auto turn = co_await std::move(acquiring);
    if (!turn) co_return abandoned();
    auto running = generatePlain(engine, std::move(generation), stops, cancel);
    result = co_await std::move(running);
  } catch (const std::exception& error) {
    co_return generationError(error);
  }
  if (result.outcome.cancelled) co_return abandoned();
  co_return jsonReply(200, wholeReply(identity, shape, result.text, result.outcome.length, prompt));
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
  if (!engine->isModelLoaded()) co_return noModelResponse();
  const ParsedBody body = parseObject(request);
  if (body.refusal) co_return *body.refusal;
  QString prompt;
  if (const json* value = field(body.value, "prompt")) {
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
  const ReplyIdentity identity = makeIdentity("cmpl-", engine->loadedModelId());
  const QStringList stop = fields.stop ? *fields.stop : engine->stopSequences();
  auto answering = answer(engine, turns, generationFor(fields, fields.prompt, engine->contextSize()), stop, identity,
                          Shape::Completion, fields.stream, cancel);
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
    refusal = errorResponse(500, apiErrorText(error), QStringLiteral("internal_error"));
  }
  if (refusal) co_return *refusal;
  if (cancel && cancel->isCancelled()) co_return abandoned();

  const QStringList stop = fields.stop ? *fields.stop : engine->stopSequences();
  const ReplyIdentity identity = makeIdentity("chatcmpl-", engine->loadedModelId());
  GenerationRequest generation = generationFor(fields, prompt, engine->contextSize());
  generation.images = images;
  generation.audio = audio;
  auto answering = answer(engine, turns, std::move(generation), stop, identity, Shape::Chat, fields.stream, cancel);
  co_return co_await std::move(answering);
}

}  // namespace corvelle::app::local_api
