/*
 * Lets the user edit the inference configuration of local models and saves it after a pause. A
 * slider or the flash attention switch passes its change to _updateConfig, which merges it into a
 * pending copy, refreshes the widgets through rebuild and restarts a timer; when that fires,
 * _commitConfig saves the copy and reports what changed. Until then shownConfig prefers the
 * pending copy to the saved one. The KV-cache choice and the reset save at once, so they first
 * commit or drop the pending copy. The page is built only once the manager has initialized.
 */
#include "local_inference/ui/local_llm_config_settings.h"

#include "local_inference/download_cache.h"

#include "widgets/settings_page.h"
#include "widgets/start_aligned_labels.h"

#include "local_inference/inference_manager.h"
#include "local_inference/local_inference.h"
#include "local_inference/safe_mode.h"
#include "local_inference/ui/device_hardware_summary.h"
#include "telemetry/firebase_analytics_manager.h"
#include "widgets/desktop_surfaces.h"

#include "l10n/localization.h"
#include "platform/app_paths.h"
#include "platform/detach.h"
#include "tamsel/binding/tamsel_io.h"

#include <QCheckBox>
#include <QDir>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollArea>
#include <QSlider>
#include <QStackedWidget>
#include <QStyle>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace corvelle::app {

double kvCacheMemoryFactor(const QString& compression) {
  // Both compressed modes use the engine's 4-bit blocks: 32 values in 18 bytes (4.5 bits a
  // value) against 16 bits a value.
  if (compression == QLatin1String("tq4") || compression == QLatin1String("tq3")) return 16.0 / (18.0 * 8.0 / 32.0);
  // Any other text counts as uncompressed, not just "off".
  return 1.0;
}

// 16 / 4.5 is about 3.56, so both compressed modes read "3.6" and the rest "1.0".
QString kvCacheFactorText(const QString& compression) {
  return QString::number(kvCacheMemoryFactor(compression), 'f', 1);
}

namespace {

// QSlider knows only whole positions, so a value range is cut into 20 steps: 0.05 each for a range
// of 0 to 1, 0.1 for temperature's 0 to 2 and 5 for 0 to 100.
constexpr int kSamplingSteps = 20;

// The texts are kept as member function pointers, so the table can be a constant while the strings
// are fetched in the current language when the page is built.
struct SamplingSpec {
  QString (AppLocalizations::*title)() const;
  QString (AppLocalizations::*help)() const;
  double min;
  double max;
  bool integer;
};

// The row index ties several places together: samplingValue, the switch in the slider handler and
// the order of _sampling. A row that is added or moved here has to be added or moved there too.
const SamplingSpec kSampling[] = {
    {&AppLocalizations::localLlmTopPTitle, &AppLocalizations::localLlmTopPHelp, 0, 1, false},
    {&AppLocalizations::localLlmTopKTitle, &AppLocalizations::localLlmTopKHelp, 0, 100, true},
    {&AppLocalizations::localLlmMinPTitle, &AppLocalizations::localLlmMinPHelp, 0, 1, false},
    {&AppLocalizations::localLlmRepeatPenaltyTitle, &AppLocalizations::localLlmRepeatPenaltyHelp, 1, 2, false},
    {&AppLocalizations::localLlmFrequencyPenaltyTitle, &AppLocalizations::localLlmFrequencyPenaltyHelp, 0, 1, false},
};

// Reads the field that belongs to a row of kSampling; the default branch serves the last row, the
// frequency penalty.
double samplingValue(const InferenceConfig& c, int row) {
  switch (row) {
    case 0:
      return c.topP;
    case 1:
      return static_cast<double>(c.topK);
    case 2:
      return c.minP;
    case 3:
      return c.penaltyRepeat;
    default:
      return c.penaltyFrequency;
  }
}

// The integer branch reads topK directly and so fits only the one integer row of the table.
QString samplingText(const InferenceConfig& c, int row) {
  return kSampling[row].integer ? QString::number(c.topK) : QString::number(samplingValue(c, row), 'f', 2);
}

const AppLocalizations& T() { return AppLocalizations::current(); }

// The select case of the catalogue's file counts.
QString countForm(qint64 count) { return count == 1 ? QStringLiteral("one") : QStringLiteral("other"); }

// The inverse of the slider handlers' mapping, rounded to the nearest step and held within the
// slider. A repeat penalty of 1.12 in the range 1 to 2 with 20 steps gives 2.4 and so position 2.
// The range must not be empty, because its width is the divisor.
int positionOf(double value, double min, double max, int steps) {
  return std::clamp(static_cast<int>(std::lround((value - min) / (max - min) * steps)), 0, steps);
}

}  // namespace

