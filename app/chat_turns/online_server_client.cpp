/*
 * Talks to an Ollama server's chat endpoint: it gathers the target from the session, builds the
 * request body and turns the reply into chunks. For a streamed reply, chatStreamBatches feeds the
 * received bytes to an NdjsonChatParser, which cuts them into lines and reads each with a
 * ChunkReader; chatStream hands the same chunks out one by one. chatOnce reads a reply that comes
 * as one JSON object. The parser stores the failure of a bad line instead of throwing at once, so
 * a caller of feed must use the returned chunks first and then call rethrow.
 */
#include "chat_turns/online_server_client.h"

#include "chat_session/session_state.h"
#include "cloud_providers/cloud_http.h"
#include "platform/preferences.h"
#include "tools/tool_http.h"

#include <QUrl>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <cmath>

namespace corvelle::app {

using ojson = nlohmann::ordered_json;

namespace {

// An absent or null member gives no value, while a wrong type throws. Fractions are rounded, so
// 12.6 becomes 13.
std::optional<qint64> optionalInt(const ojson& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::nullopt;
  if (!it->is_number()) throw OnlineServerError(std::string("Invalid \"") + key + "\" in the server's reply");
  if (it->is_number_float()) return qint64(std::llround(it->get<double>()));
  return it->get<qint64>();
}

// Absent, null and empty text all come back as a null QString, so callers cannot tell them apart.
QString optionalText(const ojson& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return QString();
  if (!it->is_string()) throw OnlineServerError(std::string("Invalid \"") + key + "\" in the server's reply");
  const std::string& text = it->get_ref<const std::string&>();
  return text.empty() ? QString() : QString::fromUtf8(text.data(), qsizetype(text.size()));
}

}  // namespace

// Builds a chunk from a parsed document. A "message" that is not an object is ignored, but a wrong
// type inside it throws. ChunkReader keeps the same type rules for streamed lines, so a change to
// one has to be made in the other.
OllamaChatChunk OllamaChatChunk::fromJson(const ojson& object) {
  OllamaChatChunk chunk;
  const auto message = object.find("message");
  if (message != object.end() && message->is_object()) {
    chunk.content = optionalText(*message, "content");
    chunk.thinking = optionalText(*message, "thinking");
  }
  if (const auto done = object.find("done"); done != object.end() && !done->is_null()) {
    if (!done->is_boolean()) throw OnlineServerError("Invalid \"done\" in the server's reply");
    chunk.done = done->get<bool>();
  }
  if (const auto reason = object.find("done_reason"); reason != object.end() && !reason->is_null()) {
    if (!reason->is_string()) throw OnlineServerError("Invalid \"done_reason\" in the server's reply");
    chunk.doneReason = QString::fromStdString(reason->get<std::string>());
  }
  chunk.promptEvalCount = optionalInt(object, "prompt_eval_count");
  chunk.evalCount = optionalInt(object, "eval_count");
  chunk.evalDuration = optionalInt(object, "eval_duration");
  chunk.totalDuration = optionalInt(object, "total_duration");
  return chunk;
}

namespace {

// Reads one line's object straight into a chunk, without building a document: the stream's
// cost stays that of reading it. Members of the wrong type are noted and reported only when
// the whole line is valid JSON, as a document parse would; an "error" member wins over both.
class ChunkReader : public nlohmann::json_sax<ojson> {
 public:
  OllamaChatChunk chunk;
  // Set when the line's outermost value is an object; takeLine drops lines holding anything else.
  bool object = false;
  std::optional<std::string> error;
  // Keeps the first mismatch found; later ones do not replace it.
  std::optional<std::string> typeError;

