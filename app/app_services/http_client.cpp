#include "app_services/http_client.h"

#include "chat_session/session_state.h"
#include "platform/preferences.h"

#include <QNetworkReply>
#include <QSslError>
#include <QUrl>

namespace corvelle::app {

namespace {
bool& installedFlag() {
  static bool f = false;
  return f;
}
std::function<QStringList()>& hostsProvider() {
  static std::function<QStringList()> p;
  return p;
}
}  // namespace

void OllamaHttpOverrides::install() { installedFlag() = true; }
bool OllamaHttpOverrides::installed() { return installedFlag(); }

void OllamaHttpOverrides::setServerHostsProvider(std::function<QStringList()> provider) {
  hostsProvider() = std::move(provider);
}

bool OllamaHttpOverrides::acceptsRejectedCertificateFor(const QString& host) {
  auto* prefs = session().sharedPrefs;
  // Read at every connection so that switching the preference applies to the next one.
  if (!prefs || !prefs->getBool(QStringLiteral("allowSelfSignedCerts"), false)) return false;
  if (!hostsProvider()) return false;
  for (const QString& address : hostsProvider()()) {
    QUrl url(address.contains(QLatin1String("://")) ? address : QStringLiteral("http://") + address);
    if (!url.host().isEmpty() && url.host().compare(host, Qt::CaseInsensitive) == 0) return true;
  }
  return false;
}

QNetworkAccessManager* OllamaHttpOverrides::createHttpClient(QObject* parent) {
  auto* client = new QNetworkAccessManager(parent);
  QObject::connect(client, &QNetworkAccessManager::sslErrors, client,
                   [](QNetworkReply* reply, const QList<QSslError>& errors) {
                     if (acceptsRejectedCertificateFor(reply->url().host())) reply->ignoreSslErrors(errors);
                   });
  return client;
}

QNetworkAccessManager& httpClient() {
  static QNetworkAccessManager* client = OllamaHttpOverrides::createHttpClient();
  return *client;
}

}  // namespace corvelle::app
