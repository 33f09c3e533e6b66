/*
 * Rates the kernel's thermal zones on one severity scale and signals changes while something
 * listens. current() reads the files anew on each call, rates each zone against its own trip
 * points and keeps the worst. connectNotify() takes a baseline at the first connection and queues
 * the start of the timer; poll() compares against that baseline and stops the timer once no
 * connection is left. _watching marks that a watch is running, so later connections do not reset
 * _last.
 */
#include "device/thermal_monitor.h"

#include "device/device_probe.h"

#include <QMetaMethod>

#include <algorithm>
#include <optional>

namespace corvelle::app {

namespace {

constexpr int kMaxZones = 64;
constexpr int kMaxTrips = 32;

// Millidegrees Celsius within what a sensor can report; damage and "no reading" give nothing.
std::optional<qint64> readMilliCelsius(const DeviceProbe& probe, const QString& path) {
  const auto text = probe.readFile(path);
  if (!text) return std::nullopt;
  bool ok = false;
  const qint64 v = text->trimmed().toLongLong(&ok, 10);
  if (!ok || v < -273150 || v > 500000) return std::nullopt;
  return v;
}

// One zone: the worst trip point its temperature has reached, or nothing without a reading.
std::optional<ThermalStatus> zoneStatus(const DeviceProbe& probe, const QString& zone) {
  const auto temp = readMilliCelsius(probe, zone + QStringLiteral("/temp"));
  if (!temp) return std::nullopt;
  ThermalStatus status = ThermalStatus::none;
  // Trip points are numbered from 0, and the first missing type file ends the list. A point whose
  // temperature is unreadable or not above zero is skipped alone.
  for (int i = 0; i < kMaxTrips; ++i) {
    const QString trip = zone + QStringLiteral("/trip_point_%1_").arg(i);
    const auto type = probe.readFile(trip + QStringLiteral("type"));
    if (!type) break;
    const auto at = readMilliCelsius(probe, trip + QStringLiteral("temp"));
    if (!at || *at <= 0) continue;
    const QByteArray kind = type->trimmed();
    // At 92000 with a passive point at 95000 the zone is light, since 92000 is at least 85000; at
    // 96000 it is moderate. Other kinds of trip point leave this at none.
    ThermalStatus reached = ThermalStatus::none;
    if (kind == "critical" && *temp >= *at)
      reached = ThermalStatus::critical;
    else if (kind == "hot" && *temp >= *at)
      reached = ThermalStatus::severe;
    else if (kind == "passive" && *temp >= *at)
      reached = ThermalStatus::moderate;
    // Within 10 °C of the point where the kernel starts to throttle.
    else if (kind == "passive" && *temp >= *at - 10000)
      reached = ThermalStatus::light;
    status = std::max(status, reached);
  }
  return status;
}

}  // namespace

QString thermalStatusName(ThermalStatus status) {
  // Without a default branch a compiler can point out an enumerator that has no name yet.
  switch (status) {
    case ThermalStatus::none:
      return QStringLiteral("none");
    case ThermalStatus::light:
      return QStringLiteral("light");
    case ThermalStatus::moderate:
      return QStringLiteral("moderate");
    case ThermalStatus::severe:
      return QStringLiteral("severe");
    case ThermalStatus::critical:
      return QStringLiteral("critical");
    case ThermalStatus::emergency:
      return QStringLiteral("emergency");
    case ThermalStatus::unknown:
      break;
  }
  return QStringLiteral("unknown");
}

ThermalMonitor::ThermalMonitor(QString root, int pollMs, QObject* parent) : QObject(parent), _root(std::move(root)) {
  // The lower bound keeps a zero interval from firing on every pass of the event loop.
  _timer.setInterval(std::max(pollMs, 10));
  connect(&_timer, &QTimer::timeout, this, &ThermalMonitor::poll);
}

void ThermalMonitor::connectNotify(const QMetaMethod& signal) {
  // The exchange tests and sets in one step, so of several threads connecting at once only one
  // takes the baseline. Another signal ends the condition before the flag is touched.
  if (signal != QMetaMethod::fromSignal(&ThermalMonitor::statusChanged) || _watching.exchange(true)) return;
  // Changes count from the state when the first listener came.
  _last = current();
  QMetaObject::invokeMethod(
      this, [this]() { _timer.start(); }, Qt::QueuedConnection);
}

void ThermalMonitor::poll() {
  if (!isSignalConnected(QMetaMethod::fromSignal(&ThermalMonitor::statusChanged))) {
    _timer.stop();
    // Cleared so that the next listener takes a new baseline and starts the timer again.
    _watching = false;
    return;
  }
  const ThermalStatus now = current();
  if (now == _last) return;
  _last = now;
  Q_EMIT statusChanged(now);
}

ThermalMonitor& ThermalMonitor::instance() {
  // The timer belongs to the thread that makes the first call, which needs an event loop for
  // polling to work.
  static ThermalMonitor monitor;
  return monitor;
}

ThermalStatus ThermalMonitor::current() const {
  const DeviceProbe probe(_root);
  const QString base = QStringLiteral("sys/class/thermal/");
  // Stays empty until a zone gives a reading, which separates "no sensor" from "cool".
  // zoneStatus() never returns unknown, so that last enumerator cannot win the maximum.
  std::optional<ThermalStatus> worst;
  for (const QString& zone : probe.listFolder(base, kMaxZones)) {
    if (!zone.startsWith(QLatin1String("thermal_zone"))) continue;
    if (const auto s = zoneStatus(probe, base + zone)) worst = std::max(worst.value_or(ThermalStatus::none), *s);
  }
  return worst.value_or(ThermalStatus::unknown);
}

}  // namespace corvelle::app
