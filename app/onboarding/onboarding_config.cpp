/*
 * Turns untyped remote values into a typed configuration and decides which proxy addresses may
 * carry chats. Each remote field is checked on its own, so one bad value costs only that field its
 * default. The proxy address takes a separate path, from the preferences through
 * acceptedProxyAddress(), and isUsable() needs the results of both.
 */
#include "onboarding/onboarding_config.h"

#include "platform/preferences.h"

#include <QHostAddress>
#include <QRegularExpression>

namespace corvelle::app {

namespace {

// Only the types the table names: a text that reads "true" is not the boolean true.
std::optional<bool> remoteBool(const QVariantMap& map, const char* key) {
  const auto it = map.constFind(QLatin1String(key));
  if (it == map.cend() || it->typeId() != QMetaType::Bool) return std::nullopt;
  return it->toBool();
}

QString remoteText(const QVariantMap& map, const char* key, const QString& fallback) {
  const auto it = map.constFind(QLatin1String(key));
  if (it == map.cend() || it->typeId() != QMetaType::QString) return fallback;
  const QString text = it->toString();
  return text.isEmpty() ? fallback : text;
}

qint64 remoteCap(const QVariantMap& map, const char* key, qint64 fallback) {
  const auto it = map.constFind(QLatin1String(key));
  if (it == map.cend()) return fallback;
  // Integer types pass straight through and texts are parsed, so "0x19" gives 25. Any other type,
  // a double included, keeps the fallback. Negative numbers are accepted.
  switch (it->typeId()) {
    case QMetaType::Int:
    case QMetaType::LongLong:
    case QMetaType::UInt:
      return it->toLongLong();
    case QMetaType::QString:
      return parseOnboardingInteger(it->toString()).value_or(fallback);
    default:
      return fallback;
  }
}

}  // namespace

std::optional<qint64> parseOnboardingInteger(const QString& text) {
  static const QRegularExpression decimal(QStringLiteral("^[+-]?[0-9]+$"));
  static const QRegularExpression hex(QStringLiteral("^([+-]?)0[xX]([0-9a-fA-F]+)$"));
  const QString t = text.trimmed();
  bool ok = false;
  if (decimal.match(t).hasMatch()) {
    // The base is fixed at 10, so "010" is 10 and not octal. Digits that overflow 64 bits clear
    // `ok` and yield none.
    const qint64 n = t.toLongLong(&ok, 10);
    if (ok) return n;
    return std::nullopt;
  }
  if (const auto m = hex.match(t); m.hasMatch()) {
    // The sign is captured apart from the digits and applied afterwards: "-0x10" parses 10 as 16
    // and returns -16. The magnitude alone has to fit a signed 64-bit number.
    const qint64 n = m.captured(2).toLongLong(&ok, 16);
    if (!ok) return std::nullopt;
    return m.captured(1) == QLatin1String("-") ? -n : n;
  }
  return std::nullopt;
}

OnboardingConfig OnboardingConfig::fromMap(const QVariantMap& map) {
  // Starts from the member defaults, which then serve as the fallbacks below. The two flags repeat
  // theirs as literals, so a changed default in the struct has to be changed here too.
  OnboardingConfig c;
  c.enabled = remoteBool(map, "onboarding_enabled").value_or(false);
  c.provider = remoteText(map, "onboarding_provider", c.provider);
  c.modelId = remoteText(map, "onboarding_model_id", c.modelId);
  c.backend = remoteText(map, "onboarding_backend", c.backend);
  c.appCheck = remoteBool(map, "onboarding_app_check").value_or(true);
  c.dailyCap = remoteCap(map, "onboarding_daily_cap", c.dailyCap);
  c.lifetimeCap = remoteCap(map, "onboarding_lifetime_cap", c.lifetimeCap);
  c.localModelId = remoteText(map, "onboarding_local_model_id", c.localModelId);
  return c;
}

bool OnboardingConfig::isUsable() const {
  // The default backend is "firebase_ai", so enabling the chat remotely is not enough: the remote
  // values must also name another backend.
  return enabled && backend != QLatin1String("firebase_ai") && !proxyUrl.isEmpty();
}

std::optional<QUrl> acceptedProxyAddress(const QString& text) {
  const QString trimmed = text.trimmed();
  if (trimmed.isEmpty()) return std::nullopt;
  QUrl url(trimmed, QUrl::StrictMode);
  // An address with a user name or password in it is refused, even over https.
  if (!url.isValid() || url.host().isEmpty() || !url.userInfo().isEmpty()) return std::nullopt;
  const QString scheme = url.scheme().toLower();
  if (scheme == QLatin1String("https")) return url;
  if (scheme != QLatin1String("http")) return std::nullopt;
  // Chats travel in the clear over http: only to a proxy on this machine.
  const QString host = url.host().toLower();
  if (host == QLatin1String("localhost")) return url;
  // QHostAddress parses numeric addresses only and looks up no names, so any host name other than
  // "localhost" gives a null address and is refused.
  const QHostAddress address(host);
  if (!address.isNull() && address.isLoopback()) return url;
  return std::nullopt;
}

std::optional<QUrl> onboardingProxyAddress(const platform::Preferences& prefs) {
  const auto stored = prefs.getString(QLatin1String(kOnboardingProxyUrlKey));
  if (!stored) return std::nullopt;
  // The check runs at every read, so an unacceptable stored text counts as no proxy at all.
  return acceptedProxyAddress(*stored);
}

}  // namespace corvelle::app
