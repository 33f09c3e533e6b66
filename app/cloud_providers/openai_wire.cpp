/*
 * Speaks the OpenAI-style chat wire: it builds request bodies, sends them, and turns replies into
 * chunks, tool turns or key-check results. In a streamed chat, stream() feeds each network piece
 * to a ChunkReader, which cuts it into payloads and has a PayloadReader such as readPayload sort
 * each one. The finish reason, token counts and error details gather in a StreamState until a
 * final chunk or an exception takes them out. Tool turns and key checks read the whole reply first
 * and parse it through parseBody, which limits how many values a body may hold.
 */
#include "cloud_providers/openai_wire.h"

#include "cloud_providers/cloud_tools_bridge.h"

namespace corvelle::app::openai_wire {

namespace {
std::string s(const QString& text) { return text.toStdString(); }
QString q(const CloudJson& value) { return QString::fromStdString(value.get<std::string>()); }
}  // namespace

QByteArray bearer(const QString& apiKey) { return "Bearer " + apiKey.toUtf8(); }

// Writes compact JSON with non-ASCII text left as UTF-8. The replace handler matters: with the
// default one, dump() throws on a string that is not valid UTF-8, while here the bad bytes become
// U+FFFD and the request still goes out.
QByteArray jsonBytes(const CloudJson& json) {
  return QByteArray::fromStdString(json.dump(-1, ' ', false, CloudJson::error_handler_t::replace));
}

// The content takes one of two shapes: a plain string when there are no images, or an array of
// parts when there are. An image travels inside the body as a data URL, for example
// "data:image/png;base64," followed by its base64 text.
CloudJson formatMessage(const CloudMessage& message) {
  CloudJson json = CloudJson::object();
  json["role"] = s(message.role);
  if (!message.images || message.images->isEmpty()) {
    json["content"] = s(message.content);
    return json;
  }
  CloudJson parts = CloudJson::array();
  // With images present an empty text is left out, so no blank text part is sent; the array still
  // holds at least one image part.
  if (!message.content.isEmpty()) parts.push_back(CloudJson{{"type", "text"}, {"text", s(message.content)}});
  for (const auto& image : *message.images) {
    CloudJson url = CloudJson::object();
    url["url"] = s(QStringLiteral("data:") + image.mimeType + QStringLiteral(";base64,") + image.base64Data);
    parts.push_back(CloudJson{{"type", "image_url"}, {"image_url", std::move(url)}});
  }
  json["content"] = std::move(parts);
  return json;
}

CloudJson formatMessages(const QList<CloudMessage>& messages) {
  CloudJson list = CloudJson::array();
  for (const auto& message : messages) list.push_back(formatMessage(message));
  return list;
}

void addSamplingFields(CloudJson& body, const CloudCompletionOptions& options, bool penalties) {
  // A temperature of exactly 0.7 leaves the member out, so the service applies its own default;
  // 0.2 is sent as 0.2. completeWithTools applies the same test.
  if (options.temperature != 0.7) body["temperature"] = options.temperature;
  if (options.topP) body["top_p"] = *options.topP;
  if (options.stopSequences && !options.stopSequences->isEmpty()) {
    CloudJson stop = CloudJson::array();
    for (const auto& sequence : *options.stopSequences) stop.push_back(s(sequence));
    body["stop"] = std::move(stop);
  }
  if (!penalties) return;
  if (options.frequencyPenalty) body["frequency_penalty"] = *options.frequencyPenalty;
  if (options.presencePenalty) body["presence_penalty"] = *options.presencePenalty;
}

// Words are tried before the numeric code, and the quota words before the rate-limit ones. A type
// of "insufficient_quota" with code 429 is thus quotaExceeded, although 429 alone would give
// rateLimited. When neither a word nor a code fits, the result is serverError.
CloudProviderErrorType streamErrorType(const QString& typeText, std::optional<int> code) {
  using T = CloudProviderErrorType;
  const QString lower = typeText.toLower();
  auto has = [&](const char* word) { return lower.contains(QLatin1String(word)); };
  if (has("quota") || has("insufficient") || has("billing")) return T::quotaExceeded;
  if (has("rate_limit") || has("rate limit") || has("resource_exhausted") || has("too_many")) return T::rateLimited;
  if (has("authentication") || has("invalid_api_key") || has("permission") || has("unauthenticated"))
    return T::invalidApiKey;
  if (has("not_found") || has("model_not_found")) return T::modelNotFound;
  if (has("content_filter") || has("content_policy") || has("safety")) return T::contentPolicy;
  if (code) {
    if (*code == 429) return T::rateLimited;
    if (*code == 401 || *code == 403) return T::invalidApiKey;
    if (*code == 404) return T::modelNotFound;
  }
  return T::serverError;
}

// Works on a parsed document, as readErrorFields does on gathered fields; change both together or
// the two will classify the same error differently. Returns false and leaves the state alone when
// "error" is missing, null, or neither a string nor an object.
bool readErrorMember(const CloudJson& event, StreamState& state) {
  if (!event.is_object() || !event.contains("error") || event["error"].is_null()) return false;
  const auto& error = event["error"];
  QString message;
  QString typeText;
  std::optional<int> code;
  if (error.is_string()) {
    message = q(error);
  } else if (error.is_object()) {
    if (error.contains("message") && error["message"].is_string()) message = q(error["message"]);
    // Each of the three may be text or a number. Texts are collected with a space after each, so
    // no search word can form across two members; a number goes to `code`, where a later one
    // replaces an earlier one.
    for (const char* key : {"type", "status", "code"}) {
      if (!error.contains(key)) continue;
      if (error[key].is_string())
        typeText += q(error[key]) + QLatin1Char(' ');
      else if (error[key].is_number_integer())
        code = error[key].get<int>();
    }
  } else {
    return false;
  }
  state.errorMessage = message.isEmpty() ? QStringLiteral("Unknown error") : message;
  state.errorType = streamErrorType(typeText, code);
  return true;
}

CloudProviderException streamError(const StreamState& state) {
  CloudProviderException error(state.errorType, state.errorMessage);
  error.fromStream = true;
  return error;
}

namespace {

// The members of one stream event that readPayload reads, picked out while the event is
// parsed: building the whole document and freeing it cost more than all else a piece does.
// Parsing is still nlohmann's, so what counts as JSON is unchanged. A member named twice
// counts as its last occurrence, as it does in a parsed document.
class EventFields {
 public:
  // Absent means the member never came; Other covers null, booleans, floats and arrays, which
  // readPayload treats as carrying nothing to read.
  enum class Kind : quint8 { Absent, String, Integer, Object, Other };
  struct Field {
    Kind kind = Kind::Absent;
    QString text;       // when a String
    qint64 number = 0;  // when an Integer
  };

