#pragma once

#include <QElapsedTimer>
#include <QString>

#include <functional>
#include <optional>
#include <vector>

namespace corvelle::app {

// Moving speed of one download: the mean of the last five interval speeds, each the bytes
// since the previous update over the whole milliseconds since it.
class DownloadSpeedTracker {
 public:
  explicit DownloadSpeedTracker(qint64 totalBytes = 0) : totalBytes(totalBytes) {}

  // Returns the current speed in bytes per second.
  double update(qint64 bytesSoFar);
  double currentSpeed() const;
  // Seconds left: none without a speed or a total, 0 when nothing remains.
  std::optional<qint64> eta(qint64 bytesSoFar) const;

  qint64 totalBytes = 0;
  // Milliseconds now; tests replace it.
  std::function<qint64()> clock;

 private:
  qint64 now() const;
  qint64 _lastBytes = 0;
  std::optional<qint64> _lastTime;
  std::vector<double> _samples;
};

// The failure class of an error text: "unknown", "storage", "auth", "not_found", "range",
// "rate_limited", "server", "client", "timeout", "network" or "other".
QString classifyDownloadError(const std::optional<QString>& error);

}  // namespace corvelle::app
