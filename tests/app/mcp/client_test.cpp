// Our MCP client against the reference servers on all three transports.

#include "common/await_result.h"
#include "mcp/mcp_client.h"
#include "mcp/mcp_http_transport.h"
#include "mcp_peers.h"

#include <QFile>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <utility>

#include <signal.h>

using namespace corvelle::app;
using namespace corvelle::test;
using json = nlohmann::ordered_json;

namespace {

// One connection attempt, so a failed start shows up at once and is not hidden behind further
// tries.
McpClientOptions quickOptions() {
  McpClientOptions o;
  o.connectAttempts = 1;
  o.requestTimeoutMs = 15000;
  o.connectTimeoutMs = 20000;
  return o;
}

// Runs the arguments under Node: usually a server script with its parameters, or -e with an inline
// program in the failing starts.
McpTransportSpec stdioSpec(const QStringList& args) {
  McpTransportSpec spec;
  spec.type = MCPTransportType::stdio;
  spec.program = nodeProgram();
  spec.arguments = args;
  return spec;
}

// Waits for the connection and lets the client's exception through, which FailedStartsSayWhy
// relies on.
std::shared_ptr<McpClient> connectTo(const McpTransportSpec& spec, McpClientOptions options = quickOptions()) {
  return resultOf(McpClient::connect(spec, options));
}

QString joined(const McpCallResult& r) {
  QString out;
  for (const auto& c : r.content) out += c.text;
  return out;
}

// The same checks on each transport: list, call, a failing call, an unknown tool.
void exerciseEverything(const std::shared_ptr<McpClient>& client) {
  // The version is compared exactly, so a change of what either side offers shows up here first.
  EXPECT_EQ(client->negotiatedVersion(), QStringLiteral("2025-03-26"));
  const auto tools = resultOf(client->listTools());
  QStringList names;
  for (const auto& t : tools) names << t.name;
  // ASSERT leaves only this function; the test that called it carries on with its own steps.
  ASSERT_TRUE(names.contains(QStringLiteral("echo"))) << names.join(',').toStdString();
  ASSERT_TRUE(names.contains(QStringLiteral("get-sum")));
  for (const auto& t : tools) {
    if (t.name == QLatin1String("echo")) {
      EXPECT_TRUE(t.inputSchema["properties"].contains("message"));
      EXPECT_FALSE(t.description.isEmpty());
    }
  }

  // The accent takes two bytes in UTF-8 and the emoji four, so a wrong conversion on the way there
  // or back would change the echoed text.
  const auto echo = resultOf(client->callTool(QStringLiteral("echo"), json{{"message", "héllo 😀"}}));
  EXPECT_FALSE(echo.isError);
  EXPECT_EQ(joined(echo), QStringLiteral("Echo: héllo 😀"));

  const auto sum = resultOf(client->callTool(QStringLiteral("get-sum"), json{{"a", 2}, {"b", 40}}));
  // Only the number is looked for, since the sentence around it is the server's own wording.
  EXPECT_TRUE(joined(sum).contains(QStringLiteral("42"))) << joined(sum).toStdString();

  // Bad arguments: the server reports a failed tool (or refuses the request).
  try {
    // A server may answer with a result marked as an error or with a protocol error, which the
    // client throws. Both are accepted, but a plain success is not.
    const auto bad = resultOf(client->callTool(QStringLiteral("get-sum"), json{{"a", "two"}}));
    EXPECT_TRUE(bad.isError);
  } catch (const McpClientError& e) {
    EXPECT_FALSE(e.message().isEmpty());
  }
  try {
    const auto unknown = resultOf(client->callTool(QStringLiteral("no-such-tool"), json::object()));
    EXPECT_TRUE(unknown.isError);
  } catch (const McpClientError& e) {
    EXPECT_TRUE(e.message().contains(QStringLiteral("no-such-tool"))) << e.message().toStdString();
  }
}

}  // namespace

