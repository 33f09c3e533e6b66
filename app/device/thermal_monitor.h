#pragma once

// How hot the machine runs, from the kernel's thermal zones, so long local work can slow
// down or stop on a hot machine.

#include <QObject>
#include <QString>
#include <QTimer>

#include <atomic>

namespace corvelle::app {

// In order of severity; `unknown` carries none and stands last, so a caller that keeps the
// worst state seen skips it.
enum class ThermalStatus { none, light, moderate, severe, critical, emergency, unknown };

// The name stored where a status is kept as text, e.g. "unknown".
QString thermalStatusName(ThermalStatus status);

class ThermalMonitor : public QObject {
  Q_OBJECT

 public:
  explicit ThermalMonitor(QString root = QStringLiteral("/"), int pollMs = 5000, QObject* parent = nullptr);

  static ThermalMonitor& instance();

  // The hottest zone measured against its own trip points; `unknown` when no zone reads.
  ThermalStatus current() const;

 Q_SIGNALS:
  // Once per change, while anything listens; a machine without thermal zones never changes.
  void statusChanged(corvelle::app::ThermalStatus status);

 protected:
  // Qt may call this with its connection lock held, so it touches no QObject state; the
  // timer starts from the event loop and stops itself once nothing listens.
  void connectNotify(const QMetaMethod& signal) override;

 private:
  void poll();

  QString _root;
  QTimer _timer;
  ThermalStatus _last = ThermalStatus::unknown;
  std::atomic<bool> _watching{false};
};

}  // namespace corvelle::app