// Units are binary and chosen by size before rounding: 0 gives "0.0 KB", 1536 gives "1.5 KB",
// 5242880 gives "5.0 MB" and 1610612736 gives "1.50 GB".
QString LocalLLMConfigSettings::formatBytes(qint64 bytes) {
  if (bytes < 1048576) return QString::number(bytes / 1024.0, 'f', 1) + QStringLiteral(" KB");
  if (bytes >= 1073741824) return QString::number(bytes / 1073741824.0, 'f', 2) + QStringLiteral(" GB");
  return QString::number(bytes / 1048576.0, 'f', 1) + QStringLiteral(" MB");
}

LocalLLMConfigSettings::LocalLLMConfigSettings(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("localLlmConfigSettings"));
  _frame = std::make_unique<SettingsPageFrame>(this, T().localLlmTitle());
  auto* reset = new QPushButton(style()->standardIcon(QStyle::SP_BrowserReload), QString(), this);
  reset->setObjectName(QStringLiteral("resetButton"));
  reset->setToolTip(T().localLlmResetTooltip());
  connect(reset, &QPushButton::clicked, this,
          [this]() { platform::detach(_resetToRecommended(), "reset to recommended"); });
  _frame->titleBar()->addWidget(reset);

  // Single shot and restarted by each edit, so dragging a slider leads to one save after the last
  // movement instead of one for each step.
  _commitTimer = new QTimer(this);
  _commitTimer->setSingleShot(true);
  _commitTimer->setInterval(kCommitDelayMs);
  connect(_commitTimer, &QTimer::timeout, this, [this]() { _commitConfig(); });

  // Loading is asynchronous, so the constructor may return with only the title bar in place; the
  // body follows from _initialize.
  platform::detach(_initialize(), "local LLM settings load");
}

LocalLLMConfigSettings::~LocalLLMConfigSettings() {
  // Leaving the screen keeps the last edit: it is saved without waiting, without analytics.
  if (_commitTimer->isActive()) {
    _commitTimer->stop();
    if (_pendingConfig) {
      // The pending copy is taken out before the save, so it cannot be written a second time.
      const InferenceConfig pending = *std::exchange(_pendingConfig, std::nullopt);
      InferenceManager::instance().saveConfig(pending);
    }
  }
}

QCoro::Task<> LocalLLMConfigSettings::_initialize() {
  // The screen can be closed while the manager initializes. The guarded pointer then turns null,
  // and the coroutine ends without touching its members.
  QPointer<LocalLLMConfigSettings> self(this);
  auto initializing = InferenceManager::instance().initialize();
  co_await std::move(initializing);
  if (!self) co_return;
  // The profile source is optional. Without it _device stays empty, and the page falls back to 8
  // cores, a recommended context of 2048 and 4 recommended threads.
  if (auto& env = InferenceEnvironment::instance(); env.deviceProfile) _device = env.deviceProfile();
  // The order matters: rebuild returns at once while _loading is set or the page is missing, and
  // the widgets it fills are created by buildPage.
  _loading = false;
  buildPage();
  rebuild();
}

// Edits build on this value, so a second edit made before the save keeps the first.
InferenceConfig LocalLLMConfigSettings::shownConfig() const {
  return _pendingConfig ? *_pendingConfig : InferenceManager::instance().config();
}

// Never below 4, the lower end of the thread slider, so its range cannot turn upside down: 2 cores
// give 4, 12 give 12, and an unknown device counts as 8.
int LocalLLMConfigSettings::cores() const {
  return std::max<int>(4, _device ? static_cast<int>(_device->cpuCores) : 8);
}

