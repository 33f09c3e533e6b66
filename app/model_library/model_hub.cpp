#include "model_library/model_hub.h"

#include "platform/preferences.h"

namespace corvelle::app {

namespace {
const char* kBaseKey = "model_hub_base_url";
const char* kShortKey = "model_hub_short_host";
const char* kDefaultBase = "https://huggingface.co";
const char* kDefaultShort = "hf.co";

QString trimmedBase(QString base) {
  while (base.endsWith(QLatin1Char('/'))) base.chop(1);
  return base;
}
}  // namespace

QString ModelHub::baseUrl() {
  auto& prefs = platform::Preferences::instance();
  const QString stored = prefs.getString(QString::fromLatin1(kBaseKey), QString());
  return trimmedBase(stored.isEmpty() ? QString::fromLatin1(kDefaultBase) : stored);
}

QString ModelHub::host() { return QUrl(baseUrl()).host().toLower(); }

QString ModelHub::shortHost() {
  return platform::Preferences::instance()
      .getString(QString::fromLatin1(kShortKey), QString::fromLatin1(kDefaultShort))
      .toLower();
}

void ModelHub::setBaseUrl(const QString& url) {
  auto& prefs = platform::Preferences::instance();
  if (url.isEmpty()) {
    prefs.remove(QString::fromLatin1(kBaseKey));
  } else {
    prefs.setString(QString::fromLatin1(kBaseKey), url);
  }
}

bool ModelHub::isHubUrl(const QUrl& url) {
  if (!url.isValid()) return false;
  const QString h = url.host().toLower();
  return !h.isEmpty() && (h == host() || h == shortHost());
}

QString ModelHub::resolve(const QString& pathOrUrl) {
  if (pathOrUrl.startsWith(QLatin1String("http://")) || pathOrUrl.startsWith(QLatin1String("https://")))
    return pathOrUrl;
  QString path = pathOrUrl;
  while (path.startsWith(QLatin1Char('/'))) path.remove(0, 1);
  return baseUrl() + QLatin1Char('/') + path;
}

std::optional<QString> ModelHub::repoPage(const QString& url) {
  if (url.isEmpty()) return std::nullopt;
  const QUrl u(url);
  if (!u.isValid() || !isHubUrl(u)) return std::nullopt;
  const QStringList segs = u.path().split(QLatin1Char('/'), Qt::SkipEmptyParts);
  if (segs.size() < 2) return std::nullopt;
  return baseUrl() + QLatin1Char('/') + segs[0] + QLatin1Char('/') + segs[1];
}

QString ModelHub::pinResolveRevision(const QString& url, const QString& commit) {
  if (commit.isEmpty() || !isHubUrl(url)) return url;
  const QString marker = QStringLiteral("/resolve/main/");
  const int at = url.indexOf(marker);
  if (at < 0) return url;
  QString out = url;
  out.replace(at, marker.size(), QStringLiteral("/resolve/") + commit + QLatin1Char('/'));
  return out;
}

}  // namespace corvelle::app
