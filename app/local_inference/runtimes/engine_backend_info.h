#pragma once

#include <QDateTime>
#include <QString>
#include <QStringList>

#include <optional>

namespace corvelle::app {

// The compute back ends the llama.cpp engine reported at its last warm-up, kept for the
// device screen: one record for the process, restored from the preferences at start.
struct EngineBackendInfo {
  QStringList registeredBackends;
  std::optional<QString> backendLoadDir;
  std::optional<QDateTime> backendCapturedAt;
  std::optional<QString> perfSummary;

  static EngineBackendInfo& current();
  // Reads the stored values; errors are swallowed.
  static void restore();
  // Writes the current values; errors are swallowed.
  static void persist();
};

}  // namespace corvelle::app