void LocalLLMConfigSettings::showMessage(const QString& text) {
  showSnackBarIfPossible(this, SnackBar{text, 4000, {}, {}});
}

void LocalLLMConfigSettings::buildPage() {
  QWidget* body = _frame->showBody(1000);
  // The cast is unchecked and relies on the frame giving the body a vertical box layout.
  auto* column = static_cast<QVBoxLayout*>(body->layout());
  _page = body;

  // 1–3. Hardware, runtime, safe mode.
  _hardware = new QLabel(body);
  _hardware->setObjectName(QStringLiteral("hardwareSummary"));
  column->addWidget(_hardware);
  // This card asks the detector itself, so it is shown even when _device is empty and the line
  // above is hidden.
  column->addWidget(new DeviceHardwareSummary(DeviceCapabilityDetector::instance().detect(), body));
  _runtime = new QLabel(body);
  _runtime->setObjectName(QStringLiteral("runtimeLabel"));
  column->addWidget(_runtime);
  _safeModeBanner = new QLabel(T().localLlmSafeModeBanner(), body);
  _safeModeBanner->setObjectName(QStringLiteral("safeModeBanner"));
  _safeModeBanner->setStyleSheet(QStringLiteral("color: orange;"));
  column->addWidget(_safeModeBanner);

  // 4. KV-cache compression.
  auto* kv = settingsCard(body, QStringLiteral("kvCard"));
  auto* kvHead = new QHBoxLayout();
  kvHead->addWidget(settingsHeading(T().localLlmKvTitle(), kv), 1);
  _kvBadge = new QLabel(kv);
  _kvBadge->setObjectName(QStringLiteral("kvBadge"));
  kvHead->addWidget(_kvBadge);
  kv->layout()->addItem(kvHead);
  kv->layout()->addWidget(settingsHelpText(T().localLlmKvHelp(), kv));
  const QString platformDefault = QStringLiteral("FP16");
  const struct {
    QString value, title, subtitle;
  } kvOptions[] = {
      {QStringLiteral("off"), T().localLlmKvOff(), T().localLlmKvOffSubtitle(platformDefault)},
      {QStringLiteral("tq4"), T().localLlmKvStandard(),
       T().localLlmKvStandardSubtitle(kvCacheFactorText(QStringLiteral("tq4")))},
      {QStringLiteral("tq3"), T().localLlmKvAggressive(),
       T().localLlmKvAggressiveSubtitle(kvCacheFactorText(QStringLiteral("tq3")))},
  };
  for (const auto& option : kvOptions) {
    auto* radio = new QRadioButton(option.title, kv);
    radio->setObjectName(QStringLiteral("kv_") + option.value);
    // rebuild compares this property with the stored compression to find the radio to check.
    radio->setProperty("mode", option.value);
    // clicked fires for the user's action and not for setChecked, so rebuild cannot trigger a save
    // here and no _updatingWidgets test is needed. The value is captured by copy because the
    // option table ends with this function.
    connect(radio, &QRadioButton::clicked, this, [this, value = option.value]() { _updateKvCacheCompression(value); });
    kv->layout()->addWidget(radio);
    kv->layout()->addWidget(settingsHelpText(option.subtitle, kv));
    _kvRows.append(radio);
  }
  column->addWidget(kv);

  // 5. Context size.
  _contextRecommended = new QLabel(this);
  _contextRecommended->setObjectName(QStringLiteral("contextRecommended"));
  const SliderCard ctx =
      addSliderCard(body,
                    {QStringLiteral("contextCard"), T().localLlmContextTitle(), T().localLlmContextHelp(),
                     QStringLiteral("contextValue"), QStringLiteral("contextSlider")},
                    new QLabel(QStringLiteral("512")), _contextRecommended,
                    new QLabel(QString::number(static_cast<int>(_contextSliderMax()))));
  _contextValue = ctx.value;
  _contextSlider = ctx.slider;
  // One position stands for 512 tokens, which keeps the context a multiple of 512: position 4 is
  // 2048.
  _contextSlider->setRange(1, static_cast<int>(_contextSliderMax()) / 512);
  connect(_contextSlider, &QSlider::valueChanged, this, [this](int position) {
    // rebuild moves the sliders too, and that emits valueChanged. Without this test the rounded
    // position would be written back as an edit: a stored context of 3000 sits at position 5 and
    // would turn into 2560.
    if (_updatingWidgets) return;
    const qint64 context = static_cast<qint64>(position) * 512;
    InferenceConfigChanges changes;
    changes.contextSize = context;
    const qint64 ceiling = InferenceConfig::maxTokensCeiling(context);
    // A smaller context may no longer allow the present maximum of tokens, so that is lowered in
    // the same change and both values are saved together. A larger context leaves it as it is.
    if (ceiling < shownConfig().maxTokens) changes.maxTokens = ceiling;
    _updateConfig(changes);
  });

  // 6. Maximum tokens.
  _maxTokensMax = new QLabel(this);
  _maxTokensMax->setObjectName(QStringLiteral("maxTokensMax"));
  const SliderCard mt = addSliderCard(
      body,
      {QStringLiteral("maxTokensCard"), T().localLlmMaxTokensTitle(), T().localLlmMaxTokensHelp(),
       QStringLiteral("maxTokensValue"), QStringLiteral("maxTokensSlider")},
      new QLabel(T().localLlmMaxTokensShort()), new QLabel(T().localLlmMaxTokensDefault()), _maxTokensMax);
  _maxTokensValue = mt.value;
  _maxTokensSlider = mt.slider;
  // No range is set here because it depends on the context size; rebuild sets it on each pass.
  connect(_maxTokensSlider, &QSlider::valueChanged, this, [this](int position) {
    if (_updatingWidgets) return;
    InferenceConfigChanges changes;
    // One position stands for 256 tokens, so position 8 is 2048.
    changes.maxTokens = static_cast<qint64>(position) * 256;
    _updateConfig(changes);
  });

  // 7. Threads.
  _threadsRecommended = new QLabel(this);
  _threadsRecommended->setObjectName(QStringLiteral("threadsRecommended"));
  _threadsMax = new QLabel(this);
  const SliderCard th =
      addSliderCard(body,
                    {QStringLiteral("threadsCard"), T().localLlmThreadsTitle(), T().localLlmThreadsHelp(),
                     QStringLiteral("threadsValue"), QStringLiteral("threadsSlider")},
                    new QLabel(QStringLiteral("4")), _threadsRecommended, _threadsMax);
  _threadsValue = th.value;
  _threadsSlider = th.slider;
  // The count the engine's token decodes settled on, up to the slider's, once it replied.
  _threadsAuto = new QLabel(th.card);
  _threadsAuto->setObjectName(QStringLiteral("threadsAuto"));
  _threadsAuto->hide();
  th.card->layout()->addWidget(_threadsAuto);
  connect(_threadsSlider, &QSlider::valueChanged, this, [this](int value) {
    if (_updatingWidgets) return;
    InferenceConfigChanges changes;
    // The bounds are valid because cores() returns at least 4.
    changes.threads = std::clamp(value, 4, cores());
    _updateConfig(changes);
  });

  // 8. Temperature.
  const SliderCard temp =
      addSliderCard(body,
                    {QStringLiteral("temperatureCard"), T().localLlmTemperatureTitle(), T().localLlmTemperatureHelp(),
                     QStringLiteral("temperatureValue"), QStringLiteral("temperatureSlider")},
                    new QLabel(T().localLlmTemperatureFocused()), new QLabel(T().localLlmTemperatureDefault()),
                    new QLabel(T().localLlmTemperatureCreative()));
  _temperatureValue = temp.value;
  _temperatureSlider = temp.slider;
  _temperatureSlider->setRange(0, kSamplingSteps);
  connect(_temperatureSlider, &QSlider::valueChanged, this, [this](int position) {
    if (_updatingWidgets) return;
    InferenceConfigChanges changes;
    // Position 7 gives 7 * 2.0 / 20 = 0.7.
    changes.temperature = position * 2.0 / kSamplingSteps;
    _updateConfig(changes);
  });

  // 9. Sampling.
  auto* sampling = settingsCard(body, QStringLiteral("samplingCard"));
  sampling->layout()->addWidget(settingsHeading(T().localLlmSamplingTitle(), sampling));
  sampling->layout()->addWidget(settingsHelpText(T().localLlmSamplingHelp(), sampling));
  for (int row = 0; row < 5; ++row) {
    const SamplingSpec& spec = kSampling[row];
    const SliderRow line =
        addSliderRow(sampling, (T().*spec.title)(), (T().*spec.help)(), QStringLiteral("samplingValue%1").arg(row),
                     QStringLiteral("samplingSlider%1").arg(row), false);
    QSlider* slider = line.slider;
    slider->setRange(0, kSamplingSteps);
    // The row is captured by value, since the loop variable is gone by the time the slider moves.
    connect(slider, &QSlider::valueChanged, this, [this, row](int position) {
      if (_updatingWidgets) return;
      const SamplingSpec& s = kSampling[row];
      // Maps the position linearly onto the row's range: position 3 of the repeat penalty gives 1
      // + 3 * 1 / 20 = 1.15, and position 13 of top-k gives 65.
      const double v = s.min + position * (s.max - s.min) / kSamplingSteps;
      InferenceConfigChanges changes;
      switch (row) {
        case 0:
          changes.topP = v;
          break;
        case 1:
          changes.topK = std::llround(v);
          break;
        case 2:
          changes.minP = v;
          break;
        case 3:
          changes.penaltyRepeat = v;
          break;
        default:
          changes.penaltyFrequency = v;
          break;
      }
      _updateConfig(changes);
    });
    // Appended in row order, so rebuild can use one index for this list and for kSampling.
    _sampling.append({line.value, slider});
  }
  column->addWidget(sampling);

  // 10. GPU layers.
  const SliderCard gpu =
      addSliderCard(body,
                    {QStringLiteral("gpuCard"), T().localLlmGpuTitle(), T().localLlmGpuHelp(),
                     QStringLiteral("gpuValue"), QStringLiteral("gpuSlider")},
                    new QLabel(T().localLlmGpuCpuOnly()), new QLabel(QString()), new QLabel(T().localLlmGpuMax()));
  auto* experimental = new QLabel(T().localLlmExperimental(), gpu.card);
  experimental->setStyleSheet(QStringLiteral("color: orange;"));
  gpu.head->insertWidget(1, experimental);
  _gpuValue = gpu.value;
  _gpuSlider = gpu.slider;
  _gpuSlider->setRange(0, 99);
  connect(_gpuSlider, &QSlider::valueChanged, this, [this](int value) {
    if (_updatingWidgets) return;
    InferenceConfigChanges changes;
    changes.gpuLayers = value;
    _updateConfig(changes);
  });

  // 11. Flash attention.
  auto* flash = settingsCard(body, QStringLiteral("flashCard"));
  _flashAttn = new QCheckBox(T().localLlmFlashAttention(), flash);
  _flashAttn->setObjectName(QStringLiteral("flashAttnSwitch"));
  connect(_flashAttn, &QCheckBox::clicked, this, [this](bool on) {
    InferenceConfigChanges changes;
    changes.flashAttn = on;
    _updateConfig(changes);
  });
  flash->layout()->addWidget(_flashAttn);
  flash->layout()->addWidget(settingsHelpText(T().localLlmFlashAttentionHelp(), flash));
  column->addWidget(flash);

  // 12. CPU safe mode.
  auto* safe = settingsCard(body, QStringLiteral("safeModeCard"));
  _safeMode = new QCheckBox(T().localLlmSafeMode(), safe);
  _safeMode->setObjectName(QStringLiteral("safeModeSwitch"));
  connect(_safeMode, &QCheckBox::clicked, this, [this](bool on) {
    // Safe mode is a preference of its own and not part of the configuration: it takes effect at
    // once, and a pending edit and its timer are left alone.
    SafeMode::setEnabled(on);
    rebuild();
  });
  safe->layout()->addWidget(_safeMode);
  safe->layout()->addWidget(settingsHelpText(T().localLlmSafeModeHelp(), safe));
  column->addWidget(safe);

  // 13. Download cache.
  auto* cache = settingsCard(body, QStringLiteral("cacheCard"));
  _clearCache = new QPushButton(T().localLlmClearCache(), cache);
  _clearCache->setObjectName(QStringLiteral("clearCacheButton"));
  connect(_clearCache, &QPushButton::clicked, this, [this]() {
    // The pair holds the bytes first and the count second, while the method takes the count first.
    // Nothing happens before a scan has given a result.
    if (_partFiles)
      platform::detach(_confirmClearCache(_partFiles->second, _partFiles->first), "download cache clean-up");
  });
  cache->layout()->addWidget(_clearCache);
  _clearCacheSubtitle = new QLabel(T().localLlmScanning(), cache);
  _clearCacheSubtitle->setObjectName(QStringLiteral("clearCacheSubtitle"));
  cache->layout()->addWidget(_clearCacheSubtitle);
  column->addWidget(cache);
  column->addStretch(1);
  alignLabelsToStart(body);
}

