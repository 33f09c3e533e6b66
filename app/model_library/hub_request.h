#pragma once

// One GET of the model hub's REST API with a bounded body. Redirects are followed here, hop
// by hop, so the hub token is sent only while a hop is on the hub's host (and scheme); once a
// hop leaves the hub the token is not sent again.

#include <QByteArray>
#include <QCoroTask>
#include <QList>
#include <QPair>
#include <QString>
#include <QUrl>

#include <optional>

namespace corvelle::app {

struct HubReply {
  int status = 0;   // 0 when no answer came
  QString reason;   // the status line's reason phrase
  QByteArray body;  // whole, or empty when `error` is set
  QString error;    // transport failure, cut or oversized body; empty otherwise
  bool tooLarge = false;
  bool cut = false;
  QUrl finalUrl;
};

struct HubGetOptions {
  QList<QPair<QByteArray, QByteArray>> headers;
  std::optional<QString> token;  // sent as "Bearer <token>" to hub hops only
  qint64 maxBody = 16 * 1024 * 1024;
  int maxRedirects = 5;
  int timeoutMs = 60000;
};

// Whether the hub token may be sent to `url`.
bool hubTokenAllowedFor(const QUrl& url);

QCoro::Task<HubReply> hubGet(QUrl url, HubGetOptions options);

// The stored hub token, when one is set and non-empty.
std::optional<QString> storedHubToken();

}  // namespace corvelle::app