TEST(McpClient, StdioAgainstTheReferenceServer) {
  REQUIRE_MCP_PEERS();
  TempHome home;
  auto client = connectTo(stdioSpec({everythingServer(), QStringLiteral("stdio")}));
  exerciseEverything(client);

  // The server process dies: the pending and later requests fail, the client says so.
  bool closed = false;
  QString reason;
  QObject::connect(client.get(), &McpClient::closed, [&](const QString& r) {
    closed = true;
    reason = r;
  });
  // kill() with 0 signals the caller's whole process group and with -1 every process it may
  // signal, so the id must be known to be positive before the next line.
  ASSERT_GT(client->processId(), 0);
  ::kill(static_cast<pid_t>(client->processId()), SIGKILL);
  // The news of the death arrives through the event loop, so it has to be waited for; the client
  // cannot know it right after the kill.
  ASSERT_TRUE(waitUntil([&] { return closed; }));
  EXPECT_TRUE(reason.contains(QStringLiteral("Server process"))) << reason.toStdString();
  EXPECT_THROW(resultOf(client->listTools()), McpClientError);
}

TEST(McpClient, SseAgainstTheReferenceServer) {
  REQUIRE_MCP_PEERS();
  TempHome home;
  HttpPeer peer(QStringLiteral("sse"));
  ASSERT_TRUE(peer.ready);
  McpTransportSpec spec;
  spec.type = MCPTransportType::sse;
  spec.url = QUrl(peer.url(QStringLiteral("/sse")));
  auto client = connectTo(spec);
  exerciseEverything(client);

  bool closed = false;
  QObject::connect(client.get(), &McpClient::closed, [&](const QString&) { closed = true; });
  // This transport keeps one stream open all the time, so its break alone tells the client, with
  // no request under way.
  peer.stop();
  ASSERT_TRUE(waitUntil([&] { return closed; }));
  EXPECT_THROW(resultOf(client->listTools()), McpClientError);
}

TEST(McpClient, StreamableHttpAgainstTheReferenceServer) {
  REQUIRE_MCP_PEERS();
  TempHome home;
  HttpPeer peer(QStringLiteral("streamableHttp"));
  ASSERT_TRUE(peer.ready);
  McpTransportSpec spec;
  spec.type = MCPTransportType::http;
  spec.url = QUrl(peer.url(QStringLiteral("/mcp")));
  auto client = connectTo(spec);
  exerciseEverything(client);

  // With the server gone every request fails instead of hanging.
  peer.stop();
  EXPECT_THROW(resultOf(client->callTool(QStringLiteral("echo"), json{{"message", "x"}})), McpClientError);
}

// A server that answers "initialize" with an event stream and ends that stream only later:
// the next request, sent as soon as the first event arrives, must already carry the session.
TEST(McpClient, StreamableHttpSendsTheSessionBeforeTheFirstStreamEnds) {
  TempHome home;
  QTcpServer server;
  ASSERT_TRUE(server.listen(QHostAddress::LocalHost, 0));
  // The request heads in order of arrival, in lower case, because header names may be written in
  // any case.
  QList<QByteArray> heads;
  // Kept per socket: one read may bring half a request or more than one, and bytes of two
  // connections must not mix.
  std::map<QTcpSocket*, QByteArray> buffers;
  QTcpSocket* firstStream = nullptr;
  QObject::connect(&server, &QTcpServer::newConnection, [&] {
    while (QTcpSocket* socket = server.nextPendingConnection()) {
      QObject::connect(socket, &QTcpSocket::readyRead, socket, [&, socket] {
        QByteArray& buffer = buffers[socket];
        buffer += socket->readAll();
        while (true) {
          const qsizetype end = buffer.indexOf("\r\n\r\n");
          if (end < 0) return;
          const QByteArray head = buffer.left(end);
          // Stays 0 for a request without the header, which then ends at the blank line.
          qsizetype length = 0;
          for (const QByteArray& line : head.split('\n')) {
            if (line.toLower().startsWith("content-length:")) length = line.mid(15).trimmed().toLongLong();
          }
          // The 4 is the length of the blank line that ends the head. An incomplete body stays in
          // the buffer until the next readyRead.
          if (buffer.size() < end + 4 + length) return;
          buffer.remove(0, end + 4 + length);
          heads << head.toLower();
          // The first answer gives the session id and one whole event but no closing chunk, so the
          // client sees a response that is still running.
          if (heads.size() == 1) {
            firstStream = socket;
            socket->write(
                "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nMcp-Session-Id: abc123\r\n"
                "Transfer-Encoding: chunked\r\n\r\n");
            const QByteArray event = "event: message\ndata: {\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}\n\n";
            // A chunk starts with its size in hexadecimal: 26 bytes are announced as 1a.
            socket->write(QByteArray::number(event.size(), 16) + "\r\n" + event + "\r\n");
          } else {
            socket->write("HTTP/1.1 202 Accepted\r\nContent-Length: 0\r\n\r\n");
            // The empty chunk ends the first stream, and only once the second request is here. A
            // client that waited for that end before sending would never get this far, and the
            // wait below would run out.
            if (firstStream) firstStream->write("0\r\n\r\n");
          }
        }
      });
    }
  });

  StreamableHttpTransport transport(QUrl(QStringLiteral("http://127.0.0.1:%1/mcp").arg(server.serverPort())));
  QStringList failures;
  QObject::connect(&transport, &McpTransport::sendFailed,
                   [&](const QByteArray&, const QString& error) { failures << error; });
  QObject::connect(&transport, &McpTransport::messageReceived, [&](const QByteArray&) {
    // Sent from inside the signal, the earliest moment a caller can react to the answer.
    transport.send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  });
  transport.send(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})");
  ASSERT_TRUE(waitUntil([&] { return heads.size() >= 2; }));
  EXPECT_TRUE(heads[1].contains("mcp-session-id: abc123")) << heads[1].toStdString();
  EXPECT_TRUE(failures.isEmpty()) << failures.join('\n').toStdString();
}