// Replaces the remembered result with a new scan; rebuild scans only when there is none.
void LocalLLMConfigSettings::refreshPartFiles() { _partFiles = _countPartFiles(); }

// Brings every widget in line with the configuration shown, the safe-mode preference and the last
// scan. It runs on each slider step, so the scan for partial downloads is done on the first pass
// and then reused.
void LocalLLMConfigSettings::rebuild() {
  if (_loading || !_page) return;
  if (!_partFiles) refreshPartFiles();
  const InferenceConfig c = shownConfig();
  // Slider signals are ignored from here until the flag is cleared at the end. An early return in
  // between would leave the sliders without effect.
  _updatingWidgets = true;

  _hardware->setVisible(_device.has_value());
  if (_device)
    _hardware->setText(T().localLlmHardware(formatBytes(_device->totalMemoryMB * 1048576), _device->cpuCores,
                                            _device->gpuAcceleration));
  const auto runtime = LocalInference::instance().activeRuntime();
  _runtime->setVisible(runtime != nullptr);
  QString runtimeLine = runtime ? T().localLlmRuntime(runtime->displayName()) : QString();
  // The CPU kernels' level the engine loaded for this processor, as its warm-up reported.
  for (const QString& entry : LocalInference::instance().backendInfo().registeredBackends) {
    static const QString prefix = QStringLiteral("CPU variant: ");
    // Keeps the first word after the prefix: "CPU variant: abc def" adds "abc" to the line.
    // Without an active runtime the entries are skipped, as the label is hidden then.
    if (runtime && entry.startsWith(prefix))
      runtimeLine +=
          QStringLiteral(" · ") + T().localLlmCpuKernels(entry.mid(prefix.size()).section(QLatin1Char(' '), 0, 0));
  }
  _runtime->setText(runtimeLine);
  const bool safeMode = SafeMode::isEnabled();
  _safeModeBanner->setVisible(safeMode);

  const bool compressed =
      c.kvCacheCompression == QStringLiteral("tq4") || c.kvCacheCompression == QStringLiteral("tq3");
  _kvBadge->setText(compressed
                        ? T().localLlmKvBadge(c.kvCacheCompression.toUpper(), kvCacheFactorText(c.kvCacheCompression))
                        : T().localLlmKvOff());
  // A checked exclusive radio ignores setChecked(false). The switch happens when the matching
  // radio is checked, which clears the others beside it.
  for (auto* radio : _kvRows) radio->setChecked(radio->property("mode").toString() == c.kvCacheCompression);

  _contextValue->setText(T().localLlmTokens(c.contextSize));
  // Only the slider is limited; the label above it tells the stored size even when that lies
  // outside 512 to 16384.
  _contextSlider->setValue(static_cast<int>(std::clamp<qint64>(c.contextSize, 512, 16384) / 512));
  _contextRecommended->setText(T().localLlmRecommended(_device ? _device->recommendedContextSize() : 2048));

  const qint64 ceiling = static_cast<qint64>(_maxTokensSliderMax(c.contextSize));
  _maxTokensValue->setText(T().localLlmTokens(c.maxTokens));
  // The range comes before the value, because setValue clamps to the range in force and a raised
  // ceiling would otherwise cut the position short. A ceiling of 4096 gives positions 1 to 16.
  _maxTokensSlider->setRange(1, static_cast<int>(ceiling / 256));
  _maxTokensSlider->setValue(static_cast<int>(std::clamp<qint64>(c.maxTokens, 256, ceiling) / 256));
  _maxTokensMax->setText(T().localLlmMaxTokensLong(ceiling));

  const int maxThreads = cores();
  _threadsValue->setText(T().localLlmThreads(c.threads));
  // Range before value here as well, for the same reason.
  _threadsSlider->setRange(4, maxThreads);
  _threadsSlider->setValue(static_cast<int>(std::clamp<qint64>(c.threads, 4, maxThreads)));
  _threadsRecommended->setText(T().localLlmRecommended(_device ? _device->recommendedThreads() : 4));
  _threadsMax->setText(QString::number(maxThreads));
  const std::optional<QString>& loaded = LocalInference::instance().loadedModelPath();
  // The engine is asked by the path of the loaded model. Without a loaded model, or while the
  // engine reports no positive count, the label stays empty and hidden.
  const int chosen = loaded ? tamsel::tamselDecodeThreads(*loaded) : 0;
  _threadsAuto->setText(chosen > 0 ? T().localLlmThreadsAuto(chosen) : QString());
  _threadsAuto->setVisible(chosen > 0);

  _temperatureValue->setText(QString::number(c.temperature, 'f', 2));
  _temperatureSlider->setValue(positionOf(c.temperature, 0, 2, kSamplingSteps));
  for (int row = 0; row < _sampling.size(); ++row) {
    _sampling[row].value->setText(samplingText(c, row));
    // A stored value between two steps keeps its exact figure in the label while the slider rests
    // on the nearest step.
    _sampling[row].slider->setValue(
        positionOf(samplingValue(c, row), kSampling[row].min, kSampling[row].max, kSamplingSteps));
  }
  _gpuValue->setText(T().localLlmLayers(c.gpuLayers));
  // More than 99 layers leave the slider at its end, and the label still tells the stored number.
  _gpuSlider->setValue(static_cast<int>(std::clamp<qint64>(c.gpuLayers, 0, 99)));
  _flashAttn->setChecked(c.flashAttn);
  _safeMode->setChecked(safeMode);

  const qint64 count = _partFiles ? _partFiles->second : 0;
  const qint64 bytes = _partFiles ? _partFiles->first : 0;
  // Three cases: no scan yet, a scan that found nothing, and a count with its total size.
  _clearCacheSubtitle->setText(!_partFiles  ? T().localLlmScanning()
                               : count == 0 ? T().localLlmNoTemporaryFiles()
                                            : T().localLlmTemporaryFiles(count, countForm(count), formatBytes(bytes)));
  _clearCache->setEnabled(count >= 1);
  _updatingWidgets = false;
}

