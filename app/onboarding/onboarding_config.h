#pragma once

#include <QString>
#include <QUrl>
#include <QVariantMap>

#include <optional>

namespace corvelle::platform {
class Preferences;
}

namespace corvelle::app {

// The hosted onboarding chat's settings as the remote configuration gives them. No key is
// part of it: the client never holds a key of the hosted service. Requests go to the
// maker's proxy, whose address is a preference of this install (`proxyUrl`), and the proxy
// adds whatever credentials the hosted model needs.
struct OnboardingConfig {
  bool enabled = false;
  QString provider = QStringLiteral("google");
  QString modelId = QStringLiteral("gemini-2.5-flash-lite");
  QString backend = QStringLiteral("firebase_ai");
  bool appCheck = true;
  qint64 dailyCap = 25;
  qint64 lifetimeCap = 100;
  QString localModelId = QStringLiteral("gemma-3-270m-q4");
  // The proxy's address; empty when none is set or the one set is refused.
  QString proxyUrl;

  // Field by field: a value of the wrong kind, an empty text or a cap that is not an
  // integer (nor a text of one, decimal or 0x hexadecimal) keeps the default.
  // `onboarding_api_key` is never read.
  static OnboardingConfig fromMap(const QVariantMap& map);

  // Enabled, a backend other than "firebase_ai" and a proxy address.
  bool isUsable() const;

  bool operator==(const OnboardingConfig&) const = default;
};

// The preference that holds the proxy's address.
inline constexpr const char* kOnboardingProxyUrlKey = "cloud.onboarding_proxy_url";

// The proxy address as stored, when it can carry chats: https, or plain http only to this
// machine (a proxy beside the app). None for an empty, malformed or other address.
std::optional<QUrl> onboardingProxyAddress(const platform::Preferences& prefs);
// The same rule for one text.
std::optional<QUrl> acceptedProxyAddress(const QString& text);

// An optionally signed decimal, or 0x hexadecimal, surrounding blanks ignored.
std::optional<qint64> parseOnboardingInteger(const QString& text);

}  // namespace corvelle::app
