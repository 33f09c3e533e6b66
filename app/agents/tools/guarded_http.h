#pragma once

#include "tools/tool_http.h"

#include <QByteArray>
#include <QCoroTask>
#include <QString>
#include <QUrl>

#include <chrono>

namespace corvelle::app {

struct GuardedHttpRequest {
  QByteArray method = "GET";
  QString url;
  ToolHttpHeaders headers;
  QByteArray body;
  std::chrono::milliseconds limit{15000};
  // Reading stops past this many body bytes; the response is then marked truncated.
  qint64 maxBytes = 1 << 20;
  // False only for a service the person configured: its address skips the guard.
  bool guarded = true;
};

struct GuardedHttpResponse {
  int status = 0;
  QString reason;
  QByteArray contentType;
  QByteArray body;
  bool truncated = false;
  QUrl url;  // the last hop's address
};

// One request to an outside address: every hop passes UrlGuard first (redirects are followed
// here, at most five), each connection goes to the address that was checked, and the body is
// capped while it arrives. Throws UrlGuardException for a refused hop and ToolError for a
// time-out or network failure; any final status is a response.
QCoro::Task<GuardedHttpResponse> guardedHttpRequest(GuardedHttpRequest request);

// The body as text: by its declared charset (a body that does not decode under it fails with
// ToolError); without one, JSON and text as UTF-8 when they are; anything else as Latin-1.
// With `truncated`, an incomplete last character is dropped rather than failing.
QString decodeHttpBody(const QByteArray& body, const QByteArray& contentType, bool truncated);

}  // namespace corvelle::app