// A loopback server that keeps the head of every request: an event stream naming its
// message endpoint for GET, a JSON answer with a session for POST, nothing for DELETE.
class HeadRecorder {
 public:
  // A constructor cannot use ASSERT, so the result of listen() is kept for the test to check. Port
  // 0 lets the system pick a free port, which url() then reads back.
  HeadRecorder() {
    listening = server.listen(QHostAddress::LocalHost, 0);
    QObject::connect(&server, &QTcpServer::newConnection, [this] {
      while (QTcpSocket* socket = server.nextPendingConnection())
        QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket] { read(socket); });
    });
  }
  QString url(const char* path) const {
    return QStringLiteral("http://127.0.0.1:%1%2").arg(server.serverPort()).arg(path);
  }
  QTcpServer server;
  bool listening = false;
  QList<QByteArray> heads;
  QByteArray redirectTo;  // when set, every request is sent there

 private:
  void read(QTcpSocket* socket) {
    QByteArray& buffer = _buffers[socket];
    buffer += socket->readAll();
    for (;;) {
      const qsizetype end = buffer.indexOf("\r\n\r\n");
      if (end < 0) return;
      // The whole head is put in lower case, values and path included, so the tests must compare
      // against lower-case text such as bearer tok-7.
      const QByteArray head = buffer.left(end).toLower();
      qsizetype length = 0;
      for (const QByteArray& line : head.split('\n'))
        if (line.startsWith("content-length:")) length = line.mid(15).trimmed().toLongLong();
      if (buffer.size() < end + 4 + length) return;
      buffer.remove(0, end + 4 + length);
      heads << head;
      // Looked at before the method, so a set address redirects GET and POST alike; 307 asks the
      // client to repeat the same method and body there.
      if (!redirectTo.isEmpty()) {
        socket->write("HTTP/1.1 307 Temporary Redirect\r\nLocation: " + redirectTo + "\r\nContent-Length: 0\r\n\r\n");
      } else if (head.startsWith("get ")) {
        // Neither a length nor an end is sent, so the stream stays open after naming the endpoint.
        socket->write(
            "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n\r\n"
            "event: endpoint\ndata: /messages?s=1\n\n");
      } else if (head.startsWith("post ")) {
        // The id is fixed, so the answer fits only a request with id 1, as the tests here send.
        const QByteArray body = R"({"jsonrpc":"2.0","id":1,"result":{}})";
        socket->write("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nMcp-Session-Id: s1\r\nContent-Length: " +
                      QByteArray::number(body.size()) + "\r\n\r\n" + body);
      } else {
        socket->write("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
      }
    }
  }
  std::map<QTcpSocket*, QByteArray> _buffers;
};

