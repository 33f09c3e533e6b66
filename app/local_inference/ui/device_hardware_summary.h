#pragma once

#include "device/device_capabilities.h"

#include <QFrame>

class QLabel;
class QToolButton;
class QWidget;

namespace corvelle::app {

// The compact card of the machine's hardware on the local model settings: a row that
// expands into four tiles (processor, memory, graphics, readiness for local models) and a
// button that opens the full hardware page. It keeps no state but whether it is expanded.
class DeviceHardwareSummary : public QFrame {
  Q_OBJECT
 public:
  explicit DeviceHardwareSummary(DeviceCapabilities capabilities, QWidget* parent = nullptr);

  bool isExpanded() const;
  void setExpanded(bool expanded);

  // The grey line under the title: cores, memory, acceleration and tier.
  static QString subtitleText(const DeviceCapabilities& c);
  // The values of the CPU, Memory, GPU and AI Ready tiles, in that order.
  static QStringList tileValues(const DeviceCapabilities& c);

 Q_SIGNALS:
  // "View Full Details →" was pressed; the page is pushed on the nearest navigator too.
  void fullDetailsRequested();

 private:
  void openFullDetails();

  DeviceCapabilities _capabilities;
  QToolButton* _header = nullptr;
  QWidget* _details = nullptr;
};

}  // namespace corvelle::app
