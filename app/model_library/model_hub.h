#pragma once

#include <QString>
#include <QUrl>

#include <optional>

namespace corvelle::app {

// The model hub's addresses. Both are settings (preferences "model_hub_base_url" and
// "model_hub_short_host"), so a test or a mirror can point the app elsewhere; the
// catalogue's hub paths resolve against the base address.
class ModelHub {
 public:
  static QString baseUrl();
  static QString host();
  static QString shortHost();
  static void setBaseUrl(const QString& url);  // empty restores the default

  // The URL's host equals the hub's host or short host, ignoring case.
  static bool isHubUrl(const QUrl& url);
  static bool isHubUrl(const QString& url) { return isHubUrl(QUrl(url)); }
  // A hub path ("owner/repo/resolve/main/file") becomes a full address; a full address stays.
  static QString resolve(const QString& pathOrUrl);
  // The repository page of a hub file address: base + "/owner/repo"; none otherwise.
  static std::optional<QString> repoPage(const QString& url);
  // The first "/resolve/main/" of a hub URL becomes "/resolve/<commit>/".
  static QString pinResolveRevision(const QString& url, const QString& commit);
  // The page where a person creates an access token.
  static QString tokenSettingsUrl() { return baseUrl() + QStringLiteral("/settings/tokens"); }
};

}  // namespace corvelle::app
