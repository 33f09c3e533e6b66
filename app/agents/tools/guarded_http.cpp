/*
 * Sends HTTP requests hop by hop and turns response bodies into text. The request loop has each
 * address checked when guarding is on, sends one request to the address the check gave, and either
 * returns the answer or prepares the next hop from its Location. One clock and one cancel token
 * span all hops, while method, headers and body are rewritten between them. Network failures,
 * timeouts and cancels are thrown; HTTP error statuses come back as ordinary answers. Decoding is
 * a separate step that needs the answer's content type and truncation mark.
 */
#include "agents/tools/guarded_http.h"

#include "agents/tools/url_guard.h"
#include "app_services/http_client.h"
#include "tools/tool_registry.h"

#include <QElapsedTimer>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QScopeGuard>
#include <QStringDecoder>
#include <QTimer>

#include <QCoroNetworkReply>

namespace corvelle::app {

namespace {

// The web tools' own client: no cookie jar is shared with the rest of the app.
QNetworkAccessManager& guardedWebClient() {
  // Created on first use and kept for the life of the process. A network manager belongs to the
  // thread that created it, so requests must come from that one.
  static QNetworkAccessManager* client = OllamaHttpOverrides::createHttpClient();
  return *client;
}

bool guardedIsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Fills in the default port and lowers the case, so an https URL without a port and the same one
// with :443 compare equal.
QString guardedOriginOf(const QUrl& url) {
  const QString scheme = url.scheme().toLower();
  return scheme + QStringLiteral("://") + url.host().toLower() + u':' +
         QString::number(url.port(scheme == u"https" ? 443 : 80));
}

bool guardedSameHeader(const QByteArray& a, const char* b) { return a.compare(b, Qt::CaseInsensitive) == 0; }

// Removes every match, so a header given twice leaves nothing behind.
void guardedRemoveHeader(ToolHttpHeaders& headers, const char* name) {
  headers.removeIf([name](const auto& header) { return guardedSameHeader(header.first, name); });
}

struct GuardedHop {
  int status = 0;
  QString reason;
  QByteArray contentType;
  QByteArray location;
  QByteArray body;
  bool truncated = false;
};

// Makes exactly one request and follows nothing. The body is gathered while it arrives, so an
// oversized one stops at the limit instead of being loaded whole.
QCoro::Task<GuardedHop> guardedSend(const CheckedUrl& checked, const QByteArray& method, const ToolHttpHeaders& headers,
                                    const QByteArray& body, std::chrono::milliseconds limit, qint64 maxBytes,
                                    std::shared_ptr<ToolCancelToken> cancel) {
  const QUrl& target = checked.url;
  QUrl connectTo = target;
  // Connecting to the address already found avoids a second name lookup, which could give a
  // different answer from the checked one. Without an address the host name stays and is looked up
  // as usual.
  if (!checked.address.isNull()) connectTo.setHost(checked.address.toString());
  QNetworkRequest request(connectTo);
  // Qt would otherwise follow redirects by itself, and the caller's loop could neither check the
  // next address nor drop credentials.
  request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
  request.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
  request.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
  request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
  request.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
  // HTTP/1.1 only: its Host header names the checked server, which an HTTP/2 authority taken
  // from the address connected to would not.
  request.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
  for (const auto& [name, value] : headers)
    if (!guardedSameHeader(name, "Host")) request.setRawHeader(name, value);
  // The connection goes to the checked address; the server still sees the name it serves.
  const QString scheme = target.scheme().toLower();
  const int defaultPort = scheme == u"https" ? 443 : 80;
  QString hostHeader = target.host(QUrl::FullyEncoded);
  // QUrl gives an IPv6 host without its brackets, but the Host header needs them to tell the
  // address from the port.
  if (hostHeader.contains(u':')) hostHeader = u'[' + hostHeader + u']';
  if (target.port(defaultPort) != defaultPort) hostHeader += u':' + QString::number(target.port());
  request.setRawHeader("Host", hostHeader.toUtf8());
  // The URL may now hold a bare address, so the certificate has to be matched against the server's
  // name instead.
  if (scheme == u"https") request.setPeerVerifyName(target.host());

  QPointer<QNetworkReply> reply = guardedWebClient().sendCustomRequest(request, method, body);
  GuardedHop hop;
  QMetaObject::Connection reading;
  // The reader below holds references into this frame: it goes with the frame.
  auto cleanup = qScopeGuard([reply, &reading] {
    QObject::disconnect(reading);
    if (reply) reply->deleteLater();
  });
  auto drain = [&hop, reply, maxBytes] {
    if (!reply || hop.truncated) return;
    // Asks for one byte more than fits, to tell a full body from an oversized one. With a limit of
    // 10 and 8 bytes held it reads up to 3: a total of 10 is complete, 11 is cut to 10 and marked
    // truncated.
    const QByteArray chunk = reply->read(maxBytes - hop.body.size() + 1);
    hop.body += chunk;
    if (hop.body.size() > maxBytes) {
      hop.body.truncate(maxBytes);
      hop.truncated = true;
      reply->abort();
    }
  };
  reading = QObject::connect(reply, &QNetworkReply::readyRead, reply, drain);
  auto waiting = awaitToolReply(reply, limit, cancel);
  const ToolReplyWait wait = co_await std::move(waiting);
  if (wait.cancelled) throw ToolError::general(QStringLiteral("Cancelled"));
  if (wait.timedOut && !hop.truncated)
    throw ToolError::timeout(QStringLiteral("No response within %1 seconds").arg(limit.count() / 1000.0));
  // Picks up bytes still buffered when the reply finished; after a truncation it does nothing.
  drain();
  const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
  if (!status.isValid()) throw ToolError::general(QStringLiteral("Network error: ") + reply->errorString());
  // Qt numbers connection and proxy errors below ContentAccessDenied and HTTP status errors from
  // there on, so a 404 passes as an answer. A truncated body is exempt because the abort above
  // sets an error itself.
  if (!hop.truncated && reply->error() != QNetworkReply::NoError && reply->error() < QNetworkReply::ContentAccessDenied)
    throw ToolError::general(QStringLiteral("Network error: ") + reply->errorString());
  hop.status = status.toInt();
  hop.reason = reply->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toString();
  hop.contentType = reply->rawHeader("Content-Type");
  hop.location = reply->rawHeader("Location");
  co_return hop;
}

}  // namespace

QCoro::Task<GuardedHttpResponse> guardedHttpRequest(GuardedHttpRequest request) {
  auto cancel = ToolCancelToken::current();
  constexpr int kMaxRedirects = 5;
  QElapsedTimer clock;
  clock.start();
  QString address = request.url;
  // Hops count from 0, so five redirects are followed, six requests at most; a sixth redirect
  // throws.
  for (int hop = 0;; ++hop) {
    CheckedUrl checked;
    if (request.guarded) {
      auto checking = UrlGuard::check(address);
      checked = co_await std::move(checking);
    } else {
      checked.url = QUrl(address);
      // Even a chosen service only ever leads to web addresses, never to a local file.
      const QString scheme = checked.url.scheme().toLower();
      if (scheme != u"http" && scheme != u"https")
        throw ToolError::general(QStringLiteral("Only http and https addresses can be fetched"));
    }
    // The limit covers the whole chain, address checks included: with 30 seconds allowed and 12
    // spent, the next hop gets 18.
    const auto left = request.limit - std::chrono::milliseconds(clock.elapsed());
    if (left <= std::chrono::milliseconds(0))
      throw ToolError::timeout(QStringLiteral("No response within %1 seconds").arg(request.limit.count() / 1000.0));
    auto sending = guardedSend(checked, request.method, request.headers, request.body, left, request.maxBytes, cancel);
    const GuardedHop answer = co_await std::move(sending);
    // A redirect status without a Location has nowhere to lead and is returned as the answer.
    if (guardedIsRedirect(answer.status) && !answer.location.isEmpty()) {
      if (hop >= kMaxRedirects) throw ToolError::general(QStringLiteral("Too many redirects"));
      // Resolved against the named URL, not the address connected to, so a relative Location keeps
      // the host name.
      const QUrl next = checked.url.resolved(QUrl::fromEncoded(answer.location));
      // Credentials never follow a redirect to another origin.
      if (guardedOriginOf(next) != guardedOriginOf(checked.url)) {
        guardedRemoveHeader(request.headers, "Authorization");
        guardedRemoveHeader(request.headers, "Proxy-Authorization");
        guardedRemoveHeader(request.headers, "Cookie");
      }
      // A 303 turns everything but HEAD into GET, 301 and 302 turn only POST, and 307 and 308
      // repeat the method and body unchanged.
      const bool toGet =
          answer.status == 303 ? request.method != "HEAD" : (answer.status <= 302 && request.method == "POST");
      if (toGet) {
        request.method = "GET";
        request.body.clear();
        guardedRemoveHeader(request.headers, "Content-Type");
      }
      address = next.toString(QUrl::FullyEncoded);
      continue;
    }
    // The URL returned is that of the last hop, which differs from the requested one after a
    // redirect.
    co_return GuardedHttpResponse{answer.status, answer.reason,    answer.contentType,
                                  answer.body,   answer.truncated, checked.url};
  }
}

QString decodeHttpBody(const QByteArray& body, const QByteArray& contentType, bool truncated) {
  const QList<QByteArray> parts = contentType.split(';');
  const QByteArray mime = parts.value(0).trimmed().toLower();
  QByteArray charset;
  for (qsizetype i = 1; i < parts.size(); ++i) {
    const QByteArray parameter = parts[i].trimmed();
    // The name is matched in any case but the value is cut from the original text: Charset="utf-8"
    // gives utf-8 once the quotes are off.
    if (parameter.toLower().startsWith("charset=")) {
      charset = parameter.mid(8).trimmed();
      if (charset.size() >= 2 && charset.startsWith('"') && charset.endsWith('"')) charset = charset.mid(1).chopped(1);
    }
  }
  // A cut body may end inside a character, such as the first of the two UTF-8 bytes of "é". The
  // default mode holds such a tail back without an error; stateless mode counts it as one, which
  // is right for a complete body.
  const QStringDecoder::Flags flags = truncated ? QStringDecoder::Flag::Default : QStringDecoder::Flag::Stateless;
  if (!charset.isEmpty()) {
    QStringDecoder declared(charset.constData(), flags);
    if (declared.isValid()) {
      // Decoding happens on conversion to QString, so the text must be stored before hasError is
      // asked.
      QString text = declared.decode(body);
      if (declared.hasError())
        throw ToolError::format(
            QStringLiteral("The response body is not valid %1 text").arg(QString::fromLatin1(charset)));
      return text;
    }
  } else if (mime == "application/json" || mime.endsWith("+json") || mime.startsWith("text/")) {
    // JSON is UTF-8 by definition, and so is nearly all text that names no charset; a body
    // that is not falls back to Latin-1 below, which reads any bytes.
    QStringDecoder implied(QStringDecoder::Utf8, flags);
    QString text = implied.decode(body);
    if (!implied.hasError()) return text;
  }
  // Reached for other types without a charset, for charsets Qt doesn't know, and for failed UTF-8
  // guesses. A known declared charset that doesn't fit the bytes has already thrown.
  QStringDecoder latin1(QStringDecoder::Latin1);
  QString text = latin1.decode(body);
  return text;
}

}  // namespace corvelle::app
