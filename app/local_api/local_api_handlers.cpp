#include "local_api/local_api_handlers.h"

#include "local_api/message_formatter.h"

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
  json messages = json::array();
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
      f.messages = *messages;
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

// Nullopt when the body is not a JSON object.
std::optional<json> parseObject(const ApiRequest& request) {
  json body = json::parse(bodyAsUtf8(request), nullptr, false);
  if (body.is_discarded() || !body.is_object()) return std::nullopt;
  return body;
}

ApiReply invalidJson() {
  return errorResponse(400, QStringLiteral("Invalid JSON body"), QStringLiteral("invalid_request_error"));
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

std::string endEvent(const ReplyIdentity& identity, Shape shape) {
  ojson event = eventHead(identity, shape);
  ojson choice = ojson::object();
  if (shape == Shape::Chat) {
    choice["index"] = 0;
    choice["delta"] = ojson::object();
    choice["finish_reason"] = "stop";
  } else {
    choice["text"] = "";
    choice["index"] = 0;
    choice["finish_reason"] = "stop";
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

ApiReply generationError(const std::exception& error) {
  if (isEngineNotReady(error)) return engineNotReadyResponse();
  return errorResponse(500, apiErrorText(error), QStringLiteral("internal_error"));
}

// Writes one engine stream into the reply as events, holding the model's turn while it
// runs. Everything is held by value: the handler has long returned.
QCoro::Task<> runStream(std::shared_ptr<LocalApiEngine> engine, std::shared_ptr<TurnQueue> turns,
                        std::shared_ptr<SseStream> sse, GenerationRequest request, ReplyIdentity identity,
                        Shape shape) {
  auto acquiring = turns->acquire(sse->cancelToken());
  auto turn = co_await std::move(acquiring);
  if (!turn) {
    sse->finish();
    co_return;
  }
  std::optional<std::string> failure;
  bool cancelled = false;
  try {
    auto pieces = engine->completeStream(std::move(request));
    auto it = co_await pieces.begin();
    while (it != pieces.end()) {
      if (sse->isCancelled()) {
        cancelled = true;
        break;
      }
      sse->write(pieceEvent(identity, shape, *it));
      co_await ++it;
    }
    // Leaving the scope destroys the generator, which stops a generation cut short.
  } catch (const std::exception& error) {
    failure = failureEvent(error);
  } catch (...) {
    failure = failureEvent(std::runtime_error("Unknown error"));
  }
  if (failure) {
    sse->write(*failure);
  } else if (!cancelled && !sse->isCancelled()) {
    sse->write(endEvent(identity, shape));
    sse->write("data: [DONE]\n\n");
  }
  sse->finish();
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

LocalApiHandlers::LocalApiHandlers(std::shared_ptr<LocalApiEngine> engine)
    : _engine(std::move(engine)), _turns(std::make_shared<TurnQueue>()) {}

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

QCoro::Task<ApiReply> LocalApiHandlers::handleTokenize(ApiRequest request) {
  auto engine = _engine;
  if (!engine->isModelLoaded()) co_return noModelResponse();
  json body = json::parse(bodyAsUtf8(request), nullptr, false);
  if (body.is_discarded() || !body.is_object()) throw FieldTypeError("the body must be a JSON object");
  QString prompt;
  if (const json* value = field(body, "prompt")) {
    if (!value->is_string()) throw FieldTypeError("\"prompt\" must be a string");
    prompt = QString::fromStdString(value->get<std::string>());
  }

  qint64 tokens = estimateTokens(prompt);
  bool approximate = true;
  if (engine->activeRuntimeId() == QStringLiteral("tamsel") && engine->loadedModelPath()) {
    try {
      auto counting = engine->countTokens(prompt);
      tokens = co_await std::move(counting);
      approximate = false;
    } catch (const std::exception&) {
      // The estimate stands.
    }
  }
  ojson reply = ojson::object();
  reply["tokens"] = tokens;
  reply["approximate"] = approximate;
  co_return jsonReply(200, reply);
}

std::optional<ApiReply> LocalApiHandlers::readinessGate() const {
  if (_engine->loadingState() == ModelLoadingState::Ready) return std::nullopt;
  return _engine->isModelLoaded() ? modelLoadingResponse() : noModelResponse();
}

QCoro::Task<ApiReply> LocalApiHandlers::handleCompletions(ApiRequest request, std::shared_ptr<CancelToken> cancel) {
  auto engine = _engine;
  auto turns = _turns;
  if (auto notReady = readinessGate()) co_return *notReady;
  const auto body = parseObject(request);
  if (!body) co_return invalidJson();
  const GenerationFields fields = readFields(*body, false);
  const ReplyIdentity identity = makeIdentity("cmpl-", engine->loadedModelId());

  GenerationRequest generation;
  generation.prompt = fields.prompt;
  generation.maxTokens = fields.maxTokens;
  generation.temperature = fields.temperature;
  generation.topP = fields.topP;
  generation.topK = fields.topK;
  generation.repeatPenalty = fields.repeatPenalty;

  if (fields.stream) {
    auto sse = std::make_shared<SseStream>();
    runStream(engine, turns, sse, std::move(generation), identity, Shape::Completion);
    co_return streamingReply(sse);
  }

  generation.stop = fields.stop ? *fields.stop : engine->stopSequences();
  QString text;
  try {
    auto acquiring = turns->acquire(cancel);
    auto turn = co_await std::move(acquiring);
    if (!turn) co_return internalServerError();  // the client is gone; nobody reads this
    auto completing = engine->complete(std::move(generation));
    text = co_await std::move(completing);
  } catch (const std::exception& error) {
    co_return generationError(error);
  }

  ojson choice = ojson::object();
  choice["text"] = text.toStdString();
  choice["index"] = 0;
  choice["finish_reason"] = "stop";
  ojson reply = ojson::object();
  reply["id"] = identity.id;
  reply["object"] = "text_completion";
  reply["created"] = identity.created;
  reply["model"] = identity.model;
  reply["choices"] = ojson::array({choice});
  reply["usage"] = usage(fields.prompt, text);
  co_return jsonReply(200, reply);
}

QCoro::Task<ApiReply> LocalApiHandlers::handleChatCompletions(ApiRequest request, std::shared_ptr<CancelToken> cancel) {
  auto engine = _engine;
  auto turns = _turns;
  if (auto notReady = readinessGate()) co_return *notReady;
  const auto body = parseObject(request);
  if (!body) co_return invalidJson();
  const GenerationFields fields = readFields(*body, true);

  QString prompt;
  QList<QByteArray> images;
  QList<QByteArray> audio;
  std::optional<ApiReply> refusal;
  try {
    const QList<ParsedMessage> messages = MessageFormatter::parse(fields.messages);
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

  const QStringList stop = fields.stop ? *fields.stop : engine->stopSequences();
  const ReplyIdentity identity = makeIdentity("chatcmpl-", engine->loadedModelId());

  GenerationRequest generation;
  generation.prompt = prompt;
  generation.maxTokens = fields.maxTokens;
  generation.temperature = fields.temperature;
  generation.topP = fields.topP;
  generation.topK = fields.topK;
  generation.repeatPenalty = fields.repeatPenalty;
  generation.images = images;
  generation.audio = audio;

  if (fields.stream) {
    auto sse = std::make_shared<SseStream>();
    runStream(engine, turns, sse, std::move(generation), identity, Shape::Chat);
    co_return streamingReply(sse);
  }

  const bool withMedia = !images.isEmpty() || !audio.isEmpty();
  QString text;
  try {
    auto acquiring = turns->acquire(cancel);
    auto turn = co_await std::move(acquiring);
    if (!turn) co_return internalServerError();  // the client is gone; nobody reads this
    if (withMedia) {
      auto pieces = engine->completeStream(std::move(generation));
      auto it = co_await pieces.begin();
      while (it != pieces.end()) {
        if (cancel && cancel->isCancelled()) break;
        if (!(*it).isEmpty()) text += *it;
        co_await ++it;
      }
    } else {
      generation.stop = stop;
      auto completing = engine->complete(std::move(generation));
      text = co_await std::move(completing);
    }
  } catch (const std::exception& error) {
    co_return generationError(error);
  }

  ojson message = ojson::object();
  message["role"] = "assistant";
  message["content"] = text.toStdString();
  ojson choice = ojson::object();
  choice["index"] = 0;
  choice["message"] = message;
  choice["finish_reason"] = "stop";
  ojson reply = ojson::object();
  reply["id"] = identity.id;
  reply["object"] = "chat.completion";
  reply["created"] = identity.created;
  reply["model"] = identity.model;
  reply["choices"] = ojson::array({choice});
  reply["usage"] = usage(prompt, text);
  co_return jsonReply(200, reply);
}

}  // namespace corvelle::app::local_api
