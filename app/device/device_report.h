#pragma once

// The device report with what the local engine found at its last warm-up.

#include "device/device_capabilities.h"

#include <QString>
#include <QStringList>

#include <optional>

namespace corvelle::app {

// The back ends the engine reported, as the report reads them. They count as known when the
// list is not empty or the folder they were loaded from is known.
struct EngineBackendsReport {
  QStringList entries;
  std::optional<QString> loadDir;

  bool known() const { return !entries.isEmpty() || (loadDir && !loadDir->isEmpty()); }
};

// The capabilities' report, followed by an "Inference Backends:" section when the back ends
// are known.
QString deviceReportText(const DeviceCapabilities& capabilities, const EngineBackendsReport& backends);

}  // namespace corvelle::app
