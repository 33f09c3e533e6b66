#pragma once

#include <QCoroTask>
#include <QString>
#include <QVariantMap>

#include <nlohmann/json.hpp>

#include <optional>
#include <stdexcept>

namespace corvelle::app {

class AuthBackend;

// Event parameters: text keys to texts or integers, in the order they were added.
using AnalyticsParams = nlohmann::ordered_json;

// A callable function's own failure: its code ("not-found", "internal", ...) and its message,
// which may be empty.
class CloudFunctionError : public std::runtime_error {
 public:
  CloudFunctionError(QString code, QString message)
      : std::runtime_error((message.isEmpty() ? code : message).toStdString()),
        code(std::move(code)),
        message(std::move(message)) {}
  QString code;
  QString message;
};

// The analytics back end. Calls hand the data over and may throw; the facade catches.
class AnalyticsBackend {
 public:
  virtual ~AnalyticsBackend() = default;
  virtual void setCollectionEnabled(bool enabled) = 0;
  virtual void logEvent(const QString& name, const AnalyticsParams& params) = 0;
  virtual void setUserProperty(const QString& name, const QString& value) = 0;
  virtual void setUserId(const std::optional<QString>& id) = 0;
};

// The crash-report back end. Calls may throw; the facade catches.
class CrashReportBackend {
 public:
  virtual ~CrashReportBackend() = default;
  virtual void setUserIdentifier(const QString& id) = 0;
  virtual void setCustomKey(const QString& key, const QString& value) = 0;
  virtual void log(const QString& line) = 0;
  virtual void recordError(const QString& error, const QString& stack, const QString& reason, bool fatal) = 0;
};

// The outside cloud services as one seam: the app, analytics, crash reports, accounts and
// callable functions. This build links none, so instance() is null: start-up leaves the
// services off and every entry that needs them stays hidden.
class CloudBackend {
 public:
  virtual ~CloudBackend() = default;

  // Starts the cloud app; throws when it cannot.
  virtual QCoro::Task<> initializeApp() = 0;
  virtual AnalyticsBackend* analytics() = 0;
  virtual CrashReportBackend* crashReports() = 0;
  virtual AuthBackend* auth() = 0;
  // Calls a callable function; throws on any failure. The answer is not read.
  virtual QCoro::Task<> callFunction(const QString& name, const QVariantMap& payload) = 0;
  // The same, giving the answer's data; a back end that cannot read answers gives none.
  virtual QCoro::Task<QVariantMap> callFunctionForData(QString name, QVariantMap payload);

  static CloudBackend* instance();
  // Not owned; the caller keeps it alive while it is installed.
  static void setInstance(CloudBackend* backend);
};

}  // namespace corvelle::app
