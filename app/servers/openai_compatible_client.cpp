/*
 * Talks to servers with OpenAI-style chat and model-list routes. The builders make JSON bodies and
 * headers without network access, the parsers turn lines or whole bodies into plain values, and
 * the coroutines join the two. In a streamed chat, the bytes go through a CompatStreamDecoder,
 * which cuts them into lines, parses these and returns text with the reasoning framed by markers;
 * its two flags carry the state between reads. The last functions are pure helpers that settle
 * request options, the token limit and image support.
 */
#include "servers/openai_compatible_client.h"

#include "servers/server_http.h"

#include <QUrl>

#include <nlohmann/json.hpp>

#include <cmath>

namespace corvelle::app {

using json = nlohmann::ordered_json;

namespace {

const QString kDataPrefix = QStringLiteral("data: ");

// The decoded object after "data: ", none for any other line, "[DONE]" or bad JSON.
std::optional<json> dataObject(const QString& line) {
  if (!line.startsWith(kDataPrefix)) return std::nullopt;
  const QString rest = QStringView(line).mid(kDataPrefix.size()).trimmed().toString();
  if (rest == QLatin1String("[DONE]")) return std::nullopt;
  json parsed = json::parse(rest.toStdString(), nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) return std::nullopt;
  return parsed;
}

// A null counts like a missing key, which matters for deltas that carry a null "content" beside
// the reasoning text.
QString textOf(const json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? QString::fromStdString(it->get<std::string>()) : QString();
}

HeaderMap jsonHeaders(const HeaderMap& callerHeaders, bool eventStream = false) {
  HeaderMap headers;
  headers.insert(QStringLiteral("Content-Type"), QStringLiteral("application/json"));
  if (eventStream) headers.insert(QStringLiteral("Accept"), QStringLiteral("text/event-stream"));
  for (auto it = callerHeaders.cbegin(); it != callerHeaders.cend(); ++it) headers.insert(it.key(), it.value());
  return headers;
}

QString statusFailure(int status, const QByteArray& body) {
  // The status is filled in first, so a "%1" inside the server's body can't be taken for a
  // placeholder.
  return QStringLiteral("POST /v1/chat/completions returned %1: %2").arg(status).arg(QString::fromUtf8(body));
}

}  // namespace

const QStringList& OpenAICompatibleClient::stopList() {
  static const QStringList list{QStringLiteral("<|im_end|>"), QStringLiteral("<|eot_id|>"),
                                QStringLiteral("<end_of_turn>"), QStringLiteral("<|end|>"),
                                QStringLiteral("<end_of_utterance>")};
  return list;
}

json OpenAICompatibleClient::buildChatBody(const QString& model, const json& messages, bool stream, double temperature,
                                           int maxTokens, const std::optional<json>& tools,
                                           const std::optional<json>& extraBody) {
  json body = json::object();
  body["model"] = model.toStdString();
  body["messages"] = messages;
  body["stream"] = stream;
  body["temperature"] = temperature;
  body["max_tokens"] = maxTokens;
  json stop = json::array();
  for (const QString& s : stopList()) stop.push_back(s.toStdString());
  body["stop"] = stop;
  if (tools && tools->is_array() && !tools->empty()) body["tools"] = *tools;
  // Applied last, so the caller's keys replace those set above: {"temperature": 0.2} wins over the
  // temperature argument, and a "stop" key replaces the whole stop list. A value that isn't an
  // object is ignored.
  if (extraBody && extraBody->is_object())
    for (const auto& [key, value] : extraBody->items()) body[key] = value;
  return body;
}

// An empty chunk stands for any line without a usable delta, so callers can't tell a foreign line
// from bad JSON. Only the first choice is read.
CompatSseChunk OpenAICompatibleClient::parseSseChunk(const QString& line) {
  CompatSseChunk chunk;
  const auto object = dataObject(line);
  if (!object) return chunk;
  auto choices = object->find("choices");
  // A chunk that carries only usage can have an empty "choices" array, so this check must come
  // before the access to element 0.
  if (choices == object->end() || !choices->is_array() || choices->empty()) return chunk;
  const json& first = (*choices)[0];
  if (!first.is_object()) return chunk;
  auto delta = first.find("delta");
  if (delta == first.end() || !delta->is_object()) return chunk;
  chunk.content = textOf(*delta, "content");
  chunk.reasoning = textOf(*delta, "reasoning_content");
  return chunk;
}

std::optional<CompatUsage> OpenAICompatibleClient::parseUsageChunk(const QString& line) {
  const auto object = dataObject(line);
  if (!object) return std::nullopt;
  auto usage = object->find("usage");
  // Servers may send a null "usage" on ordinary chunks, and the object test keeps those from
  // counting. "completion_tokens" is required, while a missing "prompt_tokens" stays 0.
  if (usage == object->end() || !usage->is_object()) return std::nullopt;
  auto completion = usage->find("completion_tokens");
  if (completion == usage->end() || !completion->is_number_integer()) return std::nullopt;
  CompatUsage u;
  u.completionTokens = completion->get<qint64>();
  if (auto prompt = usage->find("prompt_tokens"); prompt != usage->end() && prompt->is_number_integer())
    u.promptTokens = prompt->get<qint64>();
  return u;
}

QStringList OpenAICompatibleClient::parseModelsResponse(const QByteArray& body) {
  QStringList ids;
  json parsed = json::parse(body.toStdString(), nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) return ids;
  auto data = parsed.find("data");
  if (data == parsed.end() || !data->is_array()) return ids;
  for (const auto& element : *data) {
    // An element that isn't an object discards the whole list, ids already read included, while an
    // object without a text id is just skipped: [{"id":"a"},{}] gives "a", and [{"id":"a"},5]
    // gives nothing.
    if (!element.is_object()) return {};
    const QString id = textOf(element, "id");
    if (!id.isEmpty()) ids << id;
  }
  return ids;
}

json OpenAICompatibleClient::buildUserContent(const QString& text, const QStringList& base64Images) {
  // Images must come as bare base64, because the data-URL prefix is added below.
  if (base64Images.isEmpty()) return text.toStdString();
  json parts = json::array();
  parts.push_back(json{{"type", "text"}, {"text", text.toStdString()}});
  for (const QString& image : base64Images)
    parts.push_back(
        json{{"type", "image_url"}, {"image_url", json{{"url", ("data:image/png;base64," + image).toStdString()}}}});
  return parts;
}

json OpenAICompatibleClient::buildToolFollowupMessages(const json& assistantMessage, const json& messages,
                                                       const QList<CompatToolResult>& results) {
  // The order matters to the server: the assistant message with the tool calls has to come before
  // the results, which refer to their calls by "tool_call_id". The history is copied, so the
  // caller's list stays unchanged.
  json list = messages.is_array() ? messages : json::array();
  list.push_back(assistantMessage);
  for (const auto& r : results) {
    json m = json::object();
    m["role"] = "tool";
    m["tool_call_id"] = r.toolCallId.toStdString();
    m["name"] = r.toolName.toStdString();
    m["content"] = r.content.toStdString();
    list.push_back(m);
  }
  return list;
}

QStringList CompatStreamDecoder::feed(const QByteArray& bytes) {
  QStringList out;
  if (_done) return out;
  // Lines are cut on bytes, so a character split between two reads is decoded whole.
  _lines.feed(bytes, [this, &out](QByteArrayView bytesOfLine) {
    // One read can hold lines after the end marker; this check drops them.
    if (_done) return;
    const QString text = QString::fromUtf8(bytesOfLine).trimmed();
    if (text == QLatin1String("data: [DONE]")) {
      // A reply that ends during reasoning still gets its closing marker, so the frames stay
      // paired.
      if (_thinking) out << QStringLiteral("</think>");
      _thinking = false;
      _done = true;
      return;
    }
    line(text, out);
  });
  if (_done) _lines.clear();
  // Only an unfinished line is left at this point, so the test bounds the memory used when no
  // newline arrives. Marking the stream done before the throw makes later calls return nothing.
  if (_lines.restSize() > kMaxLineBytes) {
    _lines.clear();
    _done = true;
    throw CompatServerError("A line of the server's reply is too long");
  }
  return out;
}

// Treats the leftover bytes as a last line, since a body may end without a newline. Setting _done
// ends the loop in streamChat and makes a second call return nothing.
QStringList CompatStreamDecoder::finish() {
  QStringList out;
  if (_done) return out;
  _done = true;
  const QString rest = QString::fromUtf8(_lines.rest()).trimmed();
  _lines.clear();
  if (!rest.isEmpty() && rest != QLatin1String("data: [DONE]")) line(rest, out);
  if (_thinking) out << QStringLiteral("</think>");
  _thinking = false;
  return out;
}

void CompatStreamDecoder::line(const QString& text, QStringList& out) {
  if (_onUsage) {
    if (auto usage = OpenAICompatibleClient::parseUsageChunk(text)) {
      _onUsage(usage->promptTokens, usage->completionTokens);
      return;
    }
  }
  if (!text.startsWith(kDataPrefix)) return;
  const auto chunk = OpenAICompatibleClient::parseSseChunk(text);
  // Markers are emitted only on a change of kind: reasoning "a" and "b" followed by content "c"
  // gives the opening marker, a, b, the closing marker, c. Reasoning that comes after content
  // opens a new frame.
  if (!chunk.reasoning.isEmpty()) {
    if (!_thinking) {
      _thinking = true;
      out << QStringLiteral("<think>");
    }
    out << chunk.reasoning;
  } else if (!chunk.content.isEmpty()) {
    if (_thinking) {
      _thinking = false;
      out << QStringLiteral("</think>");
    }
    out << chunk.content;
  }
}

QCoro::Task<json> OpenAICompatibleClient::chatCompletion(QString host, HeaderMap headers, QString model, json messages,
                                                         int maxTokens, double temperature, std::optional<json> tools) {
  const json body = buildChatBody(model, messages, false, temperature, maxTokens, tools);
  const QUrl url(serverBase(host) + QStringLiteral("/v1/chat/completions"));
  auto request =
      serverRequest("POST", url, jsonHeaders(headers), QByteArray::fromStdString(body.dump()), serverWireLimits().chat);
  ServerResponse response = co_await std::move(request);
  if (response.status != 200) throw CompatServerError(statusFailure(response.status, response.body).toStdString());
  // Malformed JSON throws here. Beyond that only the outer object is checked, so a caller must
  // test "choices" and what lies below it.
  json parsed = json::parse(response.body.toStdString());
  if (!parsed.is_object()) throw std::runtime_error("FormatException: the reply is not a JSON object");
  co_return parsed;
}

// Parameters are taken by value because the body starts only at the first read and is suspended
// between pieces. The copies live in the generator's frame, where references to a caller's
// temporaries would dangle.
QCoro::AsyncGenerator<QString> OpenAICompatibleClient::streamChat(QString host, std::optional<HeaderMap> headers,
                                                                  QString model, json messages, int maxTokens,
                                                                  double temperature, std::optional<json> extraBody,
                                                                  CompatUsageCallback onUsage,
                                                                  std::shared_ptr<CancelToken> cancel) {
  const json body = buildChatBody(model, messages, true, temperature, maxTokens, std::nullopt, extraBody);
  const QUrl url(serverBase(host) + QStringLiteral("/v1/chat/completions"));
  ServerStream stream;
  // Comes before the send, so that a cancel while the request is still being sent can reach the
  // stream too.
  stream.abortOn(std::move(cancel));
  auto sending = stream.send("POST", url, jsonHeaders(headers.value_or(HeaderMap{}), true),
                             QByteArray::fromStdString(body.dump()), serverWireLimits().chat);
  co_await std::move(sending);
  if (stream.status() != 200) {
    auto reading = stream.readAll(std::nullopt);
    const QByteArray errorBody = co_await std::move(reading);
    throw CompatServerError(statusFailure(stream.status(), errorBody).toStdString());
  }
  CompatStreamDecoder decoder(onUsage);
  while (!decoder.done()) {
    auto next = stream.nextPiece(std::nullopt);
    auto piece = co_await std::move(next);
    // No piece means that the body has ended; finish() then marks the decoder done, which stops
    // the loop. Texts from the read that held the end marker are still yielded, because done() is
    // tested only at the next round.
    QStringList pieces = piece ? decoder.feed(*piece) : decoder.finish();
    for (QString& text : pieces) co_yield text;
  }
}

QCoro::Task<QStringList> OpenAICompatibleClient::fetchModels(QString host, HeaderMap headers) {
  const QUrl url(serverBase(host) + QStringLiteral("/v1/models"));
  auto request = serverRequest("GET", url, jsonHeaders(headers), {}, serverWireLimits().modelList);
  ServerResponse response = co_await std::move(request);
  if (response.status != 200)
    throw CompatServerError(QStringLiteral("GET /v1/models returned %1").arg(response.status).toStdString());
  // A 200 reply that can't be understood gives an empty list, not an exception, so an empty result
  // doesn't prove that the server has no models.
  co_return parseModelsResponse(response.body);
}

QCoro::Task<> OpenAICompatibleClient::verifyHost(QString host, HeaderMap headers, QNetworkAccessManager* client) {
  const QUrl url(serverBase(host) + QStringLiteral("/v1/models"));
  auto request = serverRequest("GET", url, headers, {}, serverWireLimits().probe, client);
  // The response is dropped without a look at its status: a 401 or 404 also shows that something
  // answers at the host.
  co_await std::move(request);
}

std::optional<json> buildOllamaRawOptions(const json& params, std::optional<int> numPredict) {
  json options = json::object();
  auto number = [&](const char* key) -> std::optional<double> {
    if (!params.is_object()) return std::nullopt;
    auto it = params.find(key);
    if (it == params.end() || !it->is_number()) return std::nullopt;
    return it->get<double>();
  };
  // The JSON value itself is copied, not the double, so an integer 1 stays 1 instead of turning
  // into 1.0. Text such as "0.7" isn't a number and is left out.
  if (auto v = number("temperature")) options["temperature"] = params["temperature"];
  if (auto v = number("top_p")) options["top_p"] = params["top_p"];
  // The fraction is cut to send an integer: 40.9 gives 40.
  if (auto v = number("top_k")) options["top_k"] = static_cast<qint64>(std::trunc(*v));
  if (auto v = number("penaltyRepeat")) options["repeat_penalty"] = params["penaltyRepeat"];
  if (numPredict) options["num_predict"] = *numPredict;
  if (options.empty()) return std::nullopt;
  return options;
}

int resolveCompatMaxTokens(int appMaxTokens, std::optional<int> profileMaxTokens) {
  // The profile's value wins whenever it is set, even if it is 0 or larger than the app's.
  return profileMaxTokens.value_or(appMaxTokens);
}

bool isOnlineVisionModel(const QString& modelName, const QStringList& families) {
  // The family must be exactly "clip", while the name tests below ignore case and match
  // substrings.
  if (families.contains(QStringLiteral("clip"))) return true;
  const QString n = modelName.toLower();
  if (n.contains(QLatin1String("llava"))) return true;
  if (n.contains(QLatin1String("qwen")) && n.contains(QLatin1String("vl"))) return true;
  for (const char* marker : {"vision", "minicpm-v", "cogvlm", "internvl", "moondream", "gemma3", "llama4"})
    if (n.contains(QLatin1String(marker))) return true;
  // Of the Mistral names that get this far, just the small ones count: "mistral-small3.1" gives
  // true and "mistral-nemo" gives false.
  if (n.contains(QLatin1String("mistral"))) return n.contains(QLatin1String("small"));
  return false;
}

}  // namespace corvelle::app
