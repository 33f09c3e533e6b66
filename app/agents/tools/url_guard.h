#pragma once

#include <QCoroTask>
#include <QHostAddress>
#include <QList>
#include <QString>
#include <QUrl>

#include <functional>
#include <optional>
#include <stdexcept>

namespace corvelle::app {

// A URL refused before any request: the display text is "Blocked URL \"<url>\": <reason>".
class UrlGuardException : public std::runtime_error {
 public:
  UrlGuardException(QString url, QString reason);
  const QString& url() const { return _url; }
  const QString& reason() const { return _reason; }
  QString displayText() const;

 private:
  QString _url;
  QString _reason;
};

// A URL that passed the guard, and the address the request must connect to: the one that was
// checked, so a name that resolves differently a moment later cannot redirect the connection.
struct CheckedUrl {
  QUrl url;
  QHostAddress address;
};

// Keeps the web tools away from the person's own machine and network: only http and https,
// no local host names, and no private, loopback, link-local, shared, multicast or reserved
// address, however the host is written and whatever its name resolves to.
class UrlGuard {
 public:
  // The addresses of a name in the resolver's order; throws when the lookup fails.
  using Resolver = std::function<QCoro::Task<QList<QHostAddress>>(QString host)>;

  static QCoro::Task<QUrl> validate(QString url);
  static QCoro::Task<CheckedUrl> check(QString url);

  static bool isBlocked(const QHostAddress& address);
  // The classic inet_aton forms: 1 to 4 parts, each decimal, 0x-hexadecimal or 0-octal.
  static std::optional<QHostAddress> parseObfuscatedIpv4(const QString& host);

  // Tests only; no preference reaches these. The resolver replaces the system's; the exempt
  // origin is one host name and port whose loopback addresses pass, so tests can talk to a
  // peer on 127.0.0.1 through the whole guarded path. A literal address is never exempt.
  static void setResolverForTesting(Resolver resolver);
  static void setExemptOriginForTesting(const QString& host, int port);
  static void resetForTesting();
};

}  // namespace corvelle::app