  bool isObject = false;
  Field error;
  Field errorMessage, errorType, errorStatus, errorCode;  // members of an "error" object
  bool hasChoice = false;                                 // "choices" is an array with a first element
  Field delta, content, finishReason;                     // of the first choice
  Field usage, promptTokens, completionTokens;

  // The SAX interface of nlohmann::basic_json::sax_parse.
  bool null() { return scalar(Kind::Other); }
  bool boolean(bool) { return scalar(Kind::Other); }
  bool number_integer(CloudJson::number_integer_t value) { return integer(qint64(value)); }
  bool number_unsigned(CloudJson::number_unsigned_t value) { return integer(qint64(value)); }
  bool number_float(CloudJson::number_float_t, const CloudJson::string_t&) { return scalar(Kind::Other); }
  bool string(CloudJson::string_t& value) {
    // nextSlot() has to run for every value, wanted or not, because it also marks the first
    // element of "choices" as begun. A string in a place nobody reads gets a null field and is
    // never converted.
    if (Field* field = fieldOf(nextSlot())) {
      field->kind = Kind::String;
      field->text = QString::fromUtf8(value.data(), qsizetype(value.size()));
    }
    return true;
  }
  bool binary(CloudJson::binary_t&) { return scalar(Kind::Other); }
  // The slot says where the object stands, and the role pushed for it decides which of its keys
  // will count. An object in any other place, such as one given as "content", is pushed as
  // Ignored, so keys inside it cannot be mistaken for real members.
  bool start_object(std::size_t) {
    const Slot slot = nextSlot();
    Role role = Role::Ignored;
    switch (slot) {
      case Slot::Top:
        isObject = true;
        role = Role::Top;
        break;
      case Slot::Error:
        role = Role::Error;
        break;
      case Slot::Choice:
        role = Role::Choice;
        break;
      case Slot::Delta:
        role = Role::Delta;
        break;
      case Slot::Usage:
        role = Role::Usage;
        break;
      default:
        break;
    }
    if (Field* field = fieldOf(slot)) field->kind = Kind::Object;
    push(role);
    return true;
  }
  bool start_array(std::size_t) {
    const Slot slot = nextSlot();
    if (Field* field = fieldOf(slot)) field->kind = Kind::Other;
    // Only an array standing as "choices" is looked into. An array at the top level leaves
    // isObject false, and readPayload then skips the payload.
    push(slot == Slot::Choices ? Role::Choices : Role::Ignored);
    return true;
  }
  bool end_object() { return pop(); }
  bool end_array() { return pop(); }
  // Translates a key into the slot its value will fill, judged by the object it stands in:
  // "content" counts in a delta and nowhere else. For a repeated key everything gathered below the
  // earlier one is cleared first. In {"choices":[{"delta":{"content":"a"}}],"choices":[]} the
  // second "choices" resets hasChoice and the content, so no text remains.
  bool key(CloudJson::string_t& name) {
    Frame* frame = current();
    if (!frame) return true;
    const std::string_view k(name);
    Slot slot = Slot::None;
    switch (frame->role) {
      case Role::Top:
        if (k == "error") {
          slot = Slot::Error;
          error = errorMessage = errorType = errorStatus = errorCode = Field{};
        } else if (k == "choices") {
          slot = Slot::Choices;
          hasChoice = false;
          delta = content = finishReason = Field{};
        } else if (k == "usage") {
          slot = Slot::Usage;
          usage = promptTokens = completionTokens = Field{};
        }
        break;
      case Role::Error:
        if (k == "message")
          slot = Slot::ErrorMessage;
        else if (k == "type")
          slot = Slot::ErrorType;
        else if (k == "status")
          slot = Slot::ErrorStatus;
        else if (k == "code")
          slot = Slot::ErrorCode;
        break;
      case Role::Choice:
        if (k == "delta") {
          slot = Slot::Delta;
          // finishReason stays, as it is a sibling of "delta" and not a member of it.
          delta = content = Field{};
        } else if (k == "finish_reason") {
          slot = Slot::FinishReason;
        }
        break;
      case Role::Delta:
        if (k == "content") slot = Slot::Content;
        break;
      case Role::Usage:
        if (k == "prompt_tokens")
          slot = Slot::PromptTokens;
        else if (k == "completion_tokens")
          slot = Slot::CompletionTokens;
        break;
      default:
        break;
    }
    if (Field* field = fieldOf(slot)) *field = Field{};
    // Also stored when the slot is None; otherwise the value of an unknown key would land in the
    // slot of the key before it.
    frame->next = slot;
    return true;
  }
  // Returning false makes sax_parse return false instead of throwing, so a malformed payload costs
  // no exception.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

