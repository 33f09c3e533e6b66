/*
 * Fetches one URL over HTTP as a coroutine and returns a reply whose body is either whole or
 * empty. hubGet issues a fresh request for each redirect hop, asks hubTokenAllowedFor whether the
 * token may go along, and gathers the body in signal handlers while it is suspended. Once a reply
 * has finished, its outcome is checked in a fixed order: size, redirect, transport, then announced
 * length. storedHubToken gives callers a token to put in the options; hubGet does not look it up
 * itself.
 */
#include "model_library/hub_request.h"

#include "model_library/custom_model_manager.h"
#include "model_library/model_hub.h"

#include "app_services/http_client.h"
#include "l10n/gen/app_localizations.h"

#include <QCoroNetworkReply>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>

namespace corvelle::app {

bool hubTokenAllowedFor(const QUrl& url) {
  if (!ModelHub::isHubUrl(url)) return false;
  // No credential over a weaker scheme than the hub's own.
  return url.scheme().toLower() == QUrl(ModelHub::baseUrl()).scheme().toLower();
}

std::optional<QString> storedHubToken() {
  auto token = CustomModelManager::instance().getHuggingFaceToken();
  if (!token || token->isEmpty()) return std::nullopt;
  return token;
}

namespace {
// A refused connection has code 1 and counts; a 404 arrives as ContentNotFoundError, 203, and does
// not, so hubGet returns it with its status and body and an empty error. Callers have to look at
// the status too.
bool isTransportError(QNetworkReply::NetworkError e) {
  // Errors below 100 are the connection's own; the others carry an HTTP answer.
  return e != QNetworkReply::NoError && int(e) < 100;
}
}  // namespace

// Both arguments are taken by value because the coroutine still reads them after it has been
// suspended.
QCoro::Task<HubReply> hubGet(QUrl url, HubGetOptions options) {
  HubReply out;
  bool tokenOn = options.token.has_value();
  for (int hop = 0;; ++hop) {
    QNetworkRequest req(url);
    req.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    req.setHeader(QNetworkRequest::UserAgentHeader, QByteArrayLiteral("Corvelle/1.0"));
    for (const auto& [k, v] : options.headers) req.setRawHeader(k, v);
    if (tokenOn && hubTokenAllowedFor(url)) {
      req.setRawHeader("Authorization", QByteArrayLiteral("Bearer ") + options.token->toUtf8());
    } else {
      tokenOn = false;
    }
    if (options.timeoutMs > 0) req.setTransferTimeout(options.timeoutMs);
    QNetworkReply* reply = httpClient().get(req);
    bool tooLarge = false;
    QByteArray body;
    const qint64 cap = options.maxBody;
    // The body is taken as it arrives, so Qt holds little and the cap holds for any length.
    reply->setReadBufferSize(1024 * 1024);
    QObject::connect(reply, &QNetworkReply::readyRead, reply, [reply, cap, &tooLarge, &body]() {
      if (tooLarge) return;
      body += reply->readAll();
      if (body.size() > cap) {
        tooLarge = true;
        body.clear();
        reply->abort();
      }
    });
    QObject::connect(reply, &QNetworkReply::metaDataChanged, reply, [reply, cap, &tooLarge]() {
      const qint64 announced = reply->header(QNetworkRequest::ContentLengthHeader).toLongLong();
      if (announced > cap && !tooLarge) {
        tooLarge = true;
        reply->abort();
      }
    });
    co_await reply;
    // The handlers hold references to this pass's tooLarge and body, while the reply lives on
    // until the event loop deletes it, so they must be detached before those locals go.
    QObject::disconnect(reply, nullptr, reply, nullptr);
    reply->deleteLater();
    out.finalUrl = url;
    const QVariant statusAttr = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    out.status = statusAttr.isValid() ? statusAttr.toInt() : 0;
    out.reason = QString::fromUtf8(reply->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toByteArray());
    // Tested before the transport error, since abort() also leaves an error on the reply and the
    // result would read as a cut answer.
    if (tooLarge) {
      out.tooLarge = true;
      out.error = AppLocalizations::current().hubAnswerTooLarge();
      co_return out;
    }
    if (out.status >= 300 && out.status < 400 && out.status != 304) {
      const QByteArray location = reply->rawHeader("Location");
      const QUrl next = url.resolved(QUrl::fromEncoded(location));
      if (location.isEmpty() || !next.isValid() ||
          (next.scheme() != QLatin1String("http") && next.scheme() != QLatin1String("https"))) {
        out.error = AppLocalizations::current().hubBadRedirect();
        co_return out;
      }
      // With maxRedirects at 5, hops 0 to 4 may redirect and a redirect on hop 5 fails, so at most
      // six requests go out.
      if (hop + 1 > options.maxRedirects) {
        out.error = AppLocalizations::current().hubTooManyRedirects();
        co_return out;
      }
      url = next;
      continue;
    }
    if (out.status == 0 || isTransportError(reply->error())) {
      const bool cutOff = out.status != 0;
      out.cut = cutOff;
      const QString why = reply->errorString();
      out.error = cutOff ? AppLocalizations::current().hubAnswerCut() : why;
      co_return out;
    }
    // Picks up bytes no readyRead handler took; they bypassed its cap check, so the size is tested
    // again.
    body += reply->readAll();
    if (body.size() > cap) {
      out.tooLarge = true;
      out.error = AppLocalizations::current().hubAnswerTooLarge();
      co_return out;
    }
    out.body = std::move(body);
    const QVariant announced = reply->header(QNetworkRequest::ContentLengthHeader);
    if (announced.isValid() && announced.toLongLong() != out.body.size()) {
      out.cut = true;
      out.body.clear();
      out.error = AppLocalizations::current().hubAnswerCut();
    }
    co_return out;
  }
}

}  // namespace corvelle::app
