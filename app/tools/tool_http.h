#pragma once

#include <QByteArray>
#include <QCoroTask>
#include <QList>
#include <QObject>
#include <QPair>
#include <QPointer>
#include <QString>
#include <QUrl>

#include <chrono>
#include <memory>

class QNetworkReply;

namespace corvelle::app {

// Lets the executor stop a tool's work when its time is up. A tool's call starts running at
// once, so the token current at that moment (ToolCancelToken::current()) belongs to it:
// tools take it before their first suspension and give it to their requests.
class ToolCancelToken : public QObject {
  Q_OBJECT
 public:
  bool isCancelled() const { return _cancelled; }
  void cancel();

  // The token of the call being started; null outside the executor.
  static std::shared_ptr<ToolCancelToken> current();

  // Makes `token` current for its lifetime.
  class Scope {
   public:
    explicit Scope(std::shared_ptr<ToolCancelToken> token);
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    std::shared_ptr<ToolCancelToken> _previous;
  };

 Q_SIGNALS:
  void cancelled();

 private:
  bool _cancelled = false;
};

using ToolHttpHeaders = QList<QPair<QByteArray, QByteArray>>;

struct ToolHttpResponse {
  int status = 0;
  QByteArray body;
};

// The user agent of the built-in web tools.
inline constexpr const char* kToolUserAgent = "Corvelle/1.0 (AI Assistant)";

// One request through the app's shared HTTP client. Throws ToolError::timeout when `limit`
// passes, ToolError::general("Network error: …") when no response arrives, and
// ToolError::general("Cancelled") when `cancel` fires. Any status is a response.
QCoro::Task<ToolHttpResponse> toolHttpRequest(QByteArray method, QUrl url, ToolHttpHeaders headers, QByteArray body,
                                              std::chrono::milliseconds limit,
                                              std::shared_ptr<ToolCancelToken> cancel = nullptr);

// How waiting for a reply ended: it finished, or it was aborted by the time limit or `cancel`.
struct ToolReplyWait {
  bool timedOut = false;
  bool cancelled = false;
};

// Waits until `reply` finishes, aborting it when `limit` passes or `cancel` fires. Throws
// ToolError::general("Network error: the request was dropped") when the reply is gone.
QCoro::Task<ToolReplyWait> awaitToolReply(QPointer<QNetworkReply> reply, std::chrono::milliseconds limit,
                                          std::shared_ptr<ToolCancelToken> cancel);

// A base address from the preference `key` when it holds text, else `fallback`; without a
// trailing "/".
QString toolEndpoint(const QString& key, const QString& fallback);

}  // namespace corvelle::app