// Merges the change into what is shown, so a new context and a new thread count set within one
// pause end up in the same save. The widgets follow at once and do not wait for the timer.
void LocalLLMConfigSettings::_updateConfig(const InferenceConfigChanges& changes) {
  _pendingConfig = shownConfig().copyWith(changes);
  rebuild();
  _commitTimer->start();  // restarts a running debounce
}

void LocalLLMConfigSettings::_commitConfig() {
  // The timer may still be running, since the KV-cache change calls this method directly; stopping
  // it avoids a second commit.
  _commitTimer->stop();
  if (!_pendingConfig) return;
  auto& manager = InferenceManager::instance();
  // Copied before the save, as the side to compare with for analytics.
  const InferenceConfig old = manager.config();
  // Emptied before rebuild runs below, so the page then shows the manager's configuration and not
  // the pending one.
  InferenceConfig saved = *std::exchange(_pendingConfig, std::nullopt);
  // Holds the count at the slider's lower end, also when it came from a stored configuration and
  // the slider was never moved.
  saved.threads = std::max<qint64>(saved.threads, 4);
  manager.saveConfig(saved);
  rebuild();

  auto& analytics = FirebaseAnalyticsManager::instance();
  // Compares the saved state before and after the pause, not each edit: a slider moved from 2048
  // to 4096 and back in time reports nothing.
  auto logIf = [&](const char* name, qint64 before, qint64 after) {
    if (before != after)
      analytics.logLocalModelConfigChange(QString::fromLatin1(name), QString::number(before), QString::number(after));
  };
  logIf("context_size", old.contextSize, saved.contextSize);
  logIf("threads", old.threads, saved.threads);
  logIf("gpu_layers", old.gpuLayers, saved.gpuLayers);
  // Handled apart from the whole numbers, because logIf takes integers and would drop the
  // fraction.
  if (old.temperature != saved.temperature)
    analytics.logLocalModelConfigChange(QStringLiteral("temperature"), QString::number(old.temperature, 'f', 2),
                                        QString::number(saved.temperature, 'f', 2));
  logIf("max_tokens", old.maxTokens, saved.maxTokens);
}