  bool null() override {
    value(Kind::Null);
    return true;
  }
  bool boolean(bool v) override {
    if (at(1, "done")) chunk.done = v;
    value(Kind::Bool);
    return true;
  }
  bool number_integer(number_integer_t v) override { return number(v); }
  bool number_unsigned(number_unsigned_t v) override { return number(qint64(v)); }
  // Rounds as optionalInt does, so both readers give the same figure.
  bool number_float(number_float_t v, const string_t&) override { return number(std::llround(v)); }
  bool string(string_t& v) override {
    if (_depth == 1 && _top == "done_reason") chunk.doneReason = QString::fromUtf8(v.data(), qsizetype(v.size()));
    // Stored before value() runs, which then leaves the server's own message in place of the
    // general one.
    if (_depth == 1 && _top == "error") error = v;
    if (_depth == 2 && _inMessage && (_inner == "content" || _inner == "thinking")) {
      (_inner == "content" ? chunk.content : chunk.thinking) = QString::fromUtf8(v.data(), qsizetype(v.size()));
    }
    value(Kind::String);
    return true;
  }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override {
    if (_depth == 0) object = true;
    if (_depth == 1) {
      // Set while the depth is still 1; the keys that follow at depth 2 are then read as members
      // of the message.
      if (_top == "message") _inMessage = true;
      value(Kind::Container);
    } else if (_depth == 2 && _inMessage) {
      value(Kind::Container);
    }
    // Raised after value(), because the container itself counts as a member of the level that
    // holds it.
    ++_depth;
    return true;
  }
  bool end_object() override {
    --_depth;
    // Back at depth 1 means that a member object has closed, so later keys no longer belong to the
    // message.
    if (_depth == 1) _inMessage = false;
    return true;
  }
  bool start_array(std::size_t) override {
    if (_depth == 1 || (_depth == 2 && _inMessage)) value(Kind::Container);
    // Arrays count as a level too. An object inside an array under "message" is therefore not read
    // as the message.
    ++_depth;
    return true;
  }
  bool end_array() override {
    --_depth;
    return true;
  }
  bool key(string_t& k) override {
    if (_depth == 1) _top = k;
    if (_depth == 2 && _inMessage) _inner = k;
    return true;
  }
  // Ends the parse without an exception; takeLine then ignores the line.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  enum class Kind { Null, Bool, Number, String, Container };

  bool at(int depth, const char* key) const { return _depth == depth && _top == key; }
  bool number(qint64 v) {
    if (_depth == 1) {
      if (_top == "prompt_eval_count")
        chunk.promptEvalCount = v;
      else if (_top == "eval_count")
        chunk.evalCount = v;
      else if (_top == "eval_duration")
        chunk.evalDuration = v;
      else if (_top == "total_duration")
        chunk.totalDuration = v;
    }
    value(Kind::Number);
    return true;
  }
  // Checks the type of a member value the chunk reads.
  void value(Kind kind) {
    if (_depth == 1) {
      // Reached for each kind of value, null included. Where it is not a string, the general text
      // stands in for the missing message.
      if (_top == "error") {
        if (!error) error = std::string("Ollama error");
        return;
      }
      bool ok = true;
      if (_top == "done")
        ok = kind == Kind::Bool || kind == Kind::Null;
      else if (_top == "done_reason")
        ok = kind == Kind::String || kind == Kind::Null;
      else if (_top == "prompt_eval_count" || _top == "eval_count" || _top == "eval_duration" ||
               _top == "total_duration")
        ok = kind == Kind::Number || kind == Kind::Null;
      if (!ok && !typeError) typeError = "Invalid \"" + _top + "\" in the server's reply";
    } else if (_depth == 2 && _inMessage && (_inner == "content" || _inner == "thinking")) {
      if (kind != Kind::String && kind != Kind::Null && !typeError)
        typeError = "Invalid \"" + _inner + "\" in the server's reply";
    }
  }

