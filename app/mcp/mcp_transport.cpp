#include "mcp/mcp_transport.h"

#include "mcp/mcp_http_transport.h"

#include <QProcessEnvironment>
#include <QTimer>

namespace corvelle::app {

namespace {
constexpr qsizetype kStderrKeep = 4096;
// A server that sends one line larger than this is not speaking the protocol.
constexpr qsizetype kMaxLine = 64 * 1024 * 1024;
}  // namespace

StdioTransport::StdioTransport(McpTransportSpec spec, QObject* parent) : McpTransport(parent), _spec(std::move(spec)) {}

StdioTransport::~StdioTransport() { close(); }

QCoro::Task<> StdioTransport::open(int timeoutMs) {
  _process = new QProcess(this);
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  for (auto it = _spec.env.cbegin(); it != _spec.env.cend(); ++it) env.insert(it.key(), it.value());
  _process->setProcessEnvironment(env);
  if (!_spec.workingDirectory.isEmpty()) _process->setWorkingDirectory(_spec.workingDirectory);
  _process->setProgram(_spec.program);
  _process->setArguments(_spec.arguments);
  connect(_process, &QProcess::readyReadStandardOutput, this, &StdioTransport::readOutput);
  connect(_process, &QProcess::readyReadStandardError, this, [this]() {
    _stderr += _process->readAllStandardError();
    if (_stderr.size() > kStderrKeep) _stderr = _stderr.right(kStderrKeep);
  });
  connect(_process, &QProcess::finished, this, &StdioTransport::finished);
  _process->start();
  // On this platform the start is known at once (the exec result comes back through a
  // pipe), so this wait does not hold the event loop.
  if (!_process->waitForStarted(timeoutMs)) {
    const QString reason = _process->errorString();
    _closed = true;
    throw McpClientError(QStringLiteral("Could not start %1: %2").arg(_spec.program, reason));
  }
  co_return;
}

void StdioTransport::send(const QByteArray& message) {
  if (_closed || !_process || _process->state() != QProcess::Running) {
    Q_EMIT sendFailed(message, QStringLiteral("Connection closed"));
    return;
  }
  QByteArray line = message;
  line.append('\n');
  _process->write(line);
  // Hand the bytes to the pipe now rather than on the next turn of the event loop.
  _process->waitForBytesWritten(0);
}

void StdioTransport::readOutput() {
  _buffer += _process->readAllStandardOutput();
  qsizetype start = 0;
  while (true) {
    const qsizetype end = _buffer.indexOf('\n', start);
    if (end < 0) break;
    QByteArray line = _buffer.mid(start, end - start);
    start = end + 1;
    if (line.endsWith('\r')) line.chop(1);
    if (!line.trimmed().isEmpty()) Q_EMIT messageReceived(line);
    if (_closed) return;
  }
  _buffer.remove(0, start);
  if (_buffer.size() > kMaxLine) {
    close();
    Q_EMIT closed(QStringLiteral("Server sent a message that is too large"));
  }
}

QString StdioTransport::stderrTail() const {
  const QString text = QString::fromUtf8(_stderr).trimmed();
  const qsizetype lastBreak = text.lastIndexOf(QLatin1Char('\n'));
  return lastBreak < 0 ? text : text.mid(lastBreak + 1);
}

void StdioTransport::finished(int exitCode, QProcess::ExitStatus status) {
  if (_closed) return;
  readOutput();
  _closed = true;
  QString reason = status == QProcess::CrashExit ? QStringLiteral("Server process crashed")
                                                 : QStringLiteral("Server process exited with code %1").arg(exitCode);
  const QString tail = stderrTail();
  if (!tail.isEmpty()) reason += QStringLiteral(": ") + tail;
  Q_EMIT closed(reason);
}

void StdioTransport::close() {
  _closed = true;
  if (!_process) return;
  QProcess* process = _process;
  _process = nullptr;
  process->disconnect(this);
  if (process->state() == QProcess::NotRunning) {
    process->deleteLater();
    return;
  }
  // Closing its input asks a well-behaved server to leave; one that stays is ended. The
  // process object outlives the transport until then, so nothing here blocks.
  process->setParent(nullptr);
  QObject::connect(process, &QProcess::finished, process, &QObject::deleteLater);
  process->closeWriteChannel();
  process->terminate();
  QTimer::singleShot(2000, process, [process]() { process->kill(); });
}

qint64 StdioTransport::processId() const { return _process ? _process->processId() : 0; }

McpTransport* createMcpTransport(const McpTransportSpec& spec, QObject* parent) {
  switch (spec.type) {
    case MCPTransportType::stdio:
      return new StdioTransport(spec, parent);
    case MCPTransportType::sse:
      return new SseTransport(spec.url, parent, spec.headers);
    case MCPTransportType::http:
      return new StreamableHttpTransport(spec.url, parent, spec.headers);
  }
  return nullptr;
}

}  // namespace corvelle::app