// Saves at once, without the pause the sliders have. The mode is taken by value, because a
// coroutine can outlive the string a reference would point to.
QCoro::Task<> LocalLLMConfigSettings::_updateKvCacheCompression(QString mode) {
  QPointer<LocalLLMConfigSettings> self(this);
  _commitConfig();  // pending edits first, so the two saves cannot overwrite each other
  InferenceConfigChanges changes;
  changes.kvCacheCompression = mode;
  auto saving = InferenceManager::instance().saveConfig(InferenceManager::instance().config().copyWith(changes));
  co_await std::move(saving);
  if (self) rebuild();
}

QCoro::Task<> LocalLLMConfigSettings::_resetToRecommended() {
  // Without a device profile there is nothing to recommend, so the button does nothing.
  if (!_device) co_return;
  QPointer<LocalLLMConfigSettings> self(this);
  // Pending edits are dropped before the save starts. Otherwise the timer could fire while the
  // save is awaited and write the old edits over the fresh values.
  _commitTimer->stop();
  _pendingConfig.reset();
  const InferenceConfig current = InferenceManager::instance().config();
  // Starts from the defaults, so fields not set below, such as the sampling values and the
  // KV-cache compression, go back to them. The mode and the model path are carried over, so a
  // reset keeps the chosen model.
  InferenceConfig fresh;
  fresh.mode = current.mode;
  fresh.modelPath = current.modelPath;
  fresh.contextSize = _device->recommendedContextSize();
  fresh.threads = _device->recommendedThreads();
  fresh.gpuLayers = _device->gpuLayersForModel(QString());
  auto saving = InferenceManager::instance().saveConfig(fresh);
  co_await std::move(saving);
  if (!self) co_return;
  rebuild();
  // The notice comes after the awaited save, so it does not appear while the save is still
  // running.
  showMessage(T().localLlmResetDone());
}

