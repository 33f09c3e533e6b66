/*
 * Carries cloud requests over Qt's network classes and cuts event streams into payloads.
 * CloudHttpExchange adds headers, a redirect rule and a body limit to ReplyStream, and turns that
 * class's failure hooks into exceptions with a short kind and a text. SsePayloadReader is fed the
 * body piece by piece, keeps an unfinished line between calls, and wants finish() once the body
 * has ended. Both take their limits from one shared record.
 */
#include "cloud_providers/cloud_http.h"

#include "cloud_providers/cloud_provider.h"
#include "platform/preferences.h"

#include <QNetworkReply>
#include <QNetworkRequest>
#include <QUtf8StringView>

namespace corvelle::app {

// Returns a reference to the live record. A changed line limit counts from the next check, while a
// body limit counts only for exchanges created afterwards.
CloudWireLimits& cloudWireLimits() {
  static CloudWireLimits limits;
  return limits;
}

QString cloudBaseUrl(const QString& providerId, const QString& fallback) {
  QString base = fallback;
  const auto stored =
      platform::Preferences::instance().getString(QStringLiteral("cloud.") + providerId + QStringLiteral("_base_url"));
  // A stored value of blanks counts as none, so clearing the setting to spaces brings back the
  // fallback.
  if (stored && !stored->trimmed().isEmpty()) base = stored->trimmed();
  if (base.endsWith(QLatin1Char('/'))) base.chop(1);
  return base;
}

CloudHttpExchange::CloudHttpExchange() : ReplyStream(nullptr) { limitBody(cloudWireLimits().bodyBytes); }

void CloudHttpExchange::throwTooLarge(qint64) const { throw cloudReplyTooLarge(); }

// The limit is shown in seconds: 90000 ms reads as 90, 1500 ms as 1.5. Wait::Finished breaks out
// to the last throw, so every path throws, as [[noreturn]] demands.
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
  // The full address has to go first. Replacing the form without its query first would match
  // inside the full one and leave the query standing in the text.
  text.replace(url.toString(), _host);
  text.replace(url.toString(QUrl::RemoveQuery), _host);
  const auto error = reply->error();
  QString kind = QStringLiteral("ConnectionError");
  // A cancelled operation counts as a time-out. The range test below relies on the order of Qt's
  // enum, where the TLS, redirect and unknown network errors lie between its two ends; a host that
  // is not found stays a ConnectionError.
  if (error == QNetworkReply::TimeoutError || error == QNetworkReply::OperationCanceledError)
    kind = QStringLiteral("TimeoutError");
  else if (error >= QNetworkReply::SslHandshakeFailedError && error <= QNetworkReply::UnknownNetworkError)
    kind = QStringLiteral("SocketError");
  throw CloudTransportError(kind, text);
}

QCoro::Task<> CloudHttpExchange::send(const char* method, QUrl url, CloudHeaders headers, QByteArray body,
                                      std::optional<std::chrono::milliseconds> headLimit) {
  QNetworkRequest request(url);
  bool carriesKey = false;
  for (const auto& [name, value] : headers) {
    request.setRawHeader(name, value);
    // Header names are case-insensitive, so "X-Api-Key" must be recognised as well.
    const QByteArray lower = name.toLower();
    carriesKey = carriesKey || lower == "authorization" || lower == "x-api-key" || lower == "x-goog-api-key" ||
                 lower == "api-key";
  }
  // Qt sends every header on to where a redirect points: a key never leaves its own origin.
  if (_sameOriginOnly || carriesKey)
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::SameOriginRedirectPolicy);
  // Set before sending, because throwFailure puts it in place of the address.
  _host = url.host();
  auto sending = sendRequest(QByteArray(method), request, body, headLimit);
  co_await std::move(sending);
}

std::optional<QString> CloudHttpExchange::header(const QByteArray& name) const {
  const QNetworkReply* reply = this->reply();
  // Tells an absent header from one that is present with an empty value.
  if (!reply || !reply->hasRawHeader(name)) return std::nullopt;
  return QString::fromUtf8(reply->rawHeader(name));
}

namespace {
[[noreturn]] void throwMalformed() {
  throw CloudTransportError(QStringLiteral("FormatError"), QStringLiteral("Malformed UTF-8 in the response body"));
}
// A line, whole or still open, past the line limit.
void checkLine(qsizetype size) {
  if (size > cloudWireLimits().lineBytes) throw cloudReplyTooLarge();
}
}  // namespace

// A line may span pieces: "data: {" followed by "}" and a line break gives the one payload "{}".
// Length and UTF-8 are checked for every whole line, including those that carry no payload.
void SsePayloadReader::feed(QByteArrayView piece, QList<QByteArray>& payloads) {
  _lines.feed(piece, [&payloads](QByteArrayView line) {
    checkLine(line.size());
    // A line is whole, so a valid sequence is never cut at its end.
    if (!QUtf8StringView(line.data(), line.size()).isValidUtf8()) throwMalformed();
    if (!line.startsWith("data: ")) return;
    payloads.append(line.sliced(6).trimmed().toByteArray());
  });
  // The open line is measured too; otherwise a body without line breaks could grow without
  // reaching the limit.
  checkLine(_lines.restSize());
}

bool SsePayloadReader::next(QByteArrayView piece, qsizetype& offset, QByteArrayView& payload) {
  QByteArrayView line;
  while (_lines.next(piece, offset, line)) {
    checkLine(line.size());
    if (!QUtf8StringView(line.data(), line.size()).isValidUtf8()) throwMalformed();
    if (!line.startsWith("data: ")) continue;
    // A view, not a copy, which spares an allocation per payload compared with feed(). Call again
    // with the same piece and offset until it answers false.
    payload = line.sliced(6).trimmed();
    return true;
  }
  checkLine(_lines.restSize());
  return false;
}

void SsePayloadReader::finish() const {
  // Catches a body cut inside a character, such as the first of the two bytes of "é". An
  // unfinished line that is valid is not delivered as a payload.
  if (!QUtf8StringView(_lines.rest().data(), _lines.rest().size()).isValidUtf8())
    throw CloudTransportError(QStringLiteral("FormatError"), QStringLiteral("Unfinished UTF-8 sequence at the end"));
}

}  // namespace corvelle::app