// The person's headers (a token kept out of the address) go with every request of both
// remote transports: the stream, each message and the session's end.
TEST(McpClient, RemoteTransportsSendTheServersHeadersWithEveryRequest) {
  TempHome home;
  const MCPHeaders headers = {{QStringLiteral("Authorization"), QStringLiteral("Bearer tok-7")},
                              {QStringLiteral("X-Team"), QStringLiteral("blue")}};
  const auto carriesHeaders = [](const QByteArray& head) {
    return head.contains("authorization: bearer tok-7") && head.contains("x-team: blue");
  };
  {
    HeadRecorder peer;
    ASSERT_TRUE(peer.listening);
    // Created with new so that the test decides when it ends, while the peer is still there to
    // record the DELETE.
    auto* transport = new StreamableHttpTransport(QUrl(peer.url("/mcp")), nullptr, headers);
    transport->send(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})");
    ASSERT_TRUE(waitUntil([&] { return peer.heads.size() >= 1; }));
    // The head is recorded before the answer has reached the client. Going on without the session
    // id would leave the transport no session to end.
    ASSERT_TRUE(waitUntil([&] { return !transport->sessionId().isEmpty(); }));
    transport->send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
    ASSERT_TRUE(waitUntil([&] { return peer.heads.size() >= 2; }));
    delete transport;  // ends the session with a DELETE
    ASSERT_TRUE(waitUntil([&] { return peer.heads.size() >= 3; }));
    EXPECT_TRUE(peer.heads[2].startsWith("delete ")) << peer.heads[2].toStdString();
    for (const QByteArray& head : peer.heads) EXPECT_TRUE(carriesHeaders(head)) << head.toStdString();
  }
  {
    HeadRecorder peer;
    ASSERT_TRUE(peer.listening);
    SseTransport transport(QUrl(peer.url("/sse")), nullptr, headers);
    // Returns once the server has named its endpoint; only then is there an address for the
    // message that follows.
    finish(transport.open(10000));
    transport.send(R"({"jsonrpc":"2.0","id":1,"method":"ping"})");
    ASSERT_TRUE(waitUntil([&] { return peer.heads.size() >= 2; }));
    // The endpoint came as a bare path, so the transport had to complete it with the server's
    // address and keep the query.
    EXPECT_TRUE(peer.heads[1].startsWith("post /messages?s=1")) << peer.heads[1].toStdString();
    for (const QByteArray& head : peer.heads) EXPECT_TRUE(carriesHeaders(head)) << head.toStdString();
    transport.close();
  }
}

// With headers set, a server that redirects to another origin (here another port) does not
// get the token sent there: neither the stream nor a message follows it.
TEST(McpClient, HeadersNeverFollowARedirectToAnotherOrigin) {
  TempHome home;
  const MCPHeaders headers = {{QStringLiteral("Authorization"), QStringLiteral("Bearer tok-7")}};
  HeadRecorder elsewhere;
  HeadRecorder peer;
  ASSERT_TRUE(elsewhere.listening && peer.listening);
  {
    peer.redirectTo = elsewhere.url("/mcp").toUtf8();
    StreamableHttpTransport transport(QUrl(peer.url("/mcp")), nullptr, headers);
    QString failure;
    QObject::connect(&transport, &McpTransport::sendFailed, [&](const QByteArray&, const QString& why) {
      // The placeholder makes a failure without a text still end the wait below.
      failure = why.isEmpty() ? QStringLiteral("?") : why;
    });
    transport.send(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})");
    ASSERT_TRUE(waitUntil([&] { return !failure.isEmpty(); }));
  }
  {
    peer.redirectTo = elsewhere.url("/sse").toUtf8();
    SseTransport transport(QUrl(peer.url("/sse")), nullptr, headers);
    // Any exception will do here; what counts is that opening fails and what the two servers have
    // recorded.
    EXPECT_ANY_THROW(finish(transport.open(10000)));
    transport.close();
  }
  // One POST and one GET: each transport asked the first server once and did not try again.
  EXPECT_EQ(peer.heads.size(), 2);
  EXPECT_TRUE(elsewhere.heads.isEmpty());
}

TEST(McpClient, SlowToolsTimeOutAndTheClientStaysUsable) {
  REQUIRE_MCP_PEERS();
  TempHome home;
  auto options = quickOptions();
  auto client = connectTo(stdioSpec({everythingServer(), QStringLiteral("stdio")}), options);
  // The tool takes 5 s and the call allows 500 ms, so the limit must strike while the server is
  // still working.
  auto slow =
      client->callTool(QStringLiteral("trigger-long-running-operation"), json{{"duration", 5}, {"steps", 1}}, 500);
  EXPECT_THROW(resultOf(std::move(slow)), McpTimeoutError);
  // The server still owes the first call an answer; this call has to get its own.
  const auto echo = resultOf(client->callTool(QStringLiteral("echo"), json{{"message", "still here"}}));
  EXPECT_EQ(joined(echo), QStringLiteral("Echo: still here"));
}