std::pair<qint64, qint64> LocalLLMConfigSettings::_countPartFiles() {
  const StalePartFiles stale = findStalePartFiles();
  return {stale.bytes, stale.paths.size()};
}

QCoro::Task<> LocalLLMConfigSettings::_confirmClearCache(qint64 count, qint64 bytes) {
  QPointer<LocalLLMConfigSettings> self(this);
  const QString title = T().localLlmClearCacheTitle();
  const QString text = T().localLlmClearCacheText(count, countForm(count), formatBytes(bytes));
  bool confirmed = false;
  // A callback, when set, answers in place of the message box.
  if (_confirm) {
    confirmed = _confirm(title, text);
  } else {
    QMessageBox box(QMessageBox::Question, title, text, QMessageBox::NoButton, this);
    box.addButton(T().localLlmCancel(), QMessageBox::RejectRole);
    auto* remove = box.addButton(T().localLlmDelete(), QMessageBox::DestructiveRole);
    box.exec();
    // Only the delete button confirms; cancelling or closing the box deletes nothing.
    confirmed = box.clickedButton() == remove;
  }
  // The pointer is tested again because the screen may have gone while the question was open.
  if (!confirmed || !self) co_return;

  if (!removeStalePartFiles()) co_return;  // the count is not renewed after a failure
  if (!self) co_return;
  // A new scan has to come before rebuild, which would otherwise show the remembered count of the
  // files just deleted.
  refreshPartFiles();
  rebuild();
}

}  // namespace corvelle::app
