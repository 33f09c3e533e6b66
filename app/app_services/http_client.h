#pragma once

#include <QNetworkAccessManager>
#include <QStringList>

#include <functional>

namespace corvelle::app {

// The app-wide HTTP client policy, installed once at start-up: every client the app makes
// comes from createHttpClient(). A server certificate the system rejects is accepted only
// when the person allowed self-signed certificates ("allowSelfSignedCerts") and the
// connection goes to the host of one of the saved server profiles.
class OllamaHttpOverrides {
 public:
  static void install();
  static bool installed();

  // The hosts of the saved server profiles; the server-profile store supplies them.
  static void setServerHostsProvider(std::function<QStringList()> provider);

  // A new client under the policy; the caller owns it.
  static QNetworkAccessManager* createHttpClient(QObject* parent = nullptr);

  // Whether a rejected certificate for `host` may be accepted now.
  static bool acceptsRejectedCertificateFor(const QString& host);
};

// The one shared client of the UI thread, created on first use.
QNetworkAccessManager& httpClient();

}  // namespace corvelle::app