TEST(McpClient, FailedStartsSayWhy) {
  REQUIRE_MCP_PEERS();
  TempHome home;
  struct Case {
    const char* name;
    McpTransportSpec spec;
    QString expected;
    // Cases that end on their own get a wide limit, so a slow start on a busy machine is
    // not mistaken for a server that never answers.
    int requestTimeoutMs = 30000;
  };
  // Starts as an ordinary stdio server, then points to a program that cannot be found, so the
  // start itself fails before any message is exchanged.
  McpTransportSpec missing = stdioSpec({});
  missing.program = QStringLiteral("/nonexistent/node");
  McpTransportSpec refused;
  refused.type = MCPTransportType::http;
  // The port was free a moment ago and nobody listens on it, so the connection is refused and does
  // not run into a time-out.
  refused.url = QUrl(QStringLiteral("http://127.0.0.1:%1/mcp").arg(freeLoopbackPort()));
  // In the first row the exit code and the text from stderr must both reach the message. In the
  // second the script prints a line that is not JSON and then lives on for 60 s, so only the 1500
  // ms request limit can end the wait.
  const Case cases[] = {
      {"exits", stdioSpec({QStringLiteral("-e"), QStringLiteral("console.error('no config'); process.exit(3)")}),
       QStringLiteral("Server process exited with code 3: no config")},
      {"not json", stdioSpec({QStringLiteral("-e"), QStringLiteral("console.log('hello'); setTimeout(()=>{}, 60000)")}),
       QStringLiteral("timed out"), 1500},
      {"missing program", missing, QStringLiteral("Could not start")},
      {"nobody listening", refused, QStringLiteral("refused")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto options = quickOptions();
    options.requestTimeoutMs = c.requestTimeoutMs;
    options.connectTimeoutMs = 5000;
    try {
      connectTo(c.spec, options);
      ADD_FAILURE() << "connected";
    } catch (const McpClientError& e) {
      // Part of the text may come from the system or the network library, so its case is ignored.
      EXPECT_TRUE(e.message().contains(c.expected, Qt::CaseInsensitive)) << e.message().toStdString();
    }
  }
}

TEST(McpClient, FilesystemServerReadsOnlyItsFolder) {
  REQUIRE_MCP_PEERS();
  TempHome home;
  QTemporaryDir folder;
  QFile file(folder.filePath(QStringLiteral("note.txt")));
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.write("remember the milk");
  // Closing writes the buffered text to disk before the server reads the file.
  file.close();
  auto client = connectTo(stdioSpec({filesystemServer(), folder.path()}));
  const auto tools = resultOf(client->listTools());
  QStringList names;
  for (const auto& t : tools) names << t.name;
  EXPECT_TRUE(names.contains(QStringLiteral("read_text_file")));
  const auto read =
      resultOf(client->callTool(QStringLiteral("read_text_file"), json{{"path", file.fileName().toStdString()}}));
  EXPECT_FALSE(read.isError);
  EXPECT_EQ(joined(read), QStringLiteral("remember the milk"));
  // The path lies outside the one folder the server was given; the refusal arrives as a result
  // marked as an error, not as an exception.
  const auto outside = resultOf(client->callTool(QStringLiteral("read_text_file"), json{{"path", "/etc/hostname"}}));
  EXPECT_TRUE(outside.isError);
}

namespace {

// A loopback MCP server of either HTTP transport that ends a response stream before the
// answer, as a server restarting or a proxy cutting idle streams does. The answer is kept
// for the stream that resumes with the last event id.
class CuttingPeer {
 public:
  // legacySse: the older transport (GET /sse names /messages); else streamable HTTP on /mcp.
  // withIds: the events carry ids (without them nothing can be resumed).
  CuttingPeer(bool legacySse, bool withIds) : _legacy(legacySse), _withIds(withIds) {
    listening = server.listen(QHostAddress::LocalHost, 0);
    QObject::connect(&server, &QTcpServer::newConnection, [this] {
      while (QTcpSocket* socket = server.nextPendingConnection())
        QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket] { read(socket); });
    });
  }
  QUrl url() const {
    return QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(server.serverPort()).arg(_legacy ? "/sse" : "/mcp"));
  }
  QTcpServer server;
  bool listening = false;
  // Their number also steers the server: on the older transport the first GET is the original
  // stream and a later one a resumed stream.
  QList<QByteArray> gets;  // heads of the GET requests

 private:
  // Writes one piece in chunked form; a size of zero would mark the end, which the callers write
  // themselves.
  static void chunk(QTcpSocket* s, const QByteArray& bytes) {
    s->write(QByteArray::number(bytes.size(), 16) + "\r\n" + bytes + "\r\n");
  }
  // The extra text must be whole header lines with their line ends, as it is placed inside the
  // head.
  static void openStream(QTcpSocket* s, const QByteArray& extra = {}) {
    s->write("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\n" + extra +
             "Transfer-Encoding: chunked\r\n\r\n");
  }
  // One counter serves all streams, so ids go on rising after a reconnection: ev-1, ev-2 and so
  // on. The blank line at the end is what makes the client deliver the event.
  QByteArray event(const QByteArray& data) {
    QByteArray e;
    if (_withIds) e += "id: ev-" + QByteArray::number(++_eventId) + "\n";
    return e + "event: message\ndata: " + data + "\n\n";
  }
  // What the server says to one request; the answer to tools/call waits for the resumed stream.
  QByteArray answerTo(const json& request) {
    const std::string method = request.value("method", "");
    // A notification has no id; null stands in and is not sent, since such a request gets an empty
    // answer unless it is one of the two methods below.
    const json id = request.contains("id") ? request["id"] : json();
    if (method == "initialize") {
      return QByteArray::fromStdString(json{{"jsonrpc", "2.0"},
                                            {"id", id},
                                            {"result",
                                             {{"protocolVersion", "2025-03-26"},
                                              {"capabilities", {{"tools", json::object()}}},
                                              {"serverInfo", {{"name", "cutting"}, {"version", "1"}}}}}}
                                           .dump());
    }
    // The finished answer, with the id of the call, is put aside in _owed. The empty return tells
    // handle() that there is nothing to send yet.
    if (method == "tools/call") {
      _owed = QByteArray::fromStdString(
          json{{"jsonrpc", "2.0"},
               {"id", id},
               {"result", {{"content", json::array({{{"type", "text"}, {"text", "resumed"}}})}}}}
              .dump());
      return {};
    }
    if (request.contains("id"))
      return QByteArray::fromStdString(json{{"jsonrpc", "2.0"}, {"id", id}, {"result", json::object()}}.dump());
    return {};
  }
  void read(QTcpSocket* socket) {
    QByteArray& buffer = _buffers[socket];
    buffer += socket->readAll();
    for (;;) {
      const qsizetype end = buffer.indexOf("\r\n\r\n");
      if (end < 0) return;
      const QByteArray head = buffer.left(end).toLower();
      qsizetype length = 0;
      for (const QByteArray& line : head.split('\n'))
        if (line.startsWith("content-length:")) length = line.mid(15).trimmed().toLongLong();
      if (buffer.size() < end + 4 + length) return;
      const QByteArray body = buffer.mid(end + 4, length);
      buffer.remove(0, end + 4 + length);
      handle(socket, head, body);
    }
  }
  // GET opens a stream, DELETE is only confirmed, and the rest is taken as a JSON message. On the
  // older transport the POST gets a bare 202 and answers travel over the open GET stream; on the
  // newer one they come in the response to the POST.
  void handle(QTcpSocket* socket, const QByteArray& head, const QByteArray& body) {
    if (head.startsWith("get ")) {
      gets << head;
      openStream(socket);
      if (_legacy && gets.size() == 1) {
        // The id on this first event gives the client a position to resume from before any message
        // has been sent.
        chunk(socket, (_withIds ? "id: ev-0\n" : "") + QByteArray("event: endpoint\ndata: /messages\n\n"));
        _legacyStream = socket;
      } else if (_legacy) {
        // Answers go to the newest stream from now on.
        _legacyStream = socket;
        chunk(socket, "event: endpoint\ndata: /messages\n\n");
      }
      // A resumed stream gets what is owed.
      if (!_owed.isEmpty() && (gets.size() > 1 || !_legacy)) chunk(socket, event(std::exchange(_owed, {})));
      return;
    }
    if (head.startsWith("delete ")) {
      socket->write("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
      return;
    }
    const json request = json::parse(body.toStdString(), nullptr, false);
    // Has to run before the stream is cut below, because it fills _owed, which the client's next
    // GET collects.
    const QByteArray answer = answerTo(request);
    const bool call = request.value("method", "") == "tools/call";
    if (_legacy) {
      socket->write("HTTP/1.1 202 Accepted\r\nContent-Length: 0\r\n\r\n");
      if (!answer.isEmpty() && _legacyStream) chunk(_legacyStream, event(answer));
      // The call's stream ends before its answer.
      if (call && _legacyStream) {
        // This note carries an id of its own, the last one the client sees before the cut and so
        // the one it should send back.
        chunk(
            _legacyStream,
            event(R"({"jsonrpc":"2.0","method":"notifications/message","params":{"level":"info","data":"working"}})"));
        _legacyStream->write("0\r\n\r\n");
        // Closes only after the bytes already written have gone out, so the note and the end
        // marker still arrive.
        _legacyStream->disconnectFromHost();
        // Nothing may be written to the ended stream; the next GET sets a new one.
        _legacyStream = nullptr;
      }
      return;
    }
    if (call) {
      // An event stream with a progress note, then the end, and no answer.
      openStream(socket, "Mcp-Session-Id: s1\r\n");
      // With ids this event is what makes the call resumable; without them the client has nothing
      // to ask for.
      chunk(socket,
            event(R"({"jsonrpc":"2.0","method":"notifications/message","params":{"level":"info","data":"working"}})"));
      socket->write("0\r\n\r\n");
      socket->disconnectFromHost();
      return;
    }
    // Notifications end up here and are accepted without a body.
    if (answer.isEmpty()) {
      socket->write("HTTP/1.1 202 Accepted\r\nMcp-Session-Id: s1\r\nContent-Length: 0\r\n\r\n");
      return;
    }
    socket->write("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nMcp-Session-Id: s1\r\nContent-Length: " +
                  QByteArray::number(answer.size()) + "\r\n\r\n" + answer);
  }

  bool _legacy;
  bool _withIds;
  int _eventId = 0;
  // Emptied with std::exchange when it is handed over, so the answer is delivered once even if the
  // client opens more streams.
  QByteArray _owed;
  // Turns null by itself when the socket is deleted, which the checks in handle() depend on.
  QPointer<QTcpSocket> _legacyStream;
  std::map<QTcpSocket*, QByteArray> _buffers;
};

}  // namespace

