#pragma once

#include "local_inference/inference_config.h"
#include "local_inference/inference_environment.h"

#include <QCoroTask>
#include <QWidget>

#include <memory>
#include <optional>
#include <utility>

class QCheckBox;
class QLabel;
class QPushButton;
class QRadioButton;
class QSlider;
class QStackedWidget;
class QTimer;
class QVBoxLayout;

namespace corvelle::app {

class SettingsPageFrame;

// How many times less memory the KV cache takes in a compression mode than in FP16, as the
// engine stores it ("tq3" and "tq4" both use its 4-bit blocks), and that figure as shown.
double kvCacheMemoryFactor(const QString& compression);
QString kvCacheFactorText(const QString& compression);

// The settings of the on-device engine: context size, maximum tokens, threads, sampling,
// GPU layers, KV-cache compression, flash attention, the CPU safe mode and a clean-up of
// the partial files interrupted downloads leave. Edits go into a pending configuration
// that is saved 400 ms after the last change (or when the screen closes).
class LocalLLMConfigSettings : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kCommitDelayMs = 400;

  explicit LocalLLMConfigSettings(QWidget* parent = nullptr);
  ~LocalLLMConfigSettings() override;

  bool isLoading() const { return _loading; }
  // The configuration shown: the pending edits, else the manager's.
  InferenceConfig shownConfig() const;
  bool hasPendingConfig() const { return _pendingConfig.has_value(); }

  QCoro::Task<> _initialize();
  void _updateConfig(const InferenceConfigChanges& changes);
  void _commitConfig();
  QCoro::Task<> _updateKvCacheCompression(QString mode);
  QCoro::Task<> _resetToRecommended();
  // (bytes, count) of the ".part" files directly in {documents}/models.
  static std::pair<qint64, qint64> _countPartFiles();
  QCoro::Task<> _confirmClearCache(qint64 count, qint64 bytes);

  double _contextSliderMax() const { return 16384.0; }
  static double _maxTokensSliderMax(qint64 contextSize) {
    return static_cast<double>(InferenceConfig::maxTokensCeiling(contextSize));
  }
  // Bytes as this screen writes them: KB below 1 MiB, GB from 1 GiB, else MB.
  static QString formatBytes(qint64 bytes);

  // Tests answer the clean-up dialog instead of a person.
  void setConfirmForTesting(std::function<bool(const QString& title, const QString& text)> confirm) {
    _confirm = std::move(confirm);
  }

 private:
  void buildPage();
  void rebuild();
  void refreshPartFiles();
  int cores() const;
  void showMessage(const QString& text);

  std::optional<DeviceProfile> _device;
  bool _loading = true;
  std::optional<std::pair<qint64, qint64>> _partFiles;
  std::optional<InferenceConfig> _pendingConfig;
  QTimer* _commitTimer = nullptr;
  bool _updatingWidgets = false;
  std::function<bool(const QString&, const QString&)> _confirm;

  std::unique_ptr<SettingsPageFrame> _frame;
  QWidget* _page = nullptr;
  QLabel* _hardware = nullptr;
  QLabel* _runtime = nullptr;
  QLabel* _safeModeBanner = nullptr;
  QLabel* _kvBadge = nullptr;
  QList<QRadioButton*> _kvRows;
  QLabel* _contextValue = nullptr;
  QSlider* _contextSlider = nullptr;
  QLabel* _contextRecommended = nullptr;
  QLabel* _maxTokensValue = nullptr;
  QSlider* _maxTokensSlider = nullptr;
  QLabel* _maxTokensMax = nullptr;
  QLabel* _threadsValue = nullptr;
  QSlider* _threadsSlider = nullptr;
  QLabel* _threadsRecommended = nullptr;
  QLabel* _threadsMax = nullptr;
  QLabel* _threadsAuto = nullptr;
  QLabel* _temperatureValue = nullptr;
  QSlider* _temperatureSlider = nullptr;
  struct SamplingRow {
    QLabel* value;
    QSlider* slider;
  };
  QList<SamplingRow> _sampling;
  QLabel* _gpuValue = nullptr;
  QSlider* _gpuSlider = nullptr;
  QCheckBox* _flashAttn = nullptr;
  QCheckBox* _safeMode = nullptr;
  QPushButton* _clearCache = nullptr;
  QLabel* _clearCacheSubtitle = nullptr;
};

}  // namespace corvelle::app
