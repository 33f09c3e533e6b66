/*
 * Decides whether a URL may be requested and which address the connection must use. check() parses
 * the text and limits the scheme, then takes one of two paths: a host that reads as an IP address
 * is judged directly, while a name is refused by itself or resolved and judged by its addresses.
 * validate() runs the same check and drops the address. The resolver and the exempt origin live in
 * one process-wide object without a lock, so they have to be set before checks run.
 */
#include "agents/tools/url_guard.h"

#include <QCoreApplication>
#include <QCoroFuture>
#include <QHostInfo>
#include <QPromise>

#include <array>
#include <memory>

namespace corvelle::app {

namespace {

// An empty resolver means the system lookup, and an empty exemptHost switches the exemption off
// whatever the port is.
struct GuardSeams {
  UrlGuard::Resolver resolver;
  QString exemptHost;
  int exemptPort = -1;
};

GuardSeams& guardSeams() {
  static GuardSeams s;
  return s;
}

// Turns the callback lookup into something to await. QPromise cannot be copied, so the callback
// holds it through a shared pointer. The application object is the context, so the callback runs
// in that object's thread and needs its event loop running.
QCoro::Task<QList<QHostAddress>> guardSystemResolve(QString host) {
  auto promise = std::make_shared<QPromise<QHostInfo>>();
  promise->start();
  QFuture<QHostInfo> future = promise->future();
  QHostInfo::lookupHost(host, QCoreApplication::instance(), [promise](const QHostInfo& info) {
    promise->addResult(info);
    promise->finish();
  });
  const QHostInfo info = co_await future;
  if (info.error() != QHostInfo::NoError) throw std::runtime_error(info.errorString().toStdString());
  co_return info.addresses();
}

bool guardBlockedIpv4(quint32 a) {
  const quint32 first = a >> 24;
  const quint32 second = (a >> 16) & 0xFF;
  if (first == 0 || first == 10 || first == 127) return true;
  if (first == 172 && second >= 16 && second <= 31) return true;
  if (first == 192 && second == 168) return true;
  if (first == 169 && second == 254) return true;
  if (first == 100 && second >= 64 && second <= 127) return true;
  return first >= 224;
}

quint32 guardIpv4At(const Q_IPV6ADDR& b, int offset) {
  return (quint32(b[offset]) << 24) | (quint32(b[offset + 1]) << 16) | (quint32(b[offset + 2]) << 8) |
         quint32(b[offset + 3]);
}

bool guardZeros(const Q_IPV6ADDR& b, int from, int to) {
  for (int i = from; i < to; ++i)
    if (b[i] != 0) return false;
  return true;
}

// An address that carries an IPv4 peer is judged by the IPv4 rules, so 2002:a00:1:: is refused for
// its embedded 10.0.0.1. The tests run from the longest zero prefix down, and an address that
// matches none of them passes.
bool guardBlockedIpv6(const Q_IPV6ADDR& b) {
  // ::/96: unspecified, loopback and the old IPv4-compatible form, none of them a public peer.
  if (guardZeros(b, 0, 12)) return true;
  // IPv4-mapped (::ffff:a.b.c.d) and IPv4-translated (::ffff:0:a.b.c.d) carry an IPv4 peer.
  if (guardZeros(b, 0, 10) && b[10] == 0xFF && b[11] == 0xFF) return guardBlockedIpv4(guardIpv4At(b, 12));
  if (guardZeros(b, 0, 8) && b[8] == 0xFF && b[9] == 0xFF && b[10] == 0 && b[11] == 0)
    return guardBlockedIpv4(guardIpv4At(b, 12));
  // NAT64 prefixes translate to the embedded IPv4 address; the local-use one is never public.
  if (b[0] == 0x00 && b[1] == 0x64 && b[2] == 0xFF && b[3] == 0x9B) {
    if (guardZeros(b, 4, 12)) return guardBlockedIpv4(guardIpv4At(b, 12));
    // Any other address starting with these four bytes falls through to the tests below.
    if (b[4] == 0x00 && b[5] == 0x01) return true;
  }
  // 6to4 and Teredo tunnel to an embedded IPv4 address.
  if (b[0] == 0x20 && b[1] == 0x02) return guardBlockedIpv4(guardIpv4At(b, 2));
  // Teredo stores the client's IPv4 address with its bits inverted: an ending of f5ff:fffe means
  // 10.0.0.1.
  if (b[0] == 0x20 && b[1] == 0x01 && b[2] == 0x00 && b[3] == 0x00) return guardBlockedIpv4(~guardIpv4At(b, 12));
  if ((b[0] & 0xFE) == 0xFC) return true;                  // unique local
  if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) return true;  // link-local
  if (b[0] == 0xFE && (b[1] & 0xC0) == 0xC0) return true;  // old site-local
  return b[0] == 0xFF;                                     // multicast
}

// The prefix picks the base: "0x1f" is 31, "017" is 15, and a lone "0" is decimal. "08" fails
// because 8 is no octal digit. Signs are refused in each branch rather than left to the number
// parser.
std::optional<quint64> guardParsePart(const QString& part) {
  if (part.isEmpty()) return std::nullopt;
  bool ok = false;
  quint64 value = 0;
  // Only ASCII digits count: QString's number parsing would accept other forms.
  for (const QChar c : part)
    if (c.unicode() > 0x7F) return std::nullopt;
  if (part.startsWith(QLatin1String("0x"), Qt::CaseInsensitive)) {
    const QString digits = part.mid(2);
    if (digits.isEmpty() || digits.startsWith(u'+') || digits.startsWith(u'-')) return std::nullopt;
    value = digits.toULongLong(&ok, 16);
  } else if (part.size() > 1 && part.startsWith(u'0')) {
    const QString digits = part.mid(1);
    if (digits.startsWith(u'+') || digits.startsWith(u'-')) return std::nullopt;
    value = digits.toULongLong(&ok, 8);
  } else {
    if (part.startsWith(u'+') || part.startsWith(u'-')) return std::nullopt;
    value = part.toULongLong(&ok, 10);
  }
  if (!ok) return std::nullopt;
  return value;
}

const QStringList& guardLocalNames() {
  static const QStringList names = {"localhost", "localhost.localdomain", "ip6-localhost", "ip6-loopback"};
  return names;
}

const QStringList& guardLocalSuffixes() {
  static const QStringList suffixes = {".local", ".internal", ".localhost"};
  return suffixes;
}

}  // namespace

