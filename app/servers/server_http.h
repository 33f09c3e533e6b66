#pragma once

#include "app_services/reply_stream.h"
#include "servers/ollama_profiles.h"

#include <QByteArray>
#include <QCoroTask>
#include <QString>
#include <QUrl>

#include <chrono>
#include <optional>
#include <stdexcept>

class QNetworkAccessManager;

namespace corvelle::app {

// A failure below HTTP when talking to a self-hosted server: no connection or a time-out.
// The text never holds the request's headers.
class ServerHttpError : public std::runtime_error {
 public:
  ServerHttpError(const QString& text, bool timedOut = false)
      : std::runtime_error(text.toStdString()), timedOut(timedOut) {}
  bool timedOut;
};

// Time limits of the server wires; one process-wide record so tests can shorten them.
struct ServerWireLimits {
  std::chrono::milliseconds chat{120000};        // a non-streamed completion, or a stream's head
  std::chrono::milliseconds modelList{10000};    // model lists and loaded-model lists
  std::chrono::milliseconds probe{5000};         // reachability and management probes
  std::chrono::milliseconds unload{15000};       // one unload
  std::chrono::milliseconds deleteModel{30000};  // removing a model from an Ollama server
};
ServerWireLimits& serverWireLimits();

// The base address of a server: surrounding white space removed and one trailing "/".
QString serverBase(const QString& host);

struct ServerResponse {
  int status = 0;
  QByteArray body;
};

// One request whose whole exchange, body included, must end within `limit`. Goes through
// the app's shared client unless `client` is given. Redirects are not followed.
QCoro::Task<ServerResponse> serverRequest(QByteArray method, QUrl url, HeaderMap headers, QByteArray body,
                                          std::chrono::milliseconds limit, QNetworkAccessManager* client = nullptr);

// One streamed request on the shared client unless `client` is given. Its failures throw
// ServerHttpError.
class ServerStream : public ReplyStream {
 public:
  explicit ServerStream(QNetworkAccessManager* client = nullptr);

  // Sends and waits for the response head within `headLimit`.
  QCoro::Task<> send(QByteArray method, QUrl url, HeaderMap headers, QByteArray body,
                     std::optional<std::chrono::milliseconds> headLimit);

 private:
  [[noreturn]] void throwTimedOut(Wait wait, std::chrono::milliseconds limit) const override;
  [[noreturn]] void throwFailure() const override;
};

}  // namespace corvelle::app
