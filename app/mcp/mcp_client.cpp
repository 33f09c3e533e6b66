/*
 * Speaks JSON-RPC 2.0 to an MCP server over a transport and offers the exchange as coroutines.
 * connect() opens the transport and completes the handshake before it hands out a client;
 * listTools() and callTool() then go through request(). That sends a numbered message, parks a
 * PendingRequest under its id in _pending and waits. Bytes coming back pass through received() to
 * handle(), which finds the entry by id and settles it; a failed send, a cancel or the closing of
 * the connection settles it too, and otherwise the time limit ends the wait. _closed is set before
 * pending requests are failed, so that resumed ones send nothing more.
 */
#include "mcp/mcp_client.h"

#include "tools/tool_http.h"

#include <QCoroSignal>
#include <QCoroTimer>
#include <QDeadlineTimer>
#include <QDebug>
#include <QTimer>

namespace corvelle::app {

using json = nlohmann::ordered_json;

namespace mcp_detail {

// One request waiting for its answer; settled exactly once.
class PendingRequest : public QObject {
  Q_OBJECT
 public:
  // The first outcome wins and later calls are ignored. The fields are filled before the signal
  // goes out, because a coroutine waiting on it reads them as soon as it resumes.
  void settle(std::optional<json> result, std::optional<QString> error) {
    if (done) return;
    done = true;
    this->result = std::move(result);
    this->error = std::move(error);
    Q_EMIT settled();
  }
  // Still false after the wait in request() means that the time limit ran out.
  bool done = false;
  bool cancelled = false;  // by the caller's token
  std::optional<json> result;
  std::optional<QString> error;