// A response stream ended before the answer: the client opens it again with GET and
// Last-Event-ID and the call completes with the answer sent there; without event ids the
// call fails at once instead of waiting for its time-out.
TEST(McpClient, AStreamEndedBeforeTheAnswerIsResumed) {
  TempHome home;
  for (const bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "sse" : "streamable http");
    CuttingPeer peer(legacy, true);
    ASSERT_TRUE(peer.listening);
    McpTransportSpec spec;
    spec.type = legacy ? MCPTransportType::sse : MCPTransportType::http;
    spec.url = peer.url();
    auto client = connectTo(spec);
    const auto result = resultOf(client->callTool(QStringLiteral("slow"), json::object(), 15000));
    EXPECT_EQ(joined(result), QStringLiteral("resumed"));
    // The older transport needs its original stream and a resumed one. The newer one sends its
    // call by POST, so a single GET is enough.
    ASSERT_GE(peer.gets.size(), legacy ? 2 : 1);
    // The last GET is taken because earlier ones may be ordinary streams opened before the cut.
    const QByteArray& resumed = peer.gets.last();
    EXPECT_TRUE(resumed.contains("last-event-id: ev-")) << resumed.toStdString();
    if (!legacy) EXPECT_TRUE(resumed.contains("mcp-session-id: s1")) << resumed.toStdString();
  }

  // The second peer sends events without ids, so its cut stream cannot be resumed.
  CuttingPeer plain(false, false);
  ASSERT_TRUE(plain.listening);
  McpTransportSpec spec;
  spec.type = MCPTransportType::http;
  spec.url = plain.url();
  auto client = connectTo(spec);
  try {
    resultOf(client->callTool(QStringLiteral("slow"), json::object(), 15000));
    ADD_FAILURE() << "the call succeeded without an answer";
  } catch (const McpTimeoutError& e) {
    ADD_FAILURE() << "the call waited for its time-out: " << e.message().toStdString();
  } catch (const McpClientError& e) {
    EXPECT_TRUE(e.message().contains(QStringLiteral("ended the event stream"))) << e.message().toStdString();
  }
}