UrlGuardException::UrlGuardException(QString url, QString reason)
    : std::runtime_error(QStringLiteral("Blocked URL \"%1\": %2").arg(url, reason).toStdString()),
      _url(std::move(url)),
      _reason(std::move(reason)) {}

QString UrlGuardException::displayText() const { return QStringLiteral("Blocked URL \"%1\": %2").arg(_url, _reason); }

bool UrlGuard::isBlocked(const QHostAddress& address) {
  switch (address.protocol()) {
    case QAbstractSocket::IPv4Protocol:
      return guardBlockedIpv4(address.toIPv4Address());
    case QAbstractSocket::IPv6Protocol:
      return guardBlockedIpv6(address.toIPv6Address());
    // An address of no known protocol, such as a default-constructed one, is refused.
    default:
      return true;
  }
}

std::optional<QHostAddress> UrlGuard::parseObfuscatedIpv4(const QString& host) {
  const QStringList parts = host.split(u'.');
  if (parts.size() > 4) return std::nullopt;
  std::array<quint64, 4> values{};
  for (qsizetype i = 0; i < parts.size(); ++i) {
    const auto value = guardParsePart(parts[i]);
    if (!value) return std::nullopt;
    values[i] = *value;
  }
  const qsizetype n = parts.size();
  quint64 address = 0;
  if (n == 1) {
    address = values[0];
  } else {
    for (qsizetype i = 0; i < n - 1; ++i) {
      if (values[i] > 255) return std::nullopt;
      address |= values[i] << (8 * (3 - i));
    }
    // With two parts the last one may use 24 bits, with three 16 bits, with four 8 bits.
    const quint64 limit = quint64(1) << (8 * (4 - (n - 1)));
    if (values[n - 1] >= limit) return std::nullopt;
    address |= values[n - 1];
  }
  // Only the one-part form can exceed 32 bits here, since the others were limited part by part.
  if (address > 0xFFFFFFFFull) return std::nullopt;
  return QHostAddress(static_cast<quint32>(address));
}

