#pragma once

// How hot the machine runs, from the kernel's thermal zones, so long local work can slow
// down or stop on a hot machine.

#include <QString>

namespace corvelle::app {

// In order of severity; `unknown` carries none and stands last, so a caller that keeps the
// worst state seen skips it.
enum class ThermalStatus { none, light, moderate, severe, critical, emergency, unknown };

// The name stored where a status is kept as text, e.g. "unknown".
QString thermalStatusName(ThermalStatus status);

class ThermalMonitor {
 public:
  explicit ThermalMonitor(QString root = QStringLiteral("/"));

  static ThermalMonitor& instance();

  // The hottest zone measured against its own trip points; `unknown` when no zone reads.
  ThermalStatus current() const;

 private:
  QString _root;
};

}  // namespace corvelle::app