// A server whose event stream names its endpoint and ends, every time, with `retry: 0`: the
// older transport opens the stream again only a few times and then closes, instead of
// reconnecting without end as fast as the loop turns.
TEST(McpClient, AServerThatEndsEveryStreamIsNotReconnectedWithoutEnd) {
  TempHome home;
  QTcpServer server;
  ASSERT_TRUE(server.listen(QHostAddress::LocalHost, 0));
  int gets = 0;
  QObject::connect(&server, &QTcpServer::newConnection, [&] {
    while (QTcpSocket* socket = server.nextPendingConnection()) {
      QObject::connect(socket, &QTcpSocket::readyRead, socket, [&gets, socket] {
        // Requests other than GET are left without an answer and are not counted.
        if (!socket->readAll().startsWith("GET ")) return;
        ++gets;
        // A retry of 0 asks for no pause between attempts, and a new id each time always leaves
        // something to resume from. Only a limit in the transport itself can end the loop.
        const QByteArray body = "retry: 0\nid: e" + QByteArray::number(gets) + "\nevent: endpoint\ndata: /messages\n\n";
        socket->write("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nContent-Length: " +
                      QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
        socket->disconnectFromHost();
      });
    }
  });
  SseTransport transport(QUrl(QStringLiteral("http://127.0.0.1:%1/sse").arg(server.serverPort())));
  bool closed = false;
  QObject::connect(&transport, &McpTransport::closed, [&](const QString&) { closed = true; });
  // Opening succeeds although the stream ends at once, because the endpoint was named before the
  // end.
  finish(transport.open(5000));
  // The result is not used: the checks below report the number of streams even when the wait runs
  // out.
  waitUntil([&] { return closed; }, 3000);
  // Allows the first stream and three more.
  EXPECT_LE(gets, 4) << "the stream was opened " << gets << " times in 3 s";
  EXPECT_TRUE(closed);
  transport.close();
}

// A server that sends a message before each end (the message counts as progress) with
// `retry: 0`: the stream is opened again only a bounded number of times in all, and the
// transport then closes with the reason the calls still owed fail with.
TEST(McpClient, AServerThatSendsAMessageBeforeEveryEndIsNotReconnectedWithoutEnd) {
  TempHome home;
  QTcpServer server;
  ASSERT_TRUE(server.listen(QHostAddress::LocalHost, 0));
  int gets = 0;
  QObject::connect(&server, &QTcpServer::newConnection, [&] {
    while (QTcpSocket* socket = server.nextPendingConnection()) {
      QObject::connect(socket, &QTcpSocket::readyRead, socket, [&gets, socket] {
        if (!socket->readAll().startsWith("GET ")) return;
        ++gets;
        const QByteArray body = "retry: 0\nid: e" + QByteArray::number(gets) +
                                "\nevent: endpoint\ndata: /messages\n\nevent: message\ndata: "
                                R"({"jsonrpc":"2.0","method":"notifications/message","params":{}})"
                                "\n\n";
        socket->write("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nContent-Length: " +
                      QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
        socket->disconnectFromHost();
      });
    }
  });
  SseTransport transport(QUrl(QStringLiteral("http://127.0.0.1:%1/sse").arg(server.serverPort())));
  int messages = 0;
  QObject::connect(&transport, &McpTransport::messageReceived, [&](const QByteArray&) { ++messages; });
  // Optional, so that not yet closed differs from closed with an empty reason.
  std::optional<QString> closed;
  QObject::connect(&transport, &McpTransport::closed, [&](const QString& reason) { closed = reason; });
  finish(transport.open(5000));
  // The longer limit leaves room for pauses between more attempts than in the test above.
  waitUntil([&] { return closed.has_value(); }, 20000);
  ASSERT_TRUE(closed.has_value()) << "still open after " << gets << " streams";
  EXPECT_EQ(*closed, QStringLiteral("The server ended the event stream before answering"));
  // Allows the first stream and ten more, although the message in each one counts as progress.
  EXPECT_LE(gets, 11) << "the stream was opened " << gets << " times";
  // Two messages need two streams, so at least one reopened stream was really read.
  EXPECT_GE(messages, 2);
  // Closed stays closed: nothing opens the stream again.
  const int seen = gets;
  // The condition never holds, so this only keeps the event loop running for 600 ms, time in which
  // a reconnection still planned would reach the server.
  waitUntil([] { return false; }, 600);
  EXPECT_EQ(gets, seen);
  // Closing a transport that has already closed itself must do no harm.
  transport.close();
}