 private:
  // What a value is, from where it stands.
  enum class Slot : quint8 {
    None,
    Top,
    Error,
    ErrorMessage,
    ErrorType,
    ErrorStatus,
    ErrorCode,
    Choices,
    Choice,
    Delta,
    Content,
    FinishReason,
    Usage,
    PromptTokens,
    CompletionTokens,
  };
  // What a container is; inside an ignored one everything is ignored.
  enum class Role : quint8 { Ignored, Top, Error, Choices, Choice, Delta, Usage };
  struct Frame {
    Role role = Role::Ignored;
    Slot next = Slot::None;  // an object's: the slot of the member whose key came last
    bool started = false;    // an array's: its first element began
  };

  Field* fieldOf(Slot slot) {
    switch (slot) {
      case Slot::Error:
        return &error;
      case Slot::ErrorMessage:
        return &errorMessage;
      case Slot::ErrorType:
        return &errorType;
      case Slot::ErrorStatus:
        return &errorStatus;
      case Slot::ErrorCode:
        return &errorCode;
      case Slot::Delta:
        return &delta;
      case Slot::Content:
        return &content;
      case Slot::FinishReason:
        return &finishReason;
      case Slot::Usage:
        return &usage;
      case Slot::PromptTokens:
        return &promptTokens;
      case Slot::CompletionTokens:
        return &completionTokens;
      default:
        return nullptr;
    }
  }