 Q_SIGNALS:
  void settled();
};

}  // namespace mcp_detail

using mcp_detail::PendingRequest;

namespace {

// A missing key, a value that is not a string and a `j` that is not an object all give an empty
// string, so callers need just one check.
QString text(const json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? QString::fromStdString(it->get<std::string>()) : QString();
}

// The revisions whose tools/list and tools/call this client reads.
bool supportedVersion(const QString& v) {
  return v == QLatin1String("2025-03-26") || v == QLatin1String("2024-11-05") || v == QLatin1String("2025-06-18") ||
         v == QLatin1String("2025-11-25");
}

// Code -32601 with "Method not found" becomes "MCP error -32601: Method not found"; without an
// integer code the message stands alone.
QString rpcErrorText(const json& error) {
  QString message = text(error, "message");
  if (message.isEmpty()) message = QStringLiteral("Unknown error");
  auto code = error.find("code");
  if (code != error.end() && code->is_number_integer()) {
    return QStringLiteral("MCP error %1: %2").arg(code->get<qint64>()).arg(message);
  }
  return message;
}

}  // namespace

McpClient::McpClient(McpTransport* transport, McpClientOptions options)
    : _transport(transport), _options(std::move(options)) {
  // As a Qt child the transport is destroyed together with the client.
  _transport->setParent(this);
  QObject::connect(_transport, &McpTransport::messageReceived, this, &McpClient::received);
  QObject::connect(_transport, &McpTransport::sendFailed, this, &McpClient::failRequest);
  QObject::connect(_transport, &McpTransport::closed, this, [this](const QString& reason) {
    // disconnect() sets _closed before it closes the transport, so closed() is not emitted a
    // second time from here.
    if (_closed) return;
    _closed = true;
    failAll(reason);
    Q_EMIT closed(reason);
  });
}

McpClient::~McpClient() {
  _closed = true;
  failAll(QStringLiteral("Connection closed"));
}

// One deadline covers all attempts, their pauses included. A step that times out earlier is
// retried like other failures.
QCoro::Task<std::shared_ptr<McpClient>> McpClient::connect(McpTransportSpec spec, McpClientOptions options) {
  const int attempts = std::max(1, options.connectAttempts);
  QDeadlineTimer deadline(std::max(1, options.connectTimeoutMs));
  const QString timedOut = QStringLiteral("Connection timed out after %1s").arg(options.connectTimeoutMs / 1000);
  QString lastError;
  for (int attempt = 1; attempt <= attempts; ++attempt) {
    // Each attempt starts with a new client and transport, since a failed one is disconnected
    // below. The client must be owned by a shared_ptr because request() calls shared_from_this().
    std::shared_ptr<McpClient> client(new McpClient(createMcpTransport(spec, nullptr), options));
    bool expired = false;
    try {
      // A step gets the smaller of its own limit and what the deadline leaves: with a limit of
      // 10000 ms and 4000 ms left, it gets 4000.
      const int left = static_cast<int>(std::min<qint64>(options.requestTimeoutMs, deadline.remainingTime()));
      auto opening = client->_transport->open(left);
      co_await std::move(opening);
      const int rest = static_cast<int>(std::min<qint64>(options.requestTimeoutMs, deadline.remainingTime()));
      // Must be caught here: request() takes a limit of zero or less as "use the default" and
      // would run past the deadline.
      if (rest <= 0) throw McpTimeoutError(timedOut);
      auto handshake = client->initialize(rest);
      co_await std::move(handshake);
      co_return client;
    } catch (const McpTimeoutError& e) {
      lastError = e.message();
      expired = deadline.hasExpired();
    } catch (const McpClientError& e) {
      lastError = e.message();
    } catch (const std::exception& e) {
      lastError = QString::fromUtf8(e.what());
    }
    // Clean-up and the pause come after the handlers, which only record the error, because
    // co_await is not allowed inside a catch block.
    client->disconnect();
    if (expired || deadline.hasExpired()) throw McpTimeoutError(timedOut);
    if (attempt < attempts) {
      // Gives up at once when the pause would use up the remaining time, for example 2000 ms left
      // and a delay of 2000.
      if (deadline.remainingTime() <= options.retryDelayMs) throw McpTimeoutError(timedOut);
      auto pause = QCoro::sleepFor(std::chrono::milliseconds(options.retryDelayMs));
      co_await std::move(pause);
    }
  }
  // Reached when the last attempt failed before the deadline; the caller sees that attempt's error
  // alone, as a McpClientError even if it was a request timeout.
  throw McpClientError(lastError);
}

QCoro::Task<> McpClient::initialize(int timeoutMs) {
  json params = {
      {"protocolVersion", kProtocolVersion},
      {"capabilities", json::object()},
      {"clientInfo", {{"name", _options.clientName.toStdString()}, {"version", _options.clientVersion.toStdString()}}}};
  auto call = request(QStringLiteral("initialize"), std::move(params), timeoutMs);
  const json result = co_await std::move(call);
  const QString version = text(result, "protocolVersion");
  // A missing version reads as empty and is refused as well.
  if (!supportedVersion(version)) {
    throw McpClientError(QStringLiteral("Server speaks an unsupported protocol revision: %1").arg(version));
  }
  _protocolVersion = version;
  if (auto info = result.find("serverInfo"); info != result.end() && info->is_object())
    _serverName = text(*info, "name");
  // The transport learns the agreed revision before the next message, the notification below, is
  // sent.
  _transport->setProtocolVersion(version);
  notify(QStringLiteral("notifications/initialized"), json::object());
}

// Collects the pages into one list. An error on a later page loses the whole list, while reaching
// the page limit returns what was gathered so far without an error.
QCoro::Task<QList<McpToolInfo>> McpClient::listTools() {
  auto self = shared_from_this();
  QList<McpToolInfo> tools;
  std::optional<std::string> cursor;
  // A server that keeps handing out cursors is cut off rather than followed forever.
  for (int page = 0; page < 100; ++page) {
    json params = json::object();
    if (cursor) params["cursor"] = *cursor;
    auto call = request(QStringLiteral("tools/list"), std::move(params));
    const json result = co_await std::move(call);
    auto list = result.find("tools");
    if (list == result.end() || !list->is_array()) throw McpClientError(QStringLiteral("Malformed tools/list result"));
    for (const auto& tool : *list) {
      if (!tool.is_object()) continue;
      McpToolInfo info;
      info.name = text(tool, "name");
      if (info.name.isEmpty()) continue;
      info.description = text(tool, "description");
      auto schema = tool.find("inputSchema");
      // A tool without a schema gets a JSON null here, not an empty object.
      info.inputSchema = schema != tool.end() ? *schema : json();
      tools << std::move(info);
    }
    auto next = result.find("nextCursor");
    if (next == result.end() || !next->is_string() || next->get<std::string>().empty()) break;
    cursor = next->get<std::string>();
  }
  co_return tools;
}

// A failure reported by the tool itself comes back as isError in the result; exceptions stand for
// protocol errors, timeouts, cancellation and a lost connection.
QCoro::Task<McpCallResult> McpClient::callTool(QString name, json arguments, int timeoutMs,
                                               std::shared_ptr<ToolCancelToken> cancel) {
  auto self = shared_from_this();
  json params = {{"name", name.toStdString()}, {"arguments", arguments.is_object() ? arguments : json::object()}};
  auto call = request(QStringLiteral("tools/call"), std::move(params), timeoutMs, std::move(cancel));
  const json result = co_await std::move(call);
  McpCallResult out;
  if (auto err = result.find("isError"); err != result.end() && err->is_boolean()) out.isError = err->get<bool>();
  if (auto content = result.find("content"); content != result.end() && content->is_array()) {
    for (const auto& item : *content) {
      if (!item.is_object()) continue;
      McpContentItem c;
      c.type = text(item, "type");
      // Items of other types keep their type but carry no text.
      if (c.type == QLatin1String("text")) c.text = text(item, "text");
      out.content << std::move(c);
    }
  }
  co_return out;
}

QCoro::Task<json> McpClient::request(QString method, json params, int timeoutMs,
                                     std::shared_ptr<ToolCancelToken> cancel) {
  const int limit = timeoutMs > 0 ? timeoutMs : _options.requestTimeoutMs;
  // Keeps the client alive while the coroutine is suspended, even if the caller drops its last
  // reference.
  auto self = shared_from_this();
  if (_closed) throw McpClientError(QStringLiteral("Connection closed"));
  if (cancel && cancel->isCancelled()) throw McpClientError(QStringLiteral("Cancelled"));
  const qint64 id = _nextId++;
  auto pending = std::make_shared<PendingRequest>();
  // Registered before sending, so that an answer or a send failure arriving during the send finds
  // its entry.
  _pending.emplace(id, pending);
  if (cancel) {
    // The lambda holds a raw pointer so that the token does not prolong the request's life; with
    // the request as context object, the connection ends when it is destroyed.
    QObject::connect(cancel.get(), &ToolCancelToken::cancelled, pending.get(), [raw = pending.get()] {
      if (raw->done) return;
      raw->cancelled = true;
      raw->settle(std::nullopt, QStringLiteral("Cancelled"));
    });
  }
  sendJson({{"jsonrpc", "2.0"}, {"id", id}, {"method", method.toStdString()}, {"params", std::move(params)}});
  // If sending already settled the request, the signal has fired with nobody listening, and
  // waiting would last the full limit.
  if (!pending->done) {
    auto waiting = qCoro(pending.get(), &PendingRequest::settled, std::chrono::milliseconds(limit));
    co_await std::move(waiting);
  }
  // Removed on each outcome before anything is thrown; after failAll() the map is already empty
  // and this does nothing.
  _pending.erase(id);
  // Tested before the general error, since a cancel sets both and the server should also be told
  // to stop.
  if (pending->cancelled) {
    if (!_closed) notify(QStringLiteral("notifications/cancelled"), {{"requestId", id}, {"reason", "cancelled"}});
    throw McpClientError(*pending->error);
  }
  if (!pending->done) {
    if (!_closed) notify(QStringLiteral("notifications/cancelled"), {{"requestId", id}, {"reason", "timed out"}});
    throw McpTimeoutError(QStringLiteral("Request %1 timed out after %2 ms").arg(method).arg(limit));
  }
  if (pending->error) throw McpClientError(*pending->error);
  co_return std::move(*pending->result);
}

void McpClient::notify(const QString& method, const json& params) {
  if (_closed) return;
  sendJson({{"jsonrpc", "2.0"}, {"method", method.toStdString()}, {"params", params}});
}

void McpClient::sendJson(const json& message) {
  // Writes the message on one line and replaces invalid UTF-8, where the default handler would
  // throw.
  _transport->send(QByteArray::fromStdString(message.dump(-1, ' ', false, json::error_handler_t::replace)));
}

void McpClient::received(const QByteArray& bytes) {
  // With exceptions turned off, bad input yields a discarded value. An array is taken as a batch,
  // its messages handled in order.
  json message = json::parse(bytes.constData(), bytes.constData() + bytes.size(), nullptr, false);
  if (message.is_discarded()) {
    qDebug().noquote() << "McpClient: ignored a line that is not JSON";
    return;
  }
  if (message.is_array()) {
    for (const auto& m : message) handle(m);
  } else {
    handle(message);
  }
}

// A message with a method comes from the server, as a notification if it has no id and as a
// request otherwise; the rest are answers to this client's requests.
void McpClient::handle(const json& message) {
  if (!message.is_object()) return;
  auto id = message.find("id");
  auto method = message.find("method");
  if (method != message.end() && method->is_string()) {
    const QString name = QString::fromStdString(method->get<std::string>());
    if (id == message.end() || id->is_null()) {
      Q_EMIT notificationReceived(name);
      return;
    }
    // A request of the server's own.
    if (name == QLatin1String("ping")) {
      sendJson({{"jsonrpc", "2.0"}, {"id", *id}, {"result", json::object()}});
    } else {
      // Unknown requests are answered too, so that the server is not left waiting.
      sendJson({{"jsonrpc", "2.0"}, {"id", *id}, {"error", {{"code", -32601}, {"message", "Method not found"}}}});
    }
    return;
  }
  if (id == message.end() || !id->is_number_integer()) return;
  auto found = _pending.find(id->get<qint64>());
  if (found == _pending.end()) return;  // late answer of a request that timed out
  // The copy keeps the request alive while it is settled, as a resumed request() erases the map
  // entry.
  auto pending = found->second;
  if (auto error = message.find("error"); error != message.end() && error->is_object()) {
    pending->settle(std::nullopt, rpcErrorText(*error));
  } else if (auto result = message.find("result"); result != message.end()) {
    pending->settle(*result, std::nullopt);
  } else {
    pending->settle(std::nullopt, QStringLiteral("Malformed response"));
  }
}

// Reads the id back from the unsent bytes to find who is waiting. A notification has no id, so its
// failure is dropped.
void McpClient::failRequest(const QByteArray& bytes, const QString& reason) {
  const json message = json::parse(bytes.constData(), bytes.constData() + bytes.size(), nullptr, false);
  if (!message.is_object()) return;
  auto id = message.find("id");
  if (id == message.end() || !id->is_number_integer()) return;
  auto found = _pending.find(id->get<qint64>());
  if (found != _pending.end()) found->second->settle(std::nullopt, reason);
}

void McpClient::failAll(const QString& reason) {
  // Emptied before settling, because a resumed request() erases from _pending and would disturb a
  // loop running over it.
  auto pending = std::move(_pending);
  _pending.clear();
  for (auto& [id, request] : pending) request->settle(std::nullopt, reason);
}

// Repeated calls do nothing. Pending requests fail with "Connection closed", while listeners get
// closed() with "Disconnected".
void McpClient::disconnect() {
  if (_closed) return;
  _closed = true;
  _transport->close();
  failAll(QStringLiteral("Connection closed"));
  Q_EMIT closed(QStringLiteral("Disconnected"));
}

}  // namespace corvelle::app

#include "mcp_client.moc"
