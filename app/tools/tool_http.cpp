/*
 * Sends a tool's HTTP request and waits for the reply under a time limit and an optional cancel
 * token. toolHttpRequest starts the request and awaitToolReply suspends until it finishes; the
 * timer and the token both end the wait by aborting the reply and setting a flag in ToolReplyWait,
 * which toolHttpRequest turns into an error. The current token is one shared slot that Scope
 * objects swap in and out, so scopes must end in reverse order of creation.
 */
#include "tools/tool_http.h"

#include "app_services/http_client.h"
#include "platform/preferences.h"
#include "tools/tool_registry.h"

#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QTimer>

#include <QCoroNetworkReply>

namespace corvelle::app {

namespace {
std::shared_ptr<ToolCancelToken>& currentToken() {
  static std::shared_ptr<ToolCancelToken> token;
  return token;
}
}  // namespace

void ToolCancelToken::cancel() {
  // The flag is set before the signal, so a slot sees isCancelled() as true and a second cancel()
  // emits nothing.
  if (_cancelled) return;
  _cancelled = true;
  Q_EMIT cancelled();
}

std::shared_ptr<ToolCancelToken> ToolCancelToken::current() { return currentToken(); }

ToolCancelToken::Scope::Scope(std::shared_ptr<ToolCancelToken> token) : _previous(std::move(currentToken())) {
  currentToken() = std::move(token);
}

ToolCancelToken::Scope::~Scope() { currentToken() = std::move(_previous); }

// A token that has already fired does not emit again, so the caller checks isCancelled() before
// coming here.
QCoro::Task<ToolReplyWait> awaitToolReply(QPointer<QNetworkReply> reply, std::chrono::milliseconds limit,
                                          std::shared_ptr<ToolCancelToken> cancel) {
  ToolReplyWait wait;
  if (!reply) throw ToolError::general(QStringLiteral("Network error: the request was dropped"));
  QTimer timer;
  timer.setSingleShot(true);
  QObject::connect(&timer, &QTimer::timeout, reply, [&wait, reply] {
    wait.timedOut = true;
    if (reply) reply->abort();
  });
  timer.start(limit);
  QMetaObject::Connection onCancel;
  if (cancel) {
    onCancel = QObject::connect(cancel.get(), &ToolCancelToken::cancelled, reply, [&wait, reply] {
      wait.cancelled = true;
      if (reply) reply->abort();
    });
  }
  if (!reply->isFinished()) {
    // The wrapper must outlive the wait: its member coroutine keeps a pointer to it.
    auto wrapper = qCoro(reply.data());
    // -1 means no limit of QCoro's own; the timer above does the timing.
    auto finished = wrapper.waitForFinished(std::chrono::milliseconds(-1));
    co_await std::move(finished);
  }
  timer.stop();
  // The token can outlive this coroutine, and its slot writes to the local `wait`.
  if (onCancel) QObject::disconnect(onCancel);
  if (!reply) throw ToolError::general(QStringLiteral("Network error: the request was dropped"));
  co_return wait;
}

QCoro::Task<ToolHttpResponse> toolHttpRequest(QByteArray method, QUrl url, ToolHttpHeaders headers, QByteArray body,
                                              std::chrono::milliseconds limit,
                                              std::shared_ptr<ToolCancelToken> cancel) {
  if (cancel && cancel->isCancelled()) throw ToolError::general(QStringLiteral("Cancelled"));
  QNetworkRequest request(url);
  request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
  for (const auto& [name, value] : headers) request.setRawHeader(name, value);
  QPointer<QNetworkReply> reply = httpClient().sendCustomRequest(request, method, body);
  auto waiting = awaitToolReply(reply, limit, cancel);
  const ToolReplyWait wait = co_await std::move(waiting);
  ToolHttpResponse response;
  // Deletion waits for the event loop, so the reads below still work, and the throws below need no
  // cleanup of their own.
  reply->deleteLater();
  if (wait.cancelled) throw ToolError::general(QStringLiteral("Cancelled"));
  if (wait.timedOut)
    throw ToolError::timeout(QStringLiteral("No response within %1 seconds").arg(limit.count() / 1000.0));
  const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
  if (!status.isValid()) throw ToolError::general(QStringLiteral("Network error: ") + reply->errorString());
  response.status = status.toInt();
  response.body = reply->readAll();
  co_return response;
}

// The fallback loses its trailing slashes too: "host/api//" becomes "host/api".
QString toolEndpoint(const QString& key, const QString& fallback) {
  QString base = platform::Preferences::instance().getString(key).value_or(QString()).trimmed();
  if (base.isEmpty()) base = fallback;
  while (base.endsWith(u'/')) base.chop(1);
  return base;
}

}  // namespace corvelle::app