  // Frames past the tracked depth are ignored ones, as nothing read lies that deep.
  static constexpr int kTracked = 6;
  Frame* current() { return _depth > 0 && _depth <= kTracked ? &_frames[_depth - 1] : nullptr; }

  // Names the place of the value about to begin. Within "choices" the first call yields Choice and
  // sets hasChoice, even for an element that is no object; later elements yield None, so a second
  // choice never overwrites the first.
  Slot nextSlot() {
    if (_depth == 0) return Slot::Top;
    Frame* frame = current();
    if (!frame) return Slot::None;
    if (frame->role == Role::Choices) {
      if (frame->started) return Slot::None;
      frame->started = true;
      hasChoice = true;
      return Slot::Choice;
    }
    if (frame->role == Role::Ignored) return Slot::None;
    return frame->next;
  }
  void push(Role role) {
    // A fresh Frame replaces whatever an earlier container left at this depth. The depth grows
    // even when no frame is stored, which keeps each pop() matched with its push().
    if (_depth < kTracked) _frames[_depth] = Frame{role};
    ++_depth;
  }
  bool pop() {
    --_depth;
    return true;
  }
  bool scalar(Kind kind) {
    if (Field* field = fieldOf(nextSlot())) field->kind = kind;
    return true;
  }
  bool integer(qint64 value) {
    if (Field* field = fieldOf(nextSlot())) {
      field->kind = Kind::Integer;
      field->number = value;
    }
    return true;
  }

