#include "settings/support_config.h"

#include "platform/preferences.h"

#include <QRegularExpression>

namespace corvelle::app {

namespace {

QString stored(const char* key) {
  if (!platform::Preferences::isOpen()) return {};
  return platform::Preferences::instance().getString(QString::fromLatin1(key), QString()).trimmed();
}

// A web address the app may hand to the browser or post to; anything else reads as unset.
QUrl webAddress(const QString& text) {
  const QUrl url(text, QUrl::StrictMode);
  if (!url.isValid() || url.host().isEmpty()) return {};
  const QString scheme = url.scheme().toLower();
  return scheme == QStringLiteral("https") || scheme == QStringLiteral("http") ? url : QUrl();
}

// Where reports may go: HTTPS, or plain HTTP only on this machine, since a report carries the
// person's name and address.
QUrl reportAddress(const QUrl& url) {
  if (!url.isValid() || url.scheme().compare(QStringLiteral("https"), Qt::CaseInsensitive) == 0) return url;
  const QString host = url.host().toLower();
  const bool loopback =
      host == QStringLiteral("127.0.0.1") || host == QStringLiteral("localhost") || host == QStringLiteral("::1");
  return loopback ? url : QUrl();
}

}  // namespace

SupportConfig supportConfig() {
  SupportConfig config;
  config.website = webAddress(stored("support.website_url"));
  config.contactEndpoint = reportAddress(webAddress(stored("support.contact_endpoint")));
  static const QRegularExpression mail(
      QStringLiteral("^[^\\s@<>()\\[\\]\\\\,;:\"]+@[^\\s@<>()\\[\\]\\\\,;:\"]+\\.[A-Za-z]{2,}$"));
  const QString email = stored("support.email");
  if (email.size() <= 254 && mail.match(email).hasMatch()) config.supportEmail = email;
  return config;
}

}  // namespace corvelle::app
