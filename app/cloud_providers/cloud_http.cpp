#include "cloud_providers/cloud_http.h"

#include "platform/preferences.h"

#include <QNetworkReply>
#include <QNetworkRequest>
#include <QUtf8StringView>

namespace corvelle::app {

CloudWireLimits& cloudWireLimits() {
  static CloudWireLimits limits;
  return limits;
}

QString cloudBaseUrl(const QString& providerId, const QString& fallback) {
  QString base = fallback;
  const auto stored =
      platform::Preferences::instance().getString(QStringLiteral("cloud.") + providerId + QStringLiteral("_base_url"));
  if (stored && !stored->trimmed().isEmpty()) base = stored->trimmed();
  if (base.endsWith(QLatin1Char('/'))) base.chop(1);
  return base;
}

CloudHttpExchange::CloudHttpExchange() : ReplyStream(nullptr) {}

void CloudHttpExchange::throwTimedOut(Wait wait, std::chrono::milliseconds limit) const {
  const double seconds = limit.count() / 1000.0;
  switch (wait) {
    case Wait::Head:
      throw CloudTransportError(QStringLiteral("TimeoutError"), QStringLiteral("No response within %1 s").arg(seconds));
    case Wait::Piece:
      throw CloudTransportError(QStringLiteral("TimeoutError"),
                                QStringLiteral("Timed out: no data for %1 s").arg(seconds));
    case Wait::Finished:
      break;
  }
  throw CloudTransportError(QStringLiteral("TimeoutError"), QStringLiteral("Timed out after %1 s").arg(seconds));
}

void CloudHttpExchange::throwFailure() const {
  const QNetworkReply* reply = this->reply();
  if (!reply) throw CloudTransportError(QStringLiteral("ConnectionError"), QStringLiteral("Connection closed"));
  QString text = reply->errorString();
  // Qt names the whole address in some texts; only the host may appear in an error.
  const QUrl url = reply->url();
  text.replace(url.toString(), _host);
  text.replace(url.toString(QUrl::RemoveQuery), _host);
  const auto error = reply->error();
  QString kind = QStringLiteral("ConnectionError");
  if (error == QNetworkReply::TimeoutError || error == QNetworkReply::OperationCanceledError)
    kind = QStringLiteral("TimeoutError");
  else if (error >= QNetworkReply::SslHandshakeFailedError && error <= QNetworkReply::UnknownNetworkError)
    kind = QStringLiteral("SocketError");
  throw CloudTransportError(kind, text);
}

QCoro::Task<> CloudHttpExchange::send(const char* method, QUrl url, CloudHeaders headers, QByteArray body,
                                      std::optional<std::chrono::milliseconds> headLimit) {
  QNetworkRequest request(url);
  for (const auto& [name, value] : headers) request.setRawHeader(name, value);
  _host = url.host();
  auto sending = sendRequest(QByteArray(method), request, body, headLimit);
  co_await std::move(sending);
}

std::optional<QString> CloudHttpExchange::header(const QByteArray& name) const {
  const QNetworkReply* reply = this->reply();
  if (!reply || !reply->hasRawHeader(name)) return std::nullopt;
  return QString::fromUtf8(reply->rawHeader(name));
}

namespace {
// Bytes at the end of `bytes` that start a sequence the piece does not finish.
int unfinishedTail(const QByteArray& bytes) {
  const int n = int(bytes.size());
  for (int back = 1; back <= 3 && back <= n; ++back) {
    const auto c = uchar(bytes[n - back]);
    if ((c & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    int need = 1;
    if ((c & 0xE0) == 0xC0)
      need = 2;
    else if ((c & 0xF0) == 0xE0)
      need = 3;
    else if ((c & 0xF8) == 0xF0)
      need = 4;
    return need > back ? back : 0;
  }
  return 0;
}
}  // namespace

void Utf8LineReader::feed(const QByteArray& piece, QList<QString>& lines) {
  QByteArray bytes = _pending.isEmpty() ? piece : _pending + piece;
  const int tail = unfinishedTail(bytes);
  _pending = bytes.right(tail);
  bytes.chop(tail);
  if (!QUtf8StringView(bytes).isValidUtf8())
    throw CloudTransportError(QStringLiteral("FormatError"), QStringLiteral("Malformed UTF-8 in the response body"));
  const QString text = QString::fromUtf8(bytes);
  qsizetype start = 0;
  for (qsizetype cut = text.indexOf(QLatin1Char('\n')); cut >= 0; cut = text.indexOf(QLatin1Char('\n'), start)) {
    if (_line.isEmpty()) {
      lines.append(text.mid(start, cut - start));
    } else {
      _line += QStringView(text).mid(start, cut - start);
      lines.append(std::move(_line));
      _line.clear();
    }
    start = cut + 1;
  }
  _line += QStringView(text).mid(start);
}

void Utf8LineReader::finish() const {
  if (!_pending.isEmpty())
    throw CloudTransportError(QStringLiteral("FormatError"), QStringLiteral("Unfinished UTF-8 sequence at the end"));
}

std::optional<QString> sseDataPayload(const QString& line) {
  static const QString prefix = QStringLiteral("data: ");
  if (!line.startsWith(prefix)) return std::nullopt;
  return QStringView(line).mid(prefix.size()).trimmed().toString();
}

QCoro::AsyncGenerator<QString> ssePayloads(CloudHttpExchange& exchange, std::optional<std::chrono::milliseconds> idle) {
  Utf8LineReader reader;
  QList<QString> lines;
  while (true) {
    auto piece = co_await exchange.nextPiece(idle);
    if (!piece) break;
    lines.clear();
    reader.feed(*piece, lines);
    for (const QString& line : lines) {
      auto payload = sseDataPayload(line);
      if (payload) co_yield *payload;
    }
  }
  reader.finish();
}

}  // namespace corvelle::app
