#pragma once

#include "device/device_capabilities.h"
#include "device/device_report.h"
#include "device/thermal_monitor.h"

#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

class QGridLayout;
class QLabel;
class QToolButton;

namespace corvelle::app {

class SettingsPageFrame;

// The recommended model size ("large", "medium", "small") in the app's language.
QString deviceModelSizeText(const QString& size);
// A thermal status as the hardware page names it.
QString thermalStatusLabel(ThermalStatus status);

// The "Device Hardware" page: a read-only view of the machine in cards (processor, memory,
// graphics, device, readiness for local models, the engine's back ends) under a tier
// banner, and a button that copies it all as a plain-text report.
class ScreenDeviceHardware : public QWidget {
  Q_OBJECT
 public:
  using Detect = std::function<DeviceCapabilities()>;
  // Width of the column from which the cards stand two abreast.
  static constexpr int kWideLayoutWidth = 600;
  // Back-end entries shown and copied at most: the list is read back from the preferences file.
  static constexpr int kMaxBackendEntries = 64;

  // `detect` answers the machine's record; the process's one detection when not given.
  explicit ScreenDeviceHardware(Detect detect = {}, QWidget* parent = nullptr);
  ~ScreenDeviceHardware() override;

  bool isLoading() const { return !_capabilities.has_value(); }
  const std::optional<DeviceCapabilities>& capabilities() const { return _capabilities; }
  bool usesWideLayout() const { return _wide; }

  // The report the copy button puts on the clipboard; empty while nothing is loaded.
  QString copyableText() const;
  // Copies the report and says so; does nothing while loading.
  void copyDeviceInfo();

  // What the local engine reported at its last warm-up, capped for showing.
  static EngineBackendsReport engineBackends();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void finishLoading(const DeviceCapabilities& capabilities);
  void buildBody();
  void placeCards(bool wide);
  void showRowMenu(QWidget* row, const QString& value, QPoint globalPos);

  Detect _detect;
  std::optional<DeviceCapabilities> _capabilities;
  std::unique_ptr<SettingsPageFrame> _frame;
  QToolButton* _copy = nullptr;
  QWidget* _body = nullptr;
  QGridLayout* _cards = nullptr;
  QList<QWidget*> _cardOrder;  // CPU, Memory, GPU, Device, AI Readiness, Inference Backends
  QLabel* _thermal = nullptr;
  bool _wide = false;
};

}  // namespace corvelle::app
