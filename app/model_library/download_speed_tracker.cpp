#include "model_library/download_speed_tracker.h"

#include <QDateTime>
#include <QRegularExpression>

#include <cmath>
#include <numeric>

namespace corvelle::app {

qint64 DownloadSpeedTracker::now() const { return clock ? clock() : QDateTime::currentMSecsSinceEpoch(); }

double DownloadSpeedTracker::update(qint64 bytesSoFar) {
  const qint64 t = now();
  if (!_lastTime) {
    _lastTime = t;
    _lastBytes = bytesSoFar;
    return 0;
  }
  const double elapsed = double(t - *_lastTime) / 1000.0;
  if (elapsed > 0) {
    if (bytesSoFar - _lastBytes >= 0) {
      _samples.push_back(double(bytesSoFar - _lastBytes) / elapsed);
      if (_samples.size() > 5) _samples.erase(_samples.begin());
    }
    _lastTime = t;
    _lastBytes = bytesSoFar;
  }
  return currentSpeed();
}

double DownloadSpeedTracker::currentSpeed() const {
  if (_samples.empty()) return 0;
  return std::accumulate(_samples.begin(), _samples.end(), 0.0) / double(_samples.size());
}

std::optional<qint64> DownloadSpeedTracker::eta(qint64 bytesSoFar) const {
  const double speed = currentSpeed();
  if (speed <= 0 || totalBytes <= 0) return std::nullopt;
  const qint64 remaining = totalBytes - bytesSoFar;
  if (remaining < 1) return 0;
  return std::llround(double(remaining) / speed);
}

QString classifyDownloadError(const std::optional<QString>& error) {
  if (!error || error->trimmed().isEmpty()) return QStringLiteral("unknown");
  const QString t = error->toLower();
  for (const char* s : {"enospc", "no space", "not enough space", "disk full"}) {
    if (t.contains(QLatin1String(s))) return QStringLiteral("storage");
  }
  static const QRegularExpression http(QStringLiteral("http\\s*(\\d{3})"));
  const auto m = http.match(t);
  if (m.hasMatch()) {
    const int code = m.captured(1).toInt();
    if (code == 401 || code == 403) return QStringLiteral("auth");
    if (code == 404 || code == 410) return QStringLiteral("not_found");
    if (code == 416) return QStringLiteral("range");
    if (code == 429) return QStringLiteral("rate_limited");
    if (code >= 500) return QStringLiteral("server");
    if (code >= 400) return QStringLiteral("client");
  }
  if (t.contains(QLatin1String("timeout")) || t.contains(QLatin1String("timed out"))) return QStringLiteral("timeout");
  for (const char* s : {"socketexception", "failed host lookup", "connection", "network", "unreachable"}) {
    if (t.contains(QLatin1String(s))) return QStringLiteral("network");
  }
  return QStringLiteral("other");
}

}  // namespace corvelle::app
