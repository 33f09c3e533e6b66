#pragma once

#include "benchmarks/benchmark_config.h"
#include "benchmarks/benchmark_publish_service.h"
#include "benchmarks/benchmark_quality.h"
#include "benchmarks/benchmark_result.h"
#include "benchmarks/benchmark_runner.h"
#include "benchmarks/ui/benchmark_share_card.h"
#include "device/device_capabilities.h"
#include "model_library/local_model.h"
#include "servers/ollama_profiles.h"

#include <QCoroAsyncGenerator>
#include <QCoroTask>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

class QLabel;
class QScrollArea;
class QTimer;
class QToolButton;
class QVBoxLayout;

namespace corvelle::app {

enum class BenchmarkStep { selectModel, configure, running, results };
enum class BenchmarkTopMode { local, ollama, cloud };
enum class BenchmarkLocalRuntime { gguf, litert, mlx };

// What one run measures, as the wizard chose it.
struct BenchmarkRunTarget {
  BenchmarkTopMode mode = BenchmarkTopMode::local;
  std::optional<LocalModel> localModel;
  std::optional<OllamaProfile> profile;
  QString serverModel;
  std::optional<QString> cloudModel;
};

// The wizard's ties to the rest of the app. The defaults are the app's own; tests replace
// members and put them back.
struct BenchmarkScreenSeams {
  std::function<std::shared_ptr<BenchmarkRunner>(const BenchmarkRunTarget&)> makeRunner;
  // The quality pass after the given runner's local run, on the model it measured.
  std::function<QCoro::AsyncGenerator<QualityProgress>(std::shared_ptr<BenchmarkRunner>)> qualityRun;
  // Awaited before the model list is read.
  std::function<QCoro::Task<>()> initializeModels;
  std::function<QList<LocalModel>()> downloadedModels;
  std::function<bool(const BenchmarkResult&, QString*)> saveResult;
  BenchmarkCallable publishCall;  // empty: the linked cloud back end
  // Opens the local models screen; resolves when it closes.
  std::function<QCoro::Task<>(QWidget* context)> openLocalModels;
  // Loads back the chat's model when a local run has ended, and again (if still needed)
  // when the wizard closes.
  std::function<void(std::shared_ptr<BenchmarkRunner>)> restoreAfterLocalRun;
};
BenchmarkScreenSeams& benchmarkScreenSeams();
BenchmarkScreenSeams defaultBenchmarkScreenSeams();

// The four-step benchmark wizard: what to measure, how, the run, and the result with the
// stored history.
class ScreenBenchmark : public QWidget {
  Q_OBJECT
 public:
  explicit ScreenBenchmark(QWidget* parent = nullptr);
  ~ScreenBenchmark() override;

  BenchmarkStep step() const { return _step; }
  bool loading() const { return _loading; }
  const QList<BenchmarkResult>& history() const { return _history; }
  std::optional<BenchmarkResult> lastResult() const { return _lastResult; }
  // The run started by "Run Benchmark"; resolves when it has ended.
  QCoro::Task<> startBenchmark();

 protected:
  void changeEvent(QEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  friend class BenchmarkHistoryView;
  QCoro::Task<> initialize();
  void goToStep(BenchmarkStep step);
  void rebuild();
  void back();
  void showMessage(const QString& text, bool error = false);
  bool canProceedFromStep1() const;
  QList<LocalModel> filteredLocalModels() const;
  int effectiveRepetitions() const;
  int effectiveGenerationTokens() const;
  void refreshHistory();
  QCoro::Task<> fetchOllamaModels();
  QCoro::Task<> deleteResult(QString id, QWidget* context);
  QCoro::Task<bool> clearAll(QWidget* context);
  QCoro::Task<> publishBenchmark(BenchmarkResult result, QWidget* context);
  void showHistoryDetail(const BenchmarkResult& result, bool withPublish = true);
  void showFullHistory();
  QCoro::Task<> openLocalModels();
  void openDeviceHardware();
  void updateRunning();

  QWidget* buildStepIndicator(QWidget* parent);
  QWidget* buildStep1(QWidget* parent);
  QWidget* buildStep2(QWidget* parent);
  QWidget* buildStep3(QWidget* parent);
  QWidget* buildStep4(QWidget* parent);
  QWidget* buildResultActions(const BenchmarkResult& result, QWidget* card, QWidget* parent, bool withPublish);
  QWidget* buildHistoryList(QWidget* parent);

  std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
  BenchmarkStep _step = BenchmarkStep::selectModel;
  bool _loading = true;
  BenchmarkTopMode _topMode = BenchmarkTopMode::local;
  BenchmarkLocalRuntime _localRuntime = BenchmarkLocalRuntime::gguf;
  QList<LocalModel> _localModels;
  std::optional<LocalModel> _selectedLocalModel;
  QList<OllamaProfile> _serverProfiles;
  std::optional<OllamaProfile> _selectedProfile;
  QStringList _serverModels;
  std::optional<QString> _selectedServerModel;
  bool _cloudReady = false;
  QString _cloudProviderName;
  QString _cloudProviderId;
  std::optional<QString> _selectedCloudModel;
  std::optional<DeviceCapabilities> _device;
  bool _useStandard = true;
  int _promptTokens = 512;
  int _genTokens = 128;
  int _repetitions = 3;
  bool _runQuality = false;
  std::shared_ptr<BenchmarkRunner> _runner;
  bool _ranLocal = false;
  // "Cancel" pressed during this run; the quality pass stops at its next question.
  bool _cancelRequested = false;
  QList<BenchmarkRepComplete> _completedReps;
  double _liveTps = 0;
  int _liveTokens = 0;
  QString _phase = QStringLiteral("prefill");
  int _currentRep = 0;
  double _qualityProgress = 0;
  int _qualityCorrect = 0;
  int _qualityTotal = 0;
  std::optional<BenchmarkResult> _lastResult;
  QList<BenchmarkResult> _history;
  QString _historyFilter = QStringLiteral("all");
  BenchmarkShareService _shareService;
  QString _appVersion = QStringLiteral("unknown");
  bool _publishing = false;
  bool _fetching = false;

  QToolButton* _backButton = nullptr;
  QLabel* _title = nullptr;
  QToolButton* _historyButton = nullptr;
  QVBoxLayout* _bodyColumn = nullptr;
  QWidget* _body = nullptr;
  QLabel* _snack = nullptr;
  QTimer* _snackTimer = nullptr;
};

}  // namespace corvelle::app