  // The number of open containers. In {"message":{"content":"Hi"}} the text arrives at depth 2,
  // with _top "message" and _inner "content".
  int _depth = 0;
  bool _inMessage = false;
  std::string _top;
  std::string _inner;
};

}  // namespace

// Appends the chunk of one line. Blank lines, broken JSON and values that are not objects are
// passed over silently; a server error or a wrong type throws after the line has been read to its
// end.
void NdjsonChatParser::takeLine(const QByteArray& line, QList<OllamaChatChunk>& out) {
  // Splitting at "\n" bytes never cuts a UTF-8 sequence, so a line decodes whole.
  const char* begin = line.constData();
  const char* end = begin + line.size();
  while (begin < end && std::isspace(uchar(*begin))) ++begin;
  while (end > begin && std::isspace(uchar(end[-1]))) --end;
  // Nothing is left of a blank line, or of the empty rest that finish() passes in after a reply
  // that ended with a line break.
  if (begin == end) return;
  ChunkReader reader;
  if (!ojson::sax_parse(begin, end, &reader) || !reader.object) return;
  if (reader.error) throw OnlineServerError(*reader.error);
  if (reader.typeError) throw OnlineServerError(*reader.typeError);
  out.append(std::move(reader.chunk));
}

// The failure is never cleared here, so once a line has failed, later calls of feed and finish
// throw it again.
void NdjsonChatParser::rethrow() const {
  if (_failure) throw OnlineServerError(*_failure);
}

// Returns the chunks of the lines completed by these bytes and holds back the unfinished rest.
// After {"done":false}, a line break and {"do, one chunk comes out and {"do waits for the next
// call.
QList<OllamaChatChunk> NdjsonChatParser::feed(const QByteArray& bytes) {
  rethrow();
  QList<OllamaChatChunk> out;
  _buffer.append(bytes);
  // One record a line: room for all of them at once rather than growing step by step.
  out.reserve(bytes.count('\n') + 1);
  qsizetype start = 0;
  // Continues where the last search ended, so a long line that arrives in many pieces is not
  // searched from its start each time.
  qsizetype cut = _buffer.indexOf('\n', _scanned);
  while (cut >= 0) {
    try {
      // This is a view into the buffer, not a copy, so the buffer must stay unchanged until the
      // loop is done with it.
      takeLine(QByteArray::fromRawData(_buffer.constData() + start, cut - start), out);
    } catch (const OnlineServerError& error) {
      // Stored rather than thrown, because throwing would lose the chunks of the lines before it.
      _failure = error.what();
      _buffer.clear();
      _scanned = 0;
      return out;
    }
    start = cut + 1;
    cut = _buffer.indexOf('\n', start);
  }
  // Removes all finished lines in one move; doing it line by line would shift the rest each time
  // and break the offsets.
  if (start > 0) _buffer.remove(0, start);
  _scanned = _buffer.size();
  // Bounds the memory a server can take up by never ending a line. Finished lines are already
  // gone, so the unfinished one alone is measured.
  if (_buffer.size() > kMaxLineBytes) {
    _buffer.clear();
    _scanned = 0;
    throw OnlineServerError("A line of the server's reply is too long");
  }
  return out;
}

// Reads a last line that came without a line break. The buffer is emptied first, so a second call
// finds nothing.
QList<OllamaChatChunk> NdjsonChatParser::finish() {
  rethrow();
  QList<OllamaChatChunk> out;
  const QByteArray rest = _buffer;
  _buffer.clear();
  _scanned = 0;
  takeLine(rest, out);
  return out;
}

namespace online_server_client {

OnlineChatTarget sessionTarget() {
  OnlineChatTarget target;
  // Trailing slashes go because chatUrl adds its own: "host//" becomes "host".
  target.baseUrl = session().ollamaHost.value_or(QString());
  while (target.baseUrl.endsWith(QLatin1Char('/'))) target.baseUrl.chop(1);
  // Parsing without exceptions yields a discarded value for bad text, which the next test turns
  // into this client's own error.
  const ojson headers = ojson::parse(session().hostHeadersJson.toStdString(), nullptr, false);
  if (headers.is_discarded() || !headers.is_object())
    throw OnlineServerError("The server headers are not a JSON object");
  for (const auto& [name, value] : headers.items()) {
    // Header values that are not strings are skipped rather than refused.
    if (value.is_string())
      target.headers.insert(QString::fromStdString(name), QString::fromStdString(value.get<std::string>()));
  }
  double multiplier = 1.0;
  if (platform::Preferences::isOpen())
    multiplier = platform::Preferences::instance().getDouble(QStringLiteral("timeoutMultiplier"), 1.0);
  // Written as a negation so that NaN falls back to 1 as well, which a test for "at most 0" would
  // let through.
  if (!(multiplier > 0)) multiplier = 1.0;
  // Rounded to whole seconds: a multiplier of 1.5 gives 45000 ms. It limits the wait for the
  // response head and for each piece, not the whole reply.
  target.gapTimeout = std::chrono::milliseconds(std::llround(30.0 * multiplier) * 1000);
  return target;
}

// The setting is kept as text. Surrounding spaces are accepted, but text that is not a whole
// number throws instead of falling back to 300.
qint64 keepAliveSeconds() {
  QString text = QStringLiteral("300");
  if (platform::Preferences::isOpen())
    text = platform::Preferences::instance().getString(QStringLiteral("keepAlive"), QStringLiteral("300"));
  bool ok = false;
  const qint64 seconds = text.trimmed().toLongLong(&ok);
  if (!ok) throw OnlineServerError("Invalid keepAlive: " + text.toStdString());
  return seconds;
}

QByteArray chatBody(const QString& model, const ojson& messages, bool stream, const std::optional<ojson>& options,
                    std::optional<qint64> keepAlive) {
  ojson body = ojson::object();
  body["model"] = model.toStdString();
  body["messages"] = messages;
  body["stream"] = stream;
  // Unset options are left out of the body rather than sent as null, so the server applies its
  // own.
  if (options) body["options"] = *options;
  if (keepAlive) body["keep_alive"] = *keepAlive;
  return QByteArray::fromStdString(body.dump());
}

namespace {

CloudHeaders headersOf(const OnlineChatTarget& target) {
  CloudHeaders headers{{"Content-Type", "application/json"}};
  for (auto it = target.headers.cbegin(); it != target.headers.cend(); ++it) {
    const QByteArray name = it.key().toUtf8();
    bool replaced = false;
    for (auto& header : headers) {
      // Header names ignore case, so a "content-type" from the session replaces the default value
      // instead of being sent beside it.
      if (header.first.compare(name, Qt::CaseInsensitive) == 0) {
        header.second = it.value().toUtf8();
        replaced = true;
      }
    }
    if (!replaced) headers.append({name, it.value().toUtf8()});
  }
  return headers;
}

// Callers pass transport errors through here, so timeouts keep a type of their own and can be told
// from other failures.
[[noreturn]] void throwTransport(const CloudTransportError& error) {
  if (error.kind == QLatin1String("TimeoutError")) throw OnlineServerTimeout(error.what());
  throw OnlineServerError(error.what());
}

QUrl chatUrl(const OnlineChatTarget& target) { return QUrl(target.baseUrl + QStringLiteral("/api/chat")); }

// A read of 40 KiB is parsed as slices of 16, 16 and 8 KiB.
constexpr qsizetype kSliceBytes = 16 * 1024;

}  // namespace

// The arguments are taken by value because the generator goes on running after the caller's own
// variables may be gone.
QCoro::AsyncGenerator<QList<OllamaChatChunk>> chatStreamBatches(OnlineChatTarget target, QByteArray body) {
  auto exchange = std::make_unique<CloudHttpExchange>();
  // A cancel aborts the request, so the wait in progress (head or next piece) fails at once.
  // The connection goes with the exchange, so it never reaches a stream that has ended.
  struct CancelHook {
    // The hook is declared after the exchange and thus destroyed before it, so the raw pointer in
    // the connected lambda is cut off while the exchange still exists.
    QMetaObject::Connection connection;
    ~CancelHook() { QObject::disconnect(connection); }
  } hook;
  if (target.cancel) {
    // A token cancelled earlier will not signal this new connection, so its state is tested before
    // anything is sent.
    if (target.cancel->isCancelled()) throw OnlineServerError("Cancelled");
    hook.connection = QObject::connect(target.cancel.get(), &ToolCancelToken::cancelled, target.cancel.get(),
                                       [raw = exchange.get()] { raw->abort(); });
  }
  try {
    auto sending = exchange->send("POST", chatUrl(target), headersOf(target), body, target.gapTimeout);
    co_await std::move(sending);
  } catch (const CloudTransportError& error) {
    throwTransport(error);
  }
  if (exchange->status() != 200) throw OnlineServerError("Ollama API error: " + std::to_string(exchange->status()));
  NdjsonChatParser parser;
  while (true) {
    std::optional<QByteArray> piece;
    try {
      auto reading = exchange->nextPiece(target.gapTimeout);
      piece = co_await std::move(reading);
    } catch (const CloudTransportError& error) {
      throwTransport(error);
    }
    // No piece means that the body has ended; an empty piece would merely skip the loop below.
    if (!piece) break;
    // A long read (a fast server, a busy app) is parsed in slices: a batch then never needs a
    // large fresh block for its chunks, and a stop is seen after the first slice.
    for (qsizetype at = 0; at < piece->size(); at += kSliceBytes) {
      QList<OllamaChatChunk> chunks = parser.feed(piece->sliced(at, std::min(kSliceBytes, piece->size() - at)));
      // The good chunks go out before rethrow reports a bad line in the same slice, so the reader
      // gets everything that came before the failure.
      if (!chunks.isEmpty()) co_yield std::move(chunks);
      parser.rethrow();
    }
  }
  QList<OllamaChatChunk> last = parser.finish();
  if (!last.isEmpty()) co_yield std::move(last);
}

QCoro::AsyncGenerator<OllamaChatChunk> chatStream(OnlineChatTarget target, QByteArray body) {
  auto batches = chatStreamBatches(std::move(target), std::move(body));
  auto it = co_await batches.begin();
  while (it != batches.end()) {
    // Chunks are moved out of the batch, which is not read again before the next one replaces it.
    for (auto& chunk : *it) co_yield std::move(chunk);
    co_await ++it;
  }
}

QCoro::Task<ojson> chatOnce(OnlineChatTarget target, QByteArray body) {
  CloudHttpExchange exchange;
  QByteArray reply;
  try {
    auto sending = exchange.send("POST", chatUrl(target), headersOf(target), body, target.gapTimeout);
    co_await std::move(sending);
    if (exchange.status() != 200) throw OnlineServerError("Ollama API error: " + std::to_string(exchange.status()));
    auto reading = exchange.readAll(target.gapTimeout);
    reply = co_await std::move(reading);
  } catch (const CloudTransportError& error) {
    throwTransport(error);
  }
  ojson parsed = ojson::parse(reply.constBegin(), reply.constEnd(), nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) throw OnlineServerError("The server's reply is not a JSON object");
  // A reply with status 200 can still carry an error, so this comes before the object is handed
  // on.
  if (const auto error = parsed.find("error"); error != parsed.end()) {
    throw OnlineServerError(error->is_string() ? error->get<std::string>() : std::string("Ollama error"));
  }
  co_return parsed;
}

}  // namespace online_server_client

}  // namespace corvelle::app