QCoro::Task<QUrl> UrlGuard::validate(QString url) {
  auto checking = check(std::move(url));
  const CheckedUrl checked = co_await std::move(checking);
  co_return checked.url;
}

QCoro::Task<CheckedUrl> UrlGuard::check(QString text) {
  const QUrl url(text, QUrl::TolerantMode);
  if (text.trimmed().isEmpty() || !url.isValid()) throw UrlGuardException(text, QStringLiteral("not a valid URL"));
  const QString scheme = url.scheme().toLower();
  if (scheme != u"http" && scheme != u"https")
    throw UrlGuardException(text, QStringLiteral("only http and https are allowed (got \"%1\")").arg(url.scheme()));
  QString host = url.host(QUrl::FullyDecoded).toLower();
  // A fully qualified name ("localhost.", "127.0.0.1.") names the same host as without the dot.
  while (host.endsWith(u'.')) host.chop(1);
  if (host.isEmpty()) throw UrlGuardException(text, QStringLiteral("no host"));

  // The two parsers may read one host differently, so both readings are kept and a single blocked
  // one is enough to refuse the URL.
  QList<QHostAddress> literal;
  QHostAddress standard;
  if (standard.setAddress(host)) literal << standard;
  if (const auto obfuscated = parseObfuscatedIpv4(host); obfuscated && !literal.contains(*obfuscated))
    literal << *obfuscated;
  if (!literal.isEmpty()) {
    for (const QHostAddress& address : literal)
      if (isBlocked(address))
        throw UrlGuardException(text, QStringLiteral("private or reserved address ") + address.toString());
    co_return CheckedUrl{url, literal.first()};
  }

  const auto quotedHost = QStringLiteral("host \"%1\" ").arg(host);
  // Local names are refused before the lookup, so no query is sent for them. The suffixes include
  // the dot: "printer.local" matches, "mylocal" does not.
  bool local = guardLocalNames().contains(host);
  for (const QString& suffix : guardLocalSuffixes()) local = local || host.endsWith(suffix);
  if (local) throw UrlGuardException(text, quotedHost + QStringLiteral("names a local or private service"));

  QList<QHostAddress> addresses;
  try {
    // The lookup is started and awaited inside the try, so a failure at either point becomes the
    // same refusal; the resolver's own message is dropped.
    auto lookup = guardSeams().resolver ? guardSeams().resolver(host) : guardSystemResolve(host);
    addresses = co_await std::move(lookup);
  } catch (const std::exception&) {
    throw UrlGuardException(text, quotedHost + QStringLiteral("could not be resolved"));
  }
  if (addresses.isEmpty()) throw UrlGuardException(text, quotedHost + QStringLiteral("resolved to no addresses"));
  const bool exempt = !guardSeams().exemptHost.isEmpty() && host == guardSeams().exemptHost &&
                      url.port(scheme == u"https" ? 443 : 80) == guardSeams().exemptPort;
  // One blocked address refuses the whole name, even when the others are public.
  for (const QHostAddress& address : addresses) {
    if (exempt && address.isLoopback()) continue;
    if (isBlocked(address))
      throw UrlGuardException(text, quotedHost + QStringLiteral("resolves to private address ") + address.toString());
  }
  co_return CheckedUrl{url, addresses.first()};
}

void UrlGuard::setResolverForTesting(Resolver resolver) { guardSeams().resolver = std::move(resolver); }

void UrlGuard::setExemptOriginForTesting(const QString& host, int port) {
  // Lower-cased because check() compares it with a lower-cased host.
  guardSeams().exemptHost = host.toLower();
  guardSeams().exemptPort = port;
}

void UrlGuard::resetForTesting() { guardSeams() = GuardSeams{}; }

}  // namespace corvelle::app
