#pragma once

#include "servers/ollama_profiles.h"

#include <QByteArray>
#include <QCoroAsyncGenerator>
#include <QCoroTask>
#include <QDateTime>
#include <QList>
#include <QString>
#include <QStringList>

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <optional>

namespace corvelle::app {

// What a model of an Ollama server can do, judged by its name.
struct ModelCapability {
  QString label;
  QString description;
  QString icon;   // Material icon name
  QString color;  // "#RRGGBB"
  QStringList fragments;
};
// Built on each call so that the texts follow the app's language.
QList<ModelCapability> modelCapabilities();

// The server answered the model listing with a status other than 200; what() is the text a
// person sees.
class ModelListStatusError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One model of an Ollama server's "/api/tags" listing.
struct OllamaModel {
  QString name;
  qint64 size = 0;
  QDateTime modifiedAt;
  QStringList families;

  // Throws std::invalid_argument for a missing or mistyped "name", "size", "digest" or
  // "modified_at".
  static OllamaModel fromJson(const nlohmann::ordered_json& element);
  QList<ModelCapability> capabilities() const;
  QString sizeFormatted() const;
  QString modifiedFormatted(const QDateTime& now = QDateTime::currentDateTimeUtc()) const;
};

// "4.3 GB", "512 B", "50.0 B": one decimal below 100, units up to TB.
QString formatModelSize(qint64 bytes);
// Loaded-model subtitle: empty without a positive size, else GB with one decimal or MB.
QString formatLoadedSize(std::optional<qint64> bytes);
// Pull progress: B, then KB, MB, GB with one decimal.
QString formatPullBytes(qint64 bytes);

// The request headers of the chat session's server (the active profile's headers).
HeaderMap sessionServerHeaders();
// round(10 × "timeoutMultiplier") seconds; the multiplier reads 1.0 when unset.
std::chrono::seconds ollamaRequestTimeout();

// The Ollama routes of one server. Requests carry `headers` after "Content-Type".
class OllamaServerApi {
 public:
  OllamaServerApi(QString host, HeaderMap headers) : _host(std::move(host)), _headers(std::move(headers)) {}
  // The server of the chat session: its host (none when unset) and its headers.
  static std::optional<OllamaServerApi> forSession();

  // "/api/tags"; every element must read (a bad one fails the whole listing). Throws
  // ModelListStatusError for another status.
  QCoro::Task<QList<OllamaModel>> listModels(std::chrono::milliseconds limit);
  // "/api/tags" leniently: each element's "model" (else "name") and its families.
  QCoro::Task<QList<OllamaModel>> listModelNames(std::chrono::milliseconds limit);
  // "/api/show": the reply object; none for a status other than 200.
  QCoro::Task<std::optional<nlohmann::ordered_json>> showModel(QString name);
  // "/api/delete": the status.
  QCoro::Task<int> deleteModel(QString name);

  struct PullProgress {
    QString status;
    qint64 completed = 0;
    qint64 total = 0;
  };
  // "/api/pull" streamed: one item a JSON line. Throws when the server fails, the
  // connection breaks, or no line arrives within `inactivity`.
  QCoro::AsyncGenerator<PullProgress> pull(QString model, std::chrono::milliseconds inactivity);

  const QString& host() const { return _host; }

 private:
  HeaderMap requestHeaders() const;
  QString _host;
  HeaderMap _headers;
};

}  // namespace corvelle::app
