/*
 * Declares the interface through which a screen asks a server for its loaded models and unloads
 * them, with one implementation per kind of backend. Callers get a manager from forProfile, ask
 * supportsManagement first, and pass the LoadedModel values from listLoaded back to unload.
 */
#pragma once

#include "servers/ollama_profiles.h"

#include <QByteArray>
#include <QCoroTask>
#include <QList>
#include <QString>

#include <nlohmann/json_fwd.hpp>

#include <memory>
#include <optional>
#include <stdexcept>

namespace corvelle::app {

// One model a server holds in memory.
struct LoadedModel {
  QString name;
  // Unset when the server reports no usable size, which is different from a size of zero.
  std::optional<qint64> sizeBytes;
  // Set by the OpenAI-compatible listing and left unset by the Ollama one; unload requests use it
  // in preference to the name.
  std::optional<QString> instanceReference;
  bool operator==(const LoadedModel&) const = default;
};

class RemoteModelException : public std::runtime_error {
 public:
  // what() carries the class name as a prefix, while the message field keeps the bare text for
  // display.
  explicit RemoteModelException(const QString& message)
      : std::runtime_error(("RemoteModelException: " + message).toStdString()), message(message) {}
  QString message;
};

// Lists and unloads the models a server keeps loaded. Made per screen visit with fixed
// headers; listLoaded and unload fail only with RemoteModelException.
class RemoteModelManager {
 public:
  // Virtual because forProfile hands out a pointer to the base, through which the manager is
  // destroyed.
  virtual ~RemoteModelManager() = default;
  static std::unique_ptr<RemoteModelManager> forProfile(const OllamaProfile& profile, const HeaderMap& headers);

  // Never fails: any failure answers false.
  virtual QCoro::Task<bool> supportsManagement() = 0;
  virtual QCoro::Task<QList<LoadedModel>> listLoaded() = 0;
  virtual QCoro::Task<> unload(LoadedModel model) = 0;

 protected:
  RemoteModelManager(QString host, HeaderMap headers) : _host(std::move(host)), _headers(std::move(headers)) {}
  HeaderMap requestHeaders() const;
  // The implementations read both fields before their first co_await and not after it, so a
  // manager may be replaced while its request is running. Keep that order when changing them.
  QString _host;
  HeaderMap _headers;
};

class OllamaRemoteModelManager final : public RemoteModelManager {
 public:
  OllamaRemoteModelManager(QString host, HeaderMap headers) : RemoteModelManager(std::move(host), std::move(headers)) {}
  // Static and free of network access, like the other parse and build functions, so it can be
  // called with a plain byte array.
  static QList<LoadedModel> parsePs(const QByteArray& body);
  static nlohmann::ordered_json buildUnloadBody(const QString& name);
  QCoro::Task<bool> supportsManagement() override;
  QCoro::Task<QList<LoadedModel>> listLoaded() override;
  QCoro::Task<> unload(LoadedModel model) override;
};

class OpenAiCompatRemoteModelManager final : public RemoteModelManager {
 public:
  OpenAiCompatRemoteModelManager(QString host, HeaderMap headers)
      : RemoteModelManager(std::move(host), std::move(headers)) {}
  static QList<LoadedModel> parseLoadedModels(const QByteArray& body);
  static nlohmann::ordered_json buildUnloadBody(const LoadedModel& model);
  static bool looksLikeManagementApi(int status, const QByteArray& body);
  QCoro::Task<bool> supportsManagement() override;
  QCoro::Task<QList<LoadedModel>> listLoaded() override;
  QCoro::Task<> unload(LoadedModel model) override;
};

}  // namespace corvelle::app