  Frame _frames[kTracked];
  int _depth = 0;
};

// readErrorMember over the gathered members.
bool readErrorFields(const EventFields& event, StreamState& state) {
  using Kind = EventFields::Kind;
  QString message;
  QString typeText;
  std::optional<int> code;
  // "error": null arrives as Other and ends in the last branch, so an event that carries a null
  // error is read as a normal one.
  if (event.error.kind == Kind::String) {
    message = event.error.text;
  } else if (event.error.kind == Kind::Object) {
    if (event.errorMessage.kind == Kind::String) message = event.errorMessage.text;
    for (const auto* field : {&event.errorType, &event.errorStatus, &event.errorCode}) {
      if (field->kind == Kind::String)
        typeText += field->text + QLatin1Char(' ');
      else if (field->kind == Kind::Integer)
        code = int(field->number);
    }
  } else {
    return false;
  }
  state.errorMessage = message.isEmpty() ? QStringLiteral("Unknown error") : message;
  state.errorType = streamErrorType(typeText, code);
  return true;
}

}  // namespace

// Sorts one payload into a Step. `text` is meaningful only with Step::Text; finish reason, counts
// and error details go into `state`. The end marker is compared first because "[DONE]" is not a
// JSON object and would otherwise be skipped. Payloads that fail to parse or are not objects are
// skipped too, so a stray line does not end the stream.
Step readPayload(QByteArrayView payload, StreamState& state, QString& text) {
  if (payload == "[DONE]") return Step::Done;
  using Kind = EventFields::Kind;
  EventFields event;
  if (!CloudJson::sax_parse(payload.begin(), payload.end(), &event) || !event.isObject) return Step::Skip;
  // Errors come before anything else, so an event that holds both an error and text yields just
  // the error.
  if (readErrorFields(event, state)) return Step::Error;
  Step step = Step::Skip;
  if (event.hasChoice) {
    // Empty or non-string content produces no chunk, but the same event may still bring a finish
    // reason, so reading goes on.
    if (event.delta.kind == Kind::Object && event.content.kind == Kind::String && !event.content.text.isEmpty()) {
      text = std::move(event.content.text);
      step = Step::Text;
    }
    if (event.finishReason.kind == Kind::String) state.finishReason = std::move(event.finishReason.text);
    // A relay that lost the upstream model ends the choice with "error" and no error member.
    if (state.finishReason == QLatin1String("error")) {
      state.errorMessage = QStringLiteral("The model stopped with an error");
      state.errorType = CloudProviderErrorType::serverError;
      return Step::Error;
    }
  }
  // Stands outside the choice block because the counts may come in an event with an empty
  // "choices". {"choices":[],"usage":{"prompt_tokens":12,"completion_tokens":30}} returns Skip,
  // yet leaves 12 and 30 in the state. A null "usage" keeps the earlier counts.
  if (event.usage.kind == Kind::Object) {
    auto count = [](const EventFields::Field& field) -> std::optional<qint64> {
      if (field.kind == Kind::Integer) return field.number;
      return std::nullopt;
    };
    state.promptTokens = count(event.promptTokens);
    state.completionTokens = count(event.completionTokens);
  }
  return step;
}

CloudStreamChunk finalChunk(const StreamState& state, bool bodyEnded) {
  CloudStreamChunk chunk;
  chunk.isDone = true;
  chunk.promptTokens = state.promptTokens;
  chunk.completionTokens = state.completionTokens;
  chunk.finishReason = state.finishReason;
  // A body that simply ends without a reason is reported as "stop". After an explicit end marker
  // bodyEnded is false, and a missing reason stays missing.
  if (!chunk.finishReason && bodyEnded) chunk.finishReason = QStringLiteral("stop");
  return chunk;
}

// Accepts an object whose "error" is absent, null or an object with a text message, and throws for
// other shapes. Within stream() such a throw surfaces as a networkError; lenientErrorMessage
// answers "Unknown error" instead.
QString strictErrorMessage(const QByteArray& body) {
  const CloudJson json = parseBody(body.toStdString());  // throws on a body that is not JSON
  if (!json.is_object()) throw std::runtime_error("FormatException: the error body is not a JSON object");
  if (!json.contains("error") || json["error"].is_null()) return QStringLiteral("Unknown error");
  const auto& error = json["error"];
  if (!error.is_object()) throw std::runtime_error("FormatException: the error field is not an object");
  if (!error.contains("message") || error["message"].is_null()) return QStringLiteral("Unknown error");
  if (!error["message"].is_string()) throw std::runtime_error("FormatException: the error message is not a text");
  return q(error["message"]);
}

// Counts values while parsing and stops as soon as there are more than the limit, before the rest
// of the tree is built. Keys and closing brackets do not count: {"a":[1,2]} makes four values,
// namely the object, the array and two numbers. In lenient mode both bad JSON and too many values
// give a discarded value, for which is_object() is false; otherwise both throw.
CloudJson parseBody(std::string_view body, bool lenient) {
  struct TooMany {};
  const qint64 cap = cloudWireLimits().bodyValues;
  qint64 values = 0;
  const CloudJson::parser_callback_t count = [&values, cap](int, CloudJson::parse_event_t event, CloudJson&) {
    if (event != CloudJson::parse_event_t::key && event != CloudJson::parse_event_t::object_end &&
        event != CloudJson::parse_event_t::array_end && ++values > cap)
      throw TooMany{};
    return true;
  };
  try {
    return CloudJson::parse(body, count, !lenient);
  } catch (const TooMany&) {
    if (lenient) return CloudJson(CloudJson::value_t::discarded);
    throw cloudReplyTooLarge();
  }
}

// Never fails on the shape of the body, so postToolTurn can still report the HTTP status when the
// reply is, say, an HTML page.
QString lenientErrorMessage(const QByteArray& body) {
  const CloudJson json = parseBody(body.toStdString(), true);
  if (json.is_object() && json.contains("error") && json["error"].is_object()) {
    const auto& error = json["error"];
    if (error.contains("message") && error["message"].is_string()) return q(error["message"]);
  }
  return QStringLiteral("Unknown error");
}

std::optional<int> retryAfterOf(const CloudHttpExchange& exchange) {
  return CloudProviderException::parseRetryAfter(exchange.header("retry-after"));
}

// Replaces the current piece, so the caller must first have run next() until it returned false;
// payloads not yet read from the old piece would be lost.
void ChunkReader::take(QByteArray piece) {
  _piece = std::move(piece);
  _offset = 0;
}

// Gives out at most one chunk per call and passes over payloads that yield none. False means
// either that the piece is used up or that an error was stored, so throwIfFailed() must follow.
// Storing the error lets text that came earlier in the same piece reach the caller first.
bool ChunkReader::next(CloudStreamChunk& out) {
  QByteArrayView payload;
  while (!closed() && _payloads.next(_piece, _offset, payload)) {
    QString text;
    const Step step = _read(payload, _state, text);
    if (step == Step::Error) {
      _failure = streamError(_state);
      return false;
    }
    if (step == Step::Done || step == Step::Stop) {
      // Once closed, the loop condition fails and whatever follows the end marker in this piece is
      // ignored.
      _closed = true;
      out = finalChunk(_state, step == Step::Stop);
      return true;
    }
    if (step == Step::Text) {
      // The caller passes the same chunk object again and again, so it is reset before the new
      // text goes in.
      out = CloudStreamChunk{};
      out.content = std::move(text);
      return true;
    }
  }
  return false;
}

// For a body that ended before any payload closed the reader. After a close it would make a second
// final chunk, which is why callers test closed() first.
CloudStreamChunk ChunkReader::finish() {
  _payloads.finish();
  return finalChunk(_state, true);
}

// Reads an exchange that has already been sent. The exchange is held by reference and must outlive
// the generator; status checks and the wrapping of exceptions are left to the caller.
QCoro::AsyncGenerator<CloudStreamChunk> streamChunks(CloudHttpExchange& exchange,
                                                     std::optional<std::chrono::milliseconds> idle,
                                                     PayloadReader read) {
  ChunkReader reader(read);
  CloudStreamChunk chunk;
  while (true) {
    auto next = exchange.nextPiece(idle);
    auto piece = co_await std::move(next);
    if (!piece) break;
    reader.take(std::move(*piece));
    while (reader.next(chunk)) co_yield chunk;
    reader.throwIfFailed();
    if (reader.closed()) co_return;
  }
  CloudStreamChunk last = reader.finish();
  co_yield last;
}

// Yields text chunks in order of arrival and then exactly one final chunk, or else throws.
// Payloads with "Hel", "lo" and "[DONE]" give two text chunks and one with isDone set. Arguments
// are taken by value because the coroutine runs on after the call that made it has returned.
QCoro::AsyncGenerator<CloudStreamChunk> stream(QUrl url, CloudHeaders headers, QByteArray body, PayloadReader read,
                                               std::shared_ptr<CancelToken> cancel, bool sameOriginOnly) {
  CloudHttpExchange exchange;
  // Cancelling and the origin rule are both set before send(), so they already hold while the
  // request is under way.
  exchange.abortOn(std::move(cancel));
  if (sameOriginOnly) exchange.keepToOrigin();
  try {
    co_await exchange.send("POST", url, headers, body);
    if (exchange.status() != 200) {
      // An error's body has the stream's pause limit as a whole: a peer that stalls in it
      // would otherwise hold the turn for ever.
      const QByteArray errorBody = co_await exchange.readAll(cloudWireLimits().streamIdle);
      throw CloudProviderException::fromStatusCode(exchange.status(), strictErrorMessage(errorBody),
                                                   QString::fromUtf8(errorBody), retryAfterOf(exchange));
    }
    // The body is read here rather than through streamChunks: one generator less between
    // the wire and the reader of every piece.
    const auto idle = cloudWireLimits().streamIdle;
    ChunkReader reader(read);
    CloudStreamChunk chunk;
    // Leaves the loop at the end marker without waiting for the server to close the connection.
    while (!reader.closed()) {
      auto next = exchange.nextPiece(idle);
      auto piece = co_await std::move(next);
      if (!piece) break;
      // Each chunk goes on as soon as its line is read: a piece may hold a whole reply.
      reader.take(std::move(*piece));
      while (reader.next(chunk)) co_yield chunk;
      reader.throwIfFailed();
    }
    if (!reader.closed()) {
      CloudStreamChunk last = reader.finish();
      co_yield last;
    }
  } catch (const CloudProviderException&) {
    // Failures already classified, by status or from the stream, pass unchanged; without this
    // clause the next one would turn them all into networkError.
    throw;
  } catch (const std::exception& e) {
    throw CloudProviderException(CloudProviderErrorType::networkError,
                                 QStringLiteral("Network error: ") + QString::fromUtf8(e.what()));
  }
}

QCoro::Task<CloudJson> postToolTurn(QUrl url, CloudHeaders headers, QByteArray body) {
  CloudHttpExchange exchange;
  const auto limit = cloudWireLimits().toolTurn;
  QByteArray response;
  try {
    co_await exchange.send("POST", url, headers, body, limit);
    // The body is read before the status is looked at, because a failing status needs it for the
    // message. The same limit is given to sending and to reading.
    response = co_await exchange.readAll(limit);
  } catch (const CloudTransportError& e) {
    // A turn that never ends would hold the chat forever: the limit fails like a dropped line.
    if (e.kind == QLatin1String("TimeoutError"))
      throw CloudProviderException(CloudProviderErrorType::networkError, QStringLiteral("Network error: ") + e.text);
    throw;
  }
  if (exchange.status() != 200)
    throw CloudProviderException::fromStatusCode(exchange.status(), lenientErrorMessage(response),
                                                 QString::fromUtf8(response), retryAfterOf(exchange));
  CloudJson json = parseBody(response.toStdString());
  if (!json.is_object()) throw std::runtime_error("FormatException: the answer is not a JSON object");
  co_return json;
}

QCoro::Task<CloudToolTurn> completeWithTools(QUrl url, CloudHeaders headers, QList<CloudMessage> messages,
                                             CloudCompletionOptions options) {
  CloudJson body = CloudJson::object();
  body["model"] = s(options.model);
  body["messages"] = openai_tool_serializer::messages(messages);
  body["tools"] = cloud_tools_bridge::toOpenAIFormat(cloud_tools_bridge::enabledTools());
  body["max_tokens"] = options.maxTokens;
  body["stream"] = false;
  if (options.temperature != 0.7) body["temperature"] = options.temperature;

  CloudHeaders all{{"Content-Type", "application/json"}};
  // The caller's headers win over the default. Names are compared without regard to case, so a
  // "content-type" from the caller replaces "Content-Type" and the request does not carry both.
  for (const auto& header : headers) {
    all.removeIf([&](const auto& existing) { return existing.first.compare(header.first, Qt::CaseInsensitive) == 0; });
    all.append(header);
  }
  const QByteArray sendBody = jsonBytes(body);
  const CloudJson json = co_await postToolTurn(url, all, sendBody);
  CloudToolTurn turn;
  // A reply without a usable first choice is not an error here: the turn comes back with no
  // content and no calls.
  if (!json.contains("choices") || !json["choices"].is_array() || json["choices"].empty()) co_return turn;
  const auto& choice = json["choices"][0];
  if (!choice.is_object() || !choice.contains("message") || !choice["message"].is_object()) co_return turn;
  const auto& message = choice["message"];
  if (message.contains("content") && message["content"].is_string()) turn.content = q(message["content"]);
  if (message.contains("tool_calls") && message["tool_calls"].is_array()) {
    for (const auto& element : message["tool_calls"]) {
      // An entry without a "function" object is dropped, while one that merely lacks its id or
      // name is kept with that field unset.
      if (!element.is_object() || !element.contains("function") || !element["function"].is_object()) continue;
      const auto& function = element["function"];
      CloudToolCall call;
      if (element.contains("id") && element["id"].is_string()) call.id = q(element["id"]);
      if (function.contains("name") && function["name"].is_string()) call.name = q(function["name"]);
      if (function.contains("arguments") && function["arguments"].is_string()) {
        // The arguments are JSON written inside a JSON string, such as "{\"city\":\"Oslo\"}",
        // hence the second parse. It is lenient, so broken arguments leave call.arguments at its
        // default and the other calls are still read.
        const CloudJson args = parseBody(function["arguments"].get_ref<const std::string&>(), true);
        if (args.is_object()) call.arguments = args;
      }
      turn.toolCalls.append(call);
    }
  }
  co_return turn;
}

// Throws when the body is not JSON; validateBearerKey catches that and reports it as a connection
// error.
ApiKeyValidationResult invalidKeyFromErrorBody(const QByteArray& body) {
  const CloudJson json = parseBody(body.toStdString());
  QString message = QStringLiteral("Unknown error");
  std::optional<QString> type;
  if (json.is_object() && json.contains("error") && json["error"].is_object()) {
    const auto& error = json["error"];
    if (error.contains("message") && error["message"].is_string()) message = q(error["message"]);
    if (error.contains("type") && error["type"].is_string()) type = q(error["type"]);
  }
  return ApiKeyValidationResult::invalid(message, type);
}

// Reports every std::exception as an invalid result with type "network_error", so callers tell a
// failed connection from a refused key by the type and not by a throw.
QCoro::Task<ApiKeyValidationResult> validateBearerKey(QUrl url, QString apiKey) {
  try {
    CloudHttpExchange exchange;
    const auto limit = cloudWireLimits().keyCheck;
    const CloudHeaders sendHeaders{{"Authorization", bearer(apiKey)}};
    const QByteArray sendBody;
    co_await exchange.send("GET", url, sendHeaders, sendBody, limit);
    const QByteArray body = co_await exchange.readAll(limit);
    const int status = exchange.status();
    if (status == 200) co_return ApiKeyValidationResult::valid(QStringLiteral("API key is valid"));
    if (status == 401)
      co_return ApiKeyValidationResult::invalid(QStringLiteral("Invalid API key"), QStringLiteral("invalid_api_key"));
    // A rate limit counts as a valid key, since it says nothing against the key itself. Statuses
    // other than 200, 401 and 429 give an invalid result with the server's own message.
    if (status == 429) co_return ApiKeyValidationResult::valid(QStringLiteral("API key is valid (rate limited)"));
    co_return invalidKeyFromErrorBody(body);
  } catch (const std::exception& e) {
    co_return ApiKeyValidationResult::invalid(QStringLiteral("Connection error: ") + QString::fromUtf8(e.what()),
                                              QStringLiteral("network_error"));
  }
}

}  // namespace corvelle::app::openai_wire
