/*
 * Guides a person through choosing a model, setting up a benchmark, watching it run and reading
 * its result. The state lives in the screen's fields; a change sets them and calls rebuild(),
 * which discards the body and builds the current step's view anew, while updateRunning() writes
 * live figures into existing labels. startBenchmark() draws events from a runner, saves the result
 * and moves the wizard on. Runners, local models and saving are reached through the replaceable
 * functions of benchmarkScreenSeams(). Coroutines keep a copy of _alive and test it after waiting,
 * since the screen may be gone by then.
 */
#include "benchmarks/ui/screen_benchmark.h"

#include "app_services/wake_lock_guard.h"
#include "benchmarks/benchmark_export.h"
#include "benchmarks/benchmark_results_manager.h"
#include "benchmarks/local_benchmark_runner.h"
#include "benchmarks/server_benchmark_runners.h"
#include "benchmarks/ui/benchmark_history_view.h"
#include "cloud_providers/cloud_inference.h"
#include "cloud_providers/cloud_provider.h"
#include "cloud_providers/cloud_provider_manager.h"
#include "l10n/gen/app_localizations.h"
#include "local_inference/local_inference.h"
#include "local_inference/ui/screen_device_hardware.h"
#include "model_library/local_model_manager.h"
#include "model_library/ui/screen_local_models.h"
#include "platform/detach.h"
#include "telemetry/crash_breadcrumbs.h"
#include "telemetry/firebase_analytics_manager.h"
#include "widgets/copied_bubble.h"
#include "widgets/delete_question.h"
#include "widgets/desktop_surfaces.h"
#include "widgets/focus_ring.h"
#include "widgets/navigator.h"
#include "widgets/wheel_guard.h"

#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QCoroNetworkReply>
#include <QCoroSignal>
#include <QCoroTimer>
#include <QDialog>
#include <QEvent>
#include <QHBoxLayout>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPlainTextEdit>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QSlider>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <cmath>

namespace corvelle::app {

namespace {

const AppLocalizations& wizardTexts() { return AppLocalizations::current(); }

constexpr const char* kWakeHolder = "benchmark";
// Server answers are lists of model names: more than this is not a model list.
constexpr qint64 kMaxServerListBytes = 4 * 1024 * 1024;
// Names beyond this count are left out and the list is still used, whereas an answer over the byte
// limit is refused as a whole.
constexpr int kMaxServerModels = 2000;

// A single & in a button text marks a keyboard shortcut and disappears; doubled it is drawn once,
// so a label Q&A is passed on as Q&&A.
QString wizardButtonText(QString text) { return text.replace(QLatin1Char('&'), QStringLiteral("&&")); }

// Plain text keeps names from servers and model files literal, even when they contain markup. The
// style name is stored as a property, which a style sheet can select on.
QLabel* wizardLabel(const QString& text, const char* name, QWidget* parent, const char* style = "bodyMedium") {
  auto* label = new QLabel(text, parent);
  label->setObjectName(QLatin1String(name));
  label->setTextFormat(Qt::PlainText);
  label->setWordWrap(true);
  label->setProperty("textStyle", QString::fromLatin1(style));
  return label;
}

QLabel* wizardGreyLabel(const QString& text, const char* name, QWidget* parent) {
  auto* label = wizardLabel(text, name, parent);
  QPalette pal = label->palette();
  // A label draws its text in the WindowText role, so the placeholder colour is copied into that
  // role. It is a copy: a later palette change reaches it through the rebuild in changeEvent().
  pal.setColor(QPalette::WindowText, pal.color(QPalette::PlaceholderText));
  label->setPalette(pal);
  return label;
}

QLabel* wizardBoldLabel(const QString& text, const char* name, QWidget* parent) {
  auto* label = wizardLabel(text, name, parent, "titleMedium");
  QFont f = label->font();
  f.setBold(true);
  label->setFont(f);
  return label;
}

QLabel* wizardWarningLabel(const QString& text, const char* name, QWidget* parent) {
  auto* label = wizardLabel(text, name, parent);
  label->setStyleSheet(QStringLiteral("color:#B26A00;"));
  return label;
}

QPushButton* wizardButton(const QString& text, const char* name, QWidget* parent) {
  auto* button = new QPushButton(wizardButtonText(text), parent);
  button->setObjectName(QLatin1String(name));
  button->setCursor(Qt::PointingHandCursor);
  return button;
}

QFrame* wizardCard(const char* name, QWidget* parent) {
  auto* frame = new QFrame(parent);
  frame->setObjectName(QLatin1String(name));
  frame->setFrameShape(QFrame::StyledPanel);
  frame->setProperty("card", true);
  return frame;
}

// The device card of the first step: a click, Enter or Space opens the hardware page.
class WizardDeviceTile : public QFrame {
 public:
  // The tile calls _open without testing it, so the function passed in must not be empty.
  WizardDeviceTile(QWidget* parent, std::function<void()> open) : QFrame(parent), _open(std::move(open)) {
    setObjectName(QStringLiteral("benchmarkDeviceTile"));
    setFrameShape(QFrame::StyledPanel);
    setProperty("card", true);
    setCursor(Qt::PointingHandCursor);
    // A plain frame takes no keyboard focus; without this the keys handled below would not arrive.
    setFocusPolicy(Qt::StrongFocus);
  }

 protected:
  void mouseReleaseEvent(QMouseEvent* event) override {
    // Acting on release inside the tile lets a person press, slide off and let go without opening
    // the page.
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) {
      event->accept();
      _open();
      return;
    }
    QFrame::mouseReleaseEvent(event);
  }
  void keyPressEvent(QKeyEvent* event) override {
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter || event->key() == Qt::Key_Space) {
      event->accept();
      _open();
      return;
    }
    QFrame::keyPressEvent(event);
  }

 private:
  std::function<void()> _open;
};

// A row of checkable buttons of which one is on; `chosen` gets the index.
QWidget* wizardSegments(const QStringList& labels, int current, const char* name, QWidget* parent,
                        std::function<void(int)> chosen) {
  auto* row = new QWidget(parent);
  row->setObjectName(QLatin1String(name));
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  // The group is exclusive, which is Qt's default, and gives each button its position as id. The
  // mode and runtime rows cast that id straight to an enum, so their labels have to follow the
  // enum's order.
  auto* group = new QButtonGroup(row);
  // The chosen segment stands out in every theme.
  row->setStyleSheet(
      QStringLiteral("QPushButton:checked{background:palette(highlight);color:palette(highlighted-text);"
                     "border:1px solid palette(highlight);}"));
  for (int i = 0; i < labels.size(); ++i) {
    auto* b = new QPushButton(wizardButtonText(labels[i]), row);
    b->setObjectName(QStringLiteral("%1_%2").arg(QLatin1String(name)).arg(i));
    b->setCheckable(true);
    b->setChecked(i == current);
    group->addButton(b, i);
    layout->addWidget(b, 1);
  }
  // idClicked comes from clicks and not from setChecked(), so building the row does not call
  // `chosen`. That matters because the callbacks call rebuild(), which builds the row again.
  QObject::connect(group, &QButtonGroup::idClicked, row, [chosen = std::move(chosen)](int id) { chosen(id); });
  return row;
}

bool wizardFormatMatches(ModelFormat format, BenchmarkLocalRuntime runtime) {
  switch (runtime) {
    case BenchmarkLocalRuntime::gguf:
      return format == ModelFormat::Gguf;
    case BenchmarkLocalRuntime::litert:
      return format == ModelFormat::Litertlm || format == ModelFormat::Tflite;
    case BenchmarkLocalRuntime::mlx:
      return format == ModelFormat::Mlx;
  }
  return false;
}

QString wizardModelLabel(const LocalModel& model) {
  // A model named Alpha with quantization Q4 is shown as Alpha (Q4); without a quantization the
  // name stands alone.
  const QString quant = model.quantizationForFormat(model.effectiveFormat());
  return quant.isEmpty() ? model.name : model.name + QStringLiteral(" (") + quant + u')';
}

// Divisions of a slider's span: whole steps up to 10, a quarter of the span up to 100, else 64.
int _sliderDivisions(int min, int max) {
  const int span = max - min;
  if (span <= 10) return span;
  if (span <= 100) return int(std::lround(span / 4.0));
  return 64;
}

}  // namespace

// Builds the working set of functions the screen calls for runners, models, storage and the
// library page. makeRunner answers null when the target lacks the local model or the server
// profile its mode needs; startBenchmark() turns that into an error message.
BenchmarkScreenSeams defaultBenchmarkScreenSeams() {
  BenchmarkScreenSeams s;
  s.makeRunner = [](const BenchmarkRunTarget& target) -> std::shared_ptr<BenchmarkRunner> {
    switch (target.mode) {
      case BenchmarkTopMode::local:
        if (!target.localModel) return nullptr;
        {
          auto runner = std::make_shared<LocalBenchmarkRunner>(*target.localModel, LocalInference::instance());
          // The quality pass and the return of the previous model come after run() has ended, yet
          // in the same queue turn, so the runner is told to keep it.
          runner->setKeepTurnAfterRun(true);
          return runner;
        }
      case BenchmarkTopMode::ollama:
        if (!target.profile) return nullptr;
        return std::make_shared<OllamaBenchmarkRunner>(target.serverModel, *target.profile);
      case BenchmarkTopMode::cloud:
        return std::make_shared<CloudBenchmarkRunner>(CloudInference::instance(), target.cloudModel);
    }
    return nullptr;
  };
  s.qualityRun = [](std::shared_ptr<BenchmarkRunner> measured) -> QCoro::AsyncGenerator<QualityProgress> {
    // For a runner that is not local the generator ends without an item. The shared pointer held
    // here keeps the runner alive for the length of the pass.
    auto local = std::dynamic_pointer_cast<LocalBenchmarkRunner>(measured);
    if (!local) co_return;
    // In the measurement's queue turn: nothing queued during the run gets in between and
    // loads another model.
    auto gen = local->runQualityPass();
    auto it = co_await gen.begin();
    while (it != gen.end()) {
      co_yield *it;
      co_await ++it;
    }
  };
  s.initializeModels = []() -> QCoro::Task<> {
    auto& manager = LocalModelManager::instance();
    if (!manager.isInitialized()) co_await manager.initialize();
  };
  s.downloadedModels = []() { return LocalModelManager::instance().downloadedTextModels(); };
  s.saveResult = [](const BenchmarkResult& r, QString* error) { return BenchmarkResultsManager::saveResult(r, error); };
  s.openLocalModels = [](QWidget* context) -> QCoro::Task<> {
    SurfaceBuilder builder = [](QDialog*) -> QWidget* { return new ScreenLocalModels(false); };
    co_await showDesktopScreenDialog(context, std::move(builder));
  };
  s.restoreAfterLocalRun = [](std::shared_ptr<BenchmarkRunner> runner) {
    auto local = std::dynamic_pointer_cast<LocalBenchmarkRunner>(runner);
    if (!local) return;
    // The runner is passed as an argument because a coroutine copies its parameters into its own
    // frame, while captures stay in the lambda object, which is destroyed at the end of this
    // statement.
    platform::detach(
        [](std::shared_ptr<LocalBenchmarkRunner> r) -> QCoro::Task<> { co_await r->restorePreviousModel(); }(local),
        "benchmark model restore");
  };
  return s;
}

// One set for the process, created on first use. The reference allows entries to be replaced, and
// coroutines can hold it across a wait because the object lasts until the program ends.
BenchmarkScreenSeams& benchmarkScreenSeams() {
  static BenchmarkScreenSeams seams = defaultBenchmarkScreenSeams();
  return seams;
}

// Builds the parts that last as long as the screen: the bar, the scroll area and the message line.
// What changes with the step goes into _body, which rebuild() puts into _bodyColumn, so these
// parts have to exist before the first rebuild().
ScreenBenchmark::ScreenBenchmark(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("screenBenchmark"));
  installFocusRing();
  installWheelGuard();
  trackScreenForCrashes(QStringLiteral("ScreenBenchmark"));
  const QString version = QCoreApplication::applicationVersion();
  if (!version.isEmpty()) _appVersion = version;

  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->setSpacing(0);
  auto* bar = new QWidget(this);
  bar->setObjectName(QStringLiteral("benchmarkBar"));
  auto* barRow = new QHBoxLayout(bar);
  barRow->setContentsMargins(8, 6, 8, 6);
  _backButton = new QToolButton(bar);
  _backButton->setObjectName(QStringLiteral("benchmarkBack"));
  _backButton->setArrowType(layoutDirection() == Qt::RightToLeft ? Qt::RightArrow : Qt::LeftArrow);
  _backButton->setAutoRaise(true);
  connect(_backButton, &QToolButton::clicked, this, [this]() { back(); });
  barRow->addWidget(_backButton);
  _title = wizardLabel(QString(), "benchmarkTitle", bar, "titleLarge");
  barRow->addWidget(_title, 1);
  _historyButton = new QToolButton(bar);
  _historyButton->setObjectName(QStringLiteral("benchmarkHistoryAction"));
  _historyButton->setText(QStringLiteral("🕘"));
  _historyButton->setAutoRaise(true);
  connect(_historyButton, &QToolButton::clicked, this, [this]() { showFullHistory(); });
  barRow->addWidget(_historyButton);
  outer->addWidget(bar);

  auto* scroll = new QScrollArea(this);
  scroll->setObjectName(QStringLiteral("benchmarkScroll"));
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  auto* holder = new QWidget(scroll);
  _bodyColumn = new QVBoxLayout(holder);
  _bodyColumn->setContentsMargins(20, 8, 20, 20);
  scroll->setWidget(holder);
  outer->addWidget(scroll, 1);

  // The message line sits below the scroll area and not in the body, so a rebuild leaves a message
  // standing, and while hidden it takes no room.
  _snack = new QLabel(this);
  _snack->setObjectName(QStringLiteral("benchmarkSnack"));
  _snack->setWordWrap(true);
  _snack->setTextFormat(Qt::PlainText);
  _snack->setContentsMargins(16, 10, 16, 10);
  _snack->hide();
  outer->addWidget(_snack);
  _snackTimer = new QTimer(this);
  _snackTimer->setSingleShot(true);
  connect(_snackTimer, &QTimer::timeout, _snack, &QWidget::hide);

  rebuild();
  // Runs up to its first wait right here and finishes later from the event loop, so the
  // constructor does not wait for the models.
  platform::detach(initialize(), "benchmark screen start");
}

// Clearing the shared flag comes first, so a coroutine that wakes up later sees that the screen is
// gone. startBenchmark() then stops before its own restore step and leaves the model's return to
// the code here.
ScreenBenchmark::~ScreenBenchmark() {
  *_alive = false;
  // Closing the screen ends its run: nobody is left to read the figures.
  if (_step == BenchmarkStep::running && _runner) _runner->cancel();
  // A local run put its model in place of the chat's: the chat gets its own back.
  if (_ranLocal && _runner && benchmarkScreenSeams().restoreAfterLocalRun)
    benchmarkScreenSeams().restoreAfterLocalRun(_runner);
}

QCoro::Task<> ScreenBenchmark::initialize() {
  // A copy of the shared pointer: the flag itself has to outlive the screen.
  auto alive = _alive;
  const auto& seams = benchmarkScreenSeams();
  QStringList failures;
  // Each step stands alone: one that fails leaves its part empty and the screen usable.
  co_await QCoro::sleepFor(std::chrono::milliseconds(100));
  if (!*alive) co_return;
  try {
    if (seams.initializeModels) co_await seams.initializeModels();
  } catch (const std::exception& e) {
    failures << QString::fromUtf8(e.what());
  }
  if (!*alive) co_return;
  try {
    _device = DeviceCapabilityDetector::instance().detect();
  } catch (const std::exception& e) {
    // The fallback sets _device too, so the device tile appears and a run has a description to go
    // with it.
    _device = DeviceCapabilities::fallback();
    failures << QString::fromUtf8(e.what());
  }
  try {
    _localModels = seams.downloadedModels ? seams.downloadedModels() : QList<LocalModel>{};
  } catch (const std::exception& e) {
    _localModels.clear();
    failures << QString::fromUtf8(e.what());
  }
  const auto filtered = filteredLocalModels();
  if (!filtered.isEmpty())
    _selectedLocalModel = filtered.first();
  else if (!_localModels.isEmpty())
    _selectedLocalModel = _localModels.first();
  else
    _selectedLocalModel.reset();
  try {
    _serverProfiles = OllamaProfileManager::getProfiles();
  } catch (const std::exception& e) {
    _serverProfiles.clear();
    failures << QString::fromUtf8(e.what());
  }
  // Picking a profile here does not contact its server; the model names are fetched when the
  // person asks for them or picks a profile.
  if (!_serverProfiles.isEmpty()) _selectedProfile = _serverProfiles.first();
  try {
    auto& cloud = CloudProviderManager::instance();
    cloud.initialize();
    if (CloudProvider* active = cloud.activeProvider()) {
      _cloudReady = true;
      _cloudProviderName = active->providerName();
      _cloudProviderId = active->providerId();
      _selectedCloudModel = cloud.getSelectedModel(_cloudProviderId);
    }
  } catch (const std::exception& e) {
    _cloudReady = false;
    failures << QString::fromUtf8(e.what());
  }
  refreshHistory();
  // Has to be cleared before rebuild(), which otherwise draws the busy bar again.
  _loading = false;
  rebuild();
  if (!failures.isEmpty()) showMessage(wizardTexts().benchError(failures.join(QStringLiteral("; "))), true);
}

// A store that cannot be read counts as an empty history, without a message. Callers follow with a
// rebuild or a step change, because this alone does not redraw.
void ScreenBenchmark::refreshHistory() {
  try {
    _history = newestFirst(BenchmarkResultsManager::getResults());
  } catch (const std::exception&) {
    _history.clear();
  }
}

QList<LocalModel> ScreenBenchmark::filteredLocalModels() const {
  QList<LocalModel> out;
  for (const auto& m : _localModels)
    if (wizardFormatMatches(m.effectiveFormat(), _localRuntime)) out << m;
  return out;
}

// A server run needs a model name, which exists once the list was fetched. A cloud run needs just
// an active provider; its model is optional and goes into the target as it is.
bool ScreenBenchmark::canProceedFromStep1() const {
  switch (_topMode) {
    case BenchmarkTopMode::local:
      return _selectedLocalModel.has_value();
    case BenchmarkTopMode::ollama:
      return _selectedServerModel.has_value();
    case BenchmarkTopMode::cloud:
      return _cloudReady;
  }
  return false;
}

// The figures of the standard preset. startBenchmark() writes the same 3 and 128 into the run's
// configuration, and updateRunning() divides by these, so a change in one place without the other
// would skew the progress bar.
int ScreenBenchmark::effectiveRepetitions() const { return _useStandard ? 3 : _repetitions; }
int ScreenBenchmark::effectiveGenerationTokens() const { return _useStandard ? 128 : _genTokens; }

void ScreenBenchmark::goToStep(BenchmarkStep step) {
  _step = step;
  rebuild();
}

void ScreenBenchmark::back() {
  switch (_step) {
    case BenchmarkStep::selectModel:
      Navigator::of(this).pop();
      break;
    case BenchmarkStep::configure:
    case BenchmarkStep::results:
      goToStep(BenchmarkStep::selectModel);
      break;
    case BenchmarkStep::running:
      break;  // the run ends by itself, by Cancel or by closing the screen
  }
}

void ScreenBenchmark::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Escape && (_step == BenchmarkStep::configure || _step == BenchmarkStep::results)) {
    back();
    event->accept();
    return;
  }
  QWidget::keyPressEvent(event);
}

void ScreenBenchmark::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  // Texts and palette colours were copied into the widgets when they were built, so a new language
  // or palette needs new widgets.
  if (event->type() == QEvent::LanguageChange || event->type() == QEvent::PaletteChange) rebuild();
}

// There is a single message line: a new text replaces the old one, and restarting the timer gives
// it its full four seconds.
void ScreenBenchmark::showMessage(const QString& text, bool error) {
  _snack->setText(text);
  const QPalette pal = palette();
  _snack->setStyleSheet(
      error ? QStringLiteral("background:#B3261E;color:white;border-radius:6px;")
            : QStringLiteral("background:%1;color:%2;border-radius:6px;")
                  .arg(pal.color(QPalette::ToolTipBase).name(), pal.color(QPalette::ToolTipText).name()));
  _snack->show();
  _snackTimer->start(4000);
}

// Brings the bar up to date and replaces the body from the current fields. It can be called from a
// signal of a widget inside the old body, which is why that body is hidden now and deleted later
// by the event loop; deleting it at once would destroy the sender during its own signal.
void ScreenBenchmark::rebuild() {
  const auto& t = wizardTexts();
  _title->setText(t.benchTitle());
  setWindowTitle(t.benchTitle());
  _backButton->setToolTip(t.benchBack());
  _backButton->setAccessibleName(t.benchBack());
  _backButton->setArrowType(layoutDirection() == Qt::RightToLeft ? Qt::RightArrow : Qt::LeftArrow);
  _backButton->setEnabled(!_loading && _step != BenchmarkStep::running);
  // On the first step Back pops the navigator, so it is shown there only when a page lies below.
  _backButton->setVisible(_step != BenchmarkStep::selectModel || Navigator::of(this).depth() > 1);
  _historyButton->setToolTip(t.benchHistory());
  _historyButton->setAccessibleName(t.benchHistory());
  _historyButton->setVisible(!_loading && !_history.isEmpty() && _step != BenchmarkStep::results &&
                             _step != BenchmarkStep::running);
  // Asked before the old body is hidden, because hiding a widget takes the focus away from its
  // children.
  const bool hadFocus = _body && _body->isAncestorOf(QApplication::focusWidget());
  if (_body) {
    _body->hide();
    _body->deleteLater();
  }
  _body = new QWidget(_bodyColumn->parentWidget());
  _body->setObjectName(QStringLiteral("benchmarkBody"));
  auto* column = new QVBoxLayout(_body);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(12);
  if (_loading) {
    auto* spinner = new QProgressBar(_body);
    spinner->setObjectName(QStringLiteral("benchmarkLoading"));
    spinner->setRange(0, 0);
    spinner->setTextVisible(false);
    column->addStretch(1);
    column->addWidget(spinner);
    column->addStretch(1);
  } else {
    column->addWidget(buildStepIndicator(_body));
    QWidget* view = nullptr;
    switch (_step) {
      case BenchmarkStep::selectModel:
        view = buildStep1(_body);
        break;
      case BenchmarkStep::configure:
        view = buildStep2(_body);
        break;
      case BenchmarkStep::running:
        view = buildStep3(_body);
        break;
      case BenchmarkStep::results:
        view = buildStep4(_body);
        break;
    }
    column->addWidget(view);
    column->addStretch(1);
  }
  _bodyColumn->addWidget(_body);
  _body->show();
  // buildStep3() creates its labels empty. They are filled here, after _body points to the new
  // view, because updateRunning() looks them up by name in _body.
  if (_step == BenchmarkStep::running) updateRunning();
  // The control that had the focus is gone. Focus on the new body keeps key presses such as Escape
  // arriving at this screen, since unhandled keys travel up through the parents.
  if (hadFocus) _body->setFocus();
}

QWidget* ScreenBenchmark::buildStepIndicator(QWidget* parent) {
  auto* row = new QWidget(parent);
  row->setObjectName(QStringLiteral("benchmarkSteps"));
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(0, 4, 0, 8);
  // Relies on the steps being numbered from zero in wizard order. With current at 3, circles 1 and
  // 2 show a tick, 3 shows its number in the accent colour and 4 is neutral; the lines after 1 and
  // 2 are accented, the one after 3 is not.
  const int current = int(_step) + 1;
  const QPalette pal = palette();
  const QString accent = pal.color(QPalette::Highlight).name();
  const QString neutral = pal.color(QPalette::Mid).name();
  for (int i = 1; i <= 4; ++i) {
    auto* circle = new QLabel(row);
    circle->setObjectName(QStringLiteral("benchmarkStep%1").arg(i));
    circle->setFixedSize(28, 28);
    circle->setAlignment(Qt::AlignCenter);
    const bool done = i < current;
    circle->setText(done ? QStringLiteral("✓") : QString::number(i));
    circle->setProperty("complete", done);
    circle->setStyleSheet(QStringLiteral("border-radius:14px;background:%1;color:%2;font-weight:bold;")
                              .arg(i <= current ? accent : neutral, i <= current
                                                                        ? pal.color(QPalette::HighlightedText).name()
                                                                        : pal.color(QPalette::PlaceholderText).name()));
    layout->addWidget(circle);
    if (i < 4) {
      auto* line = new QFrame(row);
      line->setFixedHeight(2);
      line->setStyleSheet(QStringLiteral("background:%1;").arg(i < current ? accent : neutral));
      layout->addWidget(line, 1);
    }
  }
  return row;
}

QWidget* ScreenBenchmark::buildStep1(QWidget* parent) {
  const auto& t = wizardTexts();
  auto* view = new QWidget(parent);
  view->setObjectName(QStringLiteral("benchmarkStep1"));
  auto* column = new QVBoxLayout(view);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(10);
  column->addWidget(wizardSegments({t.benchModeLocal(), t.benchModeOnline(), t.benchModeCloud()}, int(_topMode),
                                   "benchmarkMode", view, [this](int id) {
                                     _topMode = BenchmarkTopMode(id);
                                     rebuild();
                                   }));
  switch (_topMode) {
    case BenchmarkTopMode::local: {
      column->addWidget(wizardLabel(t.benchRuntime(), "benchmarkRuntimeLabel", view, "labelLarge"));
      column->addWidget(wizardSegments({QStringLiteral("GGUF"), QStringLiteral("LiteRT"), QStringLiteral("MLX")},
                                       int(_localRuntime), "benchmarkRuntime", view, [this](int id) {
                                         _localRuntime = BenchmarkLocalRuntime(id);
                                         const auto filtered = filteredLocalModels();
                                         // The selected model belonged to the runtime just left,
                                         // so it is replaced by the first that fits, or by none,
                                         // which disables Continue.
                                         if (filtered.isEmpty())
                                           _selectedLocalModel.reset();
                                         else
                                           _selectedLocalModel = filtered.first();
                                         rebuild();
                                       }));
      column->addWidget(wizardLabel(t.benchModel(), "benchmarkModelLabel", view, "labelLarge"));
      const auto filtered = filteredLocalModels();
      if (!filtered.isEmpty()) {
        auto* combo = new QComboBox(view);
        combo->setObjectName(QStringLiteral("benchmarkLocalModel"));
        int index = 0;
        for (int i = 0; i < filtered.size(); ++i) {
          combo->addItem(wizardModelLabel(filtered[i]), filtered[i].id);
          if (_selectedLocalModel && filtered[i].id == _selectedLocalModel->id) index = i;
        }
        combo->setCurrentIndex(index);
        // The dropdown shows the first model when the selection is not in the list: the
        // selection follows what is shown.
        if (!_selectedLocalModel || filtered[index].id != _selectedLocalModel->id)
          _selectedLocalModel = filtered[index];
        // The list is captured by value so that the index means the same entries the dropdown was
        // filled with. The activated signal comes from a person's choice, not from
        // setCurrentIndex() above, so it does not start a rebuild loop.
        connect(combo, &QComboBox::activated, this, [this, filtered](int i) {
          if (i >= 0 && i < filtered.size()) _selectedLocalModel = filtered[i];
          rebuild();
        });
        column->addWidget(combo);
      } else {
        column->addWidget(wizardWarningLabel(t.benchNoModelsForRuntime(), "benchmarkNoModels", view));
        // With models of another format present the warning stands alone; the button is for an
        // empty library.
        if (_localModels.isEmpty()) {
          // Nothing is downloaded: the way on is the model library, not a dead end.
          auto* open = wizardButton(t.benchOpenLocalModels(), "benchmarkOpenLocalModels", view);
          connect(open, &QPushButton::clicked, this,
                  [this]() { platform::detach(openLocalModels(), "benchmark local models"); });
          column->addWidget(open, 0, Qt::AlignLeft);
        }
      }
      break;
    }
    case BenchmarkTopMode::ollama: {
      if (_serverProfiles.isEmpty()) {
        auto* card = wizardCard("benchmarkNoProfiles", view);
        auto* inner = new QVBoxLayout(card);
        inner->addWidget(wizardLabel(t.benchNoProfiles(), "benchmarkNoProfilesText", card));
        column->addWidget(card);
        break;
      }
      column->addWidget(wizardLabel(t.benchServerProfile(), "benchmarkProfileLabel", view, "labelLarge"));
      auto* profiles = new QComboBox(view);
      profiles->setObjectName(QStringLiteral("benchmarkProfile"));
      int index = 0;
      for (int i = 0; i < _serverProfiles.size(); ++i) {
        profiles->addItem(_serverProfiles[i].name, _serverProfiles[i].id);
        if (_selectedProfile && _serverProfiles[i].id == _selectedProfile->id) index = i;
      }
      profiles->setCurrentIndex(index);
      connect(profiles, &QComboBox::activated, this, [this](int i) {
        if (i < 0 || i >= _serverProfiles.size()) return;
        _selectedProfile = _serverProfiles[i];
        // The names came from the profile just left. Dropping the list and the selection together
        // keeps Continue disabled until a model is selected again.
        _serverModels.clear();
        _selectedServerModel.reset();
        rebuild();
        platform::detach(fetchOllamaModels(), "benchmark server models");
      });
      column->addWidget(profiles);
      if (!_serverModels.isEmpty()) {
        column->addWidget(wizardLabel(t.benchModel(), "benchmarkServerModelLabel", view, "labelLarge"));
        auto* models = new QComboBox(view);
        models->setObjectName(QStringLiteral("benchmarkServerModel"));
        models->addItems(_serverModels);
        // indexOf() answers -1 for a name that is not in the list; max() turns that into the first
        // entry.
        if (_selectedServerModel)
          models->setCurrentIndex(std::max(0, int(_serverModels.indexOf(*_selectedServerModel))));
        connect(models, &QComboBox::activated, this, [this](int i) {
          if (i >= 0 && i < _serverModels.size()) _selectedServerModel = _serverModels[i];
          rebuild();
        });
        column->addWidget(models);
      } else {
        auto* load = wizardButton(t.benchLoadServerModels(), "benchmarkLoadServerModels", view);
        load->setFlat(true);
        load->setEnabled(!_fetching);
        connect(load, &QPushButton::clicked, this,
                [this]() { platform::detach(fetchOllamaModels(), "benchmark server models"); });
        column->addWidget(load, 0, Qt::AlignLeft);
      }
      break;
    }
    case BenchmarkTopMode::cloud: {
      auto* card = wizardCard("benchmarkCloudCard", view);
      auto* inner = new QVBoxLayout(card);
      if (!_cloudReady) {
        inner->addWidget(wizardLabel(t.benchNoCloud(), "benchmarkNoCloud", card));
      } else {
        inner->addWidget(wizardBoldLabel(t.benchProvider(_cloudProviderName), "benchmarkCloudProvider", card));
        if (_selectedCloudModel)
          inner->addWidget(wizardLabel(t.benchCloudModel(*_selectedCloudModel), "benchmarkCloudModel", card));
        inner->addWidget(wizardWarningLabel(t.benchCloudNoPp(), "benchmarkCloudNoPp", card));
      }
      column->addWidget(card);
      break;
    }
  }
  if (_device) {
    auto* tile = new WizardDeviceTile(view, [this]() { openDeviceHardware(); });
    tile->setAccessibleName(_device->deviceModel);
    auto* inner = new QVBoxLayout(tile);
    inner->addWidget(wizardBoldLabel(_device->deviceModel, "benchmarkDeviceModel", tile));
    // Megabytes are divided by 1024 and shown with one decimal: 7812 becomes 7.6.
    inner->addWidget(
        wizardGreyLabel(t.benchDeviceRam(QString::number(_device->totalMemoryMB / 1024.0, 'f', 1), _device->gpuName),
                        "benchmarkDeviceLine", tile));
    column->addWidget(tile);
  }
  auto* next = wizardButton(t.benchContinue(), "benchmarkContinue", view);
  next->setEnabled(canProceedFromStep1());
  next->setDefault(true);
  connect(next, &QPushButton::clicked, this, [this]() {
    if (canProceedFromStep1()) goToStep(BenchmarkStep::configure);
  });
  column->addWidget(next);
  return view;
}

QWidget* ScreenBenchmark::buildStep2(QWidget* parent) {
  const auto& t = wizardTexts();
  auto* view = new QWidget(parent);
  view->setObjectName(QStringLiteral("benchmarkStep2"));
  auto* column = new QVBoxLayout(view);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(10);
  column->addWidget(wizardBoldLabel(t.benchTestConfiguration(), "benchmarkConfigTitle", view));
  column->addWidget(wizardSegments({t.benchStandard(), t.benchCustom()}, _useStandard ? 0 : 1, "benchmarkPreset", view,
                                   [this](int id) {
                                     _useStandard = id == 0;
                                     rebuild();
                                   }));
  if (_useStandard) {
    auto* card = wizardCard("benchmarkStandardCard", view);
    auto* inner = new QVBoxLayout(card);
    inner->addWidget(wizardLabel(t.benchStandardLine1(), "benchmarkStandardLine1", card));
    inner->addWidget(wizardGreyLabel(t.benchStandardLine2(), "benchmarkStandardLine2", card));
    inner->addWidget(wizardWarningLabel(t.benchStandardLine3(), "benchmarkStandardLine3", card));
    column->addWidget(card);
  } else {
    struct SliderSpec {
      QString label;
      int* field;
      int min;
      int max;
      const char* name;
    };
    for (const SliderSpec& s : {SliderSpec{t.benchPromptTokens(), &_promptTokens, 128, 2048, "benchmarkPromptTokens"},
                                SliderSpec{t.benchGenTokens(), &_genTokens, 32, 512, "benchmarkGenTokens"},
                                SliderSpec{t.benchRepetitions(), &_repetitions, 1, 10, "benchmarkRepetitions"}}) {
      auto* caption = wizardLabel(s.label + QStringLiteral(": ") + QString::number(*s.field), s.name, view);
      // Renamed at once, since the slider below takes the plain name and a lookup by that name
      // should find the slider.
      caption->setObjectName(QLatin1String(s.name) + QStringLiteral("Label"));
      column->addWidget(caption);
      // The slider moves over its divisions; the stored value is the rounded position.
      const int divisions = _sliderDivisions(s.min, s.max);
      auto* slider = new QSlider(Qt::Horizontal, view);
      slider->setObjectName(QLatin1String(s.name));
      slider->setRange(0, divisions);
      slider->setAccessibleName(s.label);
      slider->setFocusPolicy(Qt::StrongFocus);
      const double step = double(s.max - s.min) / divisions;
      // The position is set before the handler is connected, so building the step does not alter a
      // stored value. With 512 prompt tokens the step is 30 and the slider stands at 13, which
      // would be 518, while the field and its caption still say 512 until the slider is moved.
      slider->setValue(int(std::lround((*s.field - s.min) / step)));
      int* field = s.field;
      const int min = s.min;
      const QString label = s.label;
      // Captured by value because the specification does not outlast the loop. Position 3 of the
      // generated tokens is 32 + 3 * 7.5 = 54.5 and is stored as 55.
      connect(slider, &QSlider::valueChanged, this, [field, min, step, caption, label](int position) {
        *field = int(std::lround(min + position * step));
        caption->setText(label + QStringLiteral(": ") + QString::number(*field));
      });
      column->addWidget(slider);
    }
  }
  auto* quality = new QCheckBox(t.benchQualitySwitch(), view);
  quality->setObjectName(QStringLiteral("benchmarkQuality"));
  const bool local = _topMode == BenchmarkTopMode::local;
  // Off and disabled for servers and the cloud, while _runQuality keeps the person's choice for a
  // return to local mode. The handler is connected after setChecked() and so does not overwrite
  // it.
  quality->setChecked(local && _runQuality);
  quality->setEnabled(local);
  connect(quality, &QCheckBox::toggled, this, [this](bool on) {
    if (_topMode == BenchmarkTopMode::local) _runQuality = on;
  });
  column->addWidget(quality);
  column->addWidget(
      wizardGreyLabel(local ? t.benchQualityLocal() : t.benchQualityOnlyLocal(), "benchmarkQualitySubtitle", view));
  auto* run = wizardButton(t.benchRun(), "benchmarkRun", view);
  run->setDefault(true);
  connect(run, &QPushButton::clicked, this, [this]() { platform::detach(startBenchmark(), "benchmark run"); });
  column->addWidget(run);
  return view;
}

// Lays out the running view with empty labels. updateRunning() finds them by object name, so a
// label renamed here has to be renamed there too; otherwise it stays empty without an error.
QWidget* ScreenBenchmark::buildStep3(QWidget* parent) {
  const auto& t = wizardTexts();
  auto* view = new QWidget(parent);
  view->setObjectName(QStringLiteral("benchmarkStep3"));
  auto* column = new QVBoxLayout(view);
  column->setSpacing(8);
  QString model;
  switch (_topMode) {
    case BenchmarkTopMode::local:
      model = _selectedLocalModel ? _selectedLocalModel->name : QString();
      break;
    case BenchmarkTopMode::ollama:
      model = _selectedServerModel.value_or(QString());
      break;
    case BenchmarkTopMode::cloud:
      model = _selectedCloudModel.value_or(_cloudProviderName);
      break;
  }
  auto* name = wizardBoldLabel(model, "benchmarkRunModel", view);
  name->setAlignment(Qt::AlignCenter);
  column->addWidget(name);
  auto* rep = wizardGreyLabel(QString(), "benchmarkRunRep", view);
  rep->setAlignment(Qt::AlignCenter);
  column->addWidget(rep);
  auto* figure = new QLabel(view);
  figure->setObjectName(QStringLiteral("benchmarkRunFigure"));
  figure->setAlignment(Qt::AlignCenter);
  figure->setStyleSheet(
      QStringLiteral("color:%1;font-size:34pt;font-weight:bold;").arg(palette().color(QPalette::Highlight).name()));
  column->addWidget(figure);
  auto* caption = wizardGreyLabel(QString(), "benchmarkRunCaption", view);
  caption->setAlignment(Qt::AlignCenter);
  column->addWidget(caption);
  auto* bar = new QProgressBar(view);
  bar->setObjectName(QStringLiteral("benchmarkRunProgress"));
  bar->setRange(0, 1000);
  bar->setTextVisible(false);
  column->addWidget(bar);
  auto* under = wizardGreyLabel(QString(), "benchmarkRunTokens", view);
  under->setAlignment(Qt::AlignCenter);
  column->addWidget(under);
  auto* reps = wizardGreyLabel(QString(), "benchmarkRunReps", view);
  reps->setAlignment(Qt::AlignCenter);
  column->addWidget(reps);
  auto* cancel = wizardButton(t.benchCancel(), "benchmarkCancel", view);
  cancel->setStyleSheet(
      QStringLiteral("QPushButton{color:#D32F2F;border:1px solid #D32F2F;border-radius:6px;"
                     "padding:6px 18px;background:transparent;}"
                     "QPushButton:focus{border:2px solid palette(highlight);}"));
  connect(cancel, &QPushButton::clicked, this, [this]() {
    // Does not leave the step itself: startBenchmark() does so when the run has ended. The flag is
    // there for the quality pass, which is not started once it is set and tests it at each
    // question.
    _cancelRequested = true;
    if (_runner) _runner->cancel();
  });
  column->addWidget(cancel, 0, Qt::AlignHCenter);
  return view;
}

// Writes the live figures into the existing labels instead of rebuilding, so the Cancel button is
// not replaced under the pointer at each event. Every lookup is tested because the body may hold
// another step.
void ScreenBenchmark::updateRunning() {
  if (!_body) return;
  const auto& t = wizardTexts();
  const bool quality = _phase == QStringLiteral("quality");
  const int reps = effectiveRepetitions();
  // Repetitions are counted from zero, hence the plus one: the first of three is stored as 0 and
  // shown as 1.
  if (auto* rep = _body->findChild<QLabel*>(QStringLiteral("benchmarkRunRep")))
    rep->setText(t.benchRepLine(_useStandard ? t.benchStandard() : t.benchCustom(), QString::number(_currentRep + 1),
                                QString::number(reps)));
  if (auto* figure = _body->findChild<QLabel*>(QStringLiteral("benchmarkRunFigure")))
    figure->setText(quality ? QString::number(std::lround(_qualityProgress * 100)) + u'%'
                            : QString::number(_liveTps, 'f', 1));
  if (auto* caption = _body->findChild<QLabel*>(QStringLiteral("benchmarkRunCaption")))
    caption->setText(quality ? t.benchQualityCaption() : t.benchTpsCaption());
  double progress = 0;
  if (quality) {
    progress = _qualityProgress;
  } else if (reps >= 1) {
    // With 3 repetitions of 128 tokens, one finished and 64 tokens into the next, current is 0.5
    // and progress is (1 + 0.5) / 3 = 0.5. More tokens than asked for count as one full
    // repetition.
    const double current = std::min(1.0, std::max(0.0, double(_liveTokens) / effectiveGenerationTokens()));
    progress = (_completedReps.size() + current) / reps;
  }
  // When the last repetition has been counted, the live tokens can still be those of that
  // repetition, so the sum can reach (3 + 1) / 3; clamped, the bar stays at full.
  progress = std::clamp(progress, 0.0, 1.0);
  if (auto* bar = _body->findChild<QProgressBar*>(QStringLiteral("benchmarkRunProgress")))
    bar->setValue(int(std::lround(progress * 1000)));
  if (auto* under = _body->findChild<QLabel*>(QStringLiteral("benchmarkRunTokens")))
    under->setText(quality ? t.benchQualityCorrect(QString::number(_qualityCorrect), QString::number(_qualityTotal))
                           : t.benchTokensGenerated(QString::number(_liveTokens)));
  QStringList lines;
  for (const auto& r : _completedReps)
    lines << t.benchRepComplete(QString::number(r.rep + 1), QString::number(r.promptTokensPerSecond, 'f', 1),
                                QString::number(r.generationTokensPerSecond, 'f', 1), QString::number(r.ttftMs));
  if (auto* done = _body->findChild<QLabel*>(QStringLiteral("benchmarkRunReps"))) {
    done->setText(lines.join(u'\n'));
    done->setVisible(!lines.isEmpty());
  }
}

// Runs one benchmark from the click to the results step. The settings are copied before the first
// wait, the runner's events are drawn one by one, then come the optional quality pass, saving and
// the move to the next step. An error, a cancel and a missing result lead back to the
// configuration.
QCoro::Task<> ScreenBenchmark::startBenchmark() {
  // goToStep() below sets the step before anything is awaited, so a second click during a run ends
  // here.
  if (_step == BenchmarkStep::running || _loading) co_return;
  auto alive = _alive;
  const auto& seams = benchmarkScreenSeams();
  // Cleared before goToStep(), whose rebuild draws these figures at once; otherwise the last run's
  // would show.
  _completedReps.clear();
  _liveTps = 0;
  _liveTokens = 0;
  _currentRep = 0;
  _qualityProgress = 0;
  _qualityCorrect = 0;
  _qualityTotal = 0;
  _cancelRequested = false;
  _phase = QStringLiteral("prefill");
  goToStep(BenchmarkStep::running);
  FirebaseAnalyticsManager::instance().logBenchmarkStarted();

  BenchmarkConfig config;
  config.isStandard = _useStandard;
  config.promptTokens = _useStandard ? 512 : _promptTokens;
  config.generationTokens = _useStandard ? 128 : _genTokens;
  config.repetitions = _useStandard ? 3 : _repetitions;
  config.runQuality = _runQuality;
  const BenchmarkTopMode mode = _topMode;
  BenchmarkRunTarget target{mode, _selectedLocalModel, _selectedProfile, _selectedServerModel.value_or(QString()),
                            _selectedCloudModel};
  const DeviceCapabilities device = _device.value_or(DeviceCapabilities::fallback());

  std::optional<BenchmarkResult> remembered;
  std::optional<QString> failure;
  bool cancelled = false;
  bool wakeOn = false;
  std::shared_ptr<BenchmarkRunner> runner;
  // Every way out of the run below ends with the wake lock off and the wizard on a step the
  // person can act from; an exception is shown as an error like a runner's own.
  try {
    runner = seams.makeRunner ? seams.makeRunner(target) : nullptr;
    if (!runner) throw std::runtime_error(wizardTexts().benchNothingToMeasure().toStdString());
    // The member lets Cancel and the destructor reach the runner; the local pointer keeps it alive
    // for this coroutine when the screen and its member are gone.
    _runner = runner;
    // Set before the run starts, so that closing the screen in the middle still brings the chat's
    // model back.
    if (mode == BenchmarkTopMode::local) _ranLocal = true;
    // Set before the call, so the disable below happens however the run ends.
    wakeOn = true;
    platform::detach(safeWakelockEnable(QString::fromLatin1(kWakeHolder)), "benchmark wake lock");
    auto events = runner->run(config, device);
    auto it = co_await events.begin();
    while (it != events.end()) {
      // Tested first, since the lines below write into the screen.
      if (!*alive) break;
      // A copy, so the pointers taken from it below do not depend on the generator's own storage.
      const BenchmarkProgress event = *it;
      if (const auto* phase = std::get_if<BenchmarkPhaseUpdate>(&event)) {
        _liveTps = phase->tokensPerSecond;
        _liveTokens = phase->tokensGenerated;
        _phase = phase->phase;
        _currentRep = phase->rep;
        updateRunning();
      } else if (const auto* rep = std::get_if<BenchmarkRepComplete>(&event)) {
        _completedReps << *rep;
        updateRunning();
      } else if (const auto* complete = std::get_if<BenchmarkComplete>(&event)) {
        // Kept but not acted on yet: the loop goes on to the generator's end, and an error that
        // still follows prevents saving.
        remembered = complete->result;
      } else if (const auto* error = std::get_if<BenchmarkError>(&event)) {
        failure = error->message;
        break;
      } else if (std::holds_alternative<BenchmarkCancelled>(event)) {
        cancelled = true;
        break;
      }
      co_await ++it;
    }
    // Only a local run leaves its model loaded for the questions.
    if (remembered && !failure && !cancelled && config.runQuality && mode == BenchmarkTopMode::local &&
        seams.qualityRun && *alive && !_cancelRequested) {
      // The last figures seen are kept outside the loop, since the score is worked out from them
      // after it ends, early or not.
      int answered = 0;
      int total = 0;
      int correct = 0;
      auto progress = seams.qualityRun(runner);
      auto q = co_await progress.begin();
      while (q != progress.end()) {
        // "Cancel" ends the pass at its next question; the measurement is kept, unscored.
        if (!*alive || _cancelRequested) break;
        const QualityProgress p = *q;
        answered = p.answered;
        total = p.total;
        correct = p.correct;
        // The test avoids a division by zero when no total is given; 5 of 20 answered gives 0.25.
        _qualityProgress = total > 0 ? double(answered) / total : 0.0;
        _qualityCorrect = correct;
        _qualityTotal = total;
        _phase = QStringLiteral("quality");
        updateRunning();
        co_await ++q;
      }
      // A pass cut short has no score: the share of a part is not the model's accuracy.
      remembered = remembered->withQualityScore(qualityScore(correct, answered, total));
    }
    // A finished measurement is saved even if the screen has been closed meanwhile, as this does
    // not touch the screen.
    if (remembered && !failure && !cancelled) {
      QString error;
      // A result that could not be stored is treated as a failed run, so the results step does not
      // show one that is missing from the history.
      if (!seams.saveResult || !seams.saveResult(*remembered, &error)) throw std::runtime_error(error.toStdString());
    }
  } catch (const std::exception& e) {
    failure = QString::fromUtf8(e.what());
  } catch (...) {
    failure = wizardTexts().benchUnknownError();
  }
  // Comes before the test of _alive, so that closing the screen during a run releases the wake
  // lock too.
  if (wakeOn) platform::detach(safeWakelockDisable(QString::fromLatin1(kWakeHolder)), "benchmark wake lock");
  if (!*alive) co_return;
  // The chat's model goes back in the run's own queue turn, before anything that queued
  // during the run gets the model.
  if (mode == BenchmarkTopMode::local && runner && seams.restoreAfterLocalRun) seams.restoreAfterLocalRun(runner);
  if (failure) {
    goToStep(BenchmarkStep::configure);
    showMessage(wizardTexts().benchError(*failure), true);
    co_return;
  }
  if (cancelled) {
    goToStep(BenchmarkStep::configure);
    showMessage(wizardTexts().benchCancelled());
    co_return;
  }
  // The runner ended without a result, an error or a cancel; the wizard goes back without a
  // message.
  if (!remembered) {
    goToStep(BenchmarkStep::configure);
    co_return;
  }
  // History and result are set before the step changes, because buildStep4() reads both while it
  // is built.
  refreshHistory();
  _lastResult = remembered;
  FirebaseAnalyticsManager::instance().logBenchmarkCompleted(remembered->totalTimeMs / 1000,
                                                             std::llround(remembered->tokenGenerationSpeed));
  goToStep(BenchmarkStep::results);
}

// Makes the buttons that save, copy and publish one result. It serves the results step and the
// detail sheet, so the handlers keep copies of the result and a guarded pointer to the card
// instead of reading _lastResult.
QWidget* ScreenBenchmark::buildResultActions(const BenchmarkResult& result, QWidget* card, QWidget* parent,
                                             bool withPublish) {
  const auto& t = wizardTexts();
  auto* actions = new QWidget(parent);
  actions->setObjectName(QStringLiteral("benchmarkActions"));
  auto* grid = new QVBoxLayout(actions);
  grid->setContentsMargins(0, 0, 0, 0);
  auto* row1 = new QHBoxLayout();
  // Becomes null when the card is deleted, by a rebuild for example; renderCard() answers a null
  // image then and the person sees an error message.
  QPointer<QWidget> cardGuard(card);
  auto* save = wizardButton(t.benchSaveImage(), "benchmarkSaveImage", actions);
  connect(save, &QPushButton::clicked, this, [this, cardGuard, save]() {
    // The screen, the flag and the guarded pointers go in as arguments, which live in the
    // coroutine's frame. The lambda itself is gone before the file dialog is answered, so captures
    // would dangle.
    platform::detach(
        [](ScreenBenchmark* self, std::shared_ptr<bool> alive, QPointer<QWidget> card,
           QPointer<QPushButton> anchor) -> QCoro::Task<> {
          // The text is carried out of the catch block so that the flag is tested before the
          // screen is used for either outcome.
          std::optional<QString> error;
          bool saved = false;
          try {
            auto task = self->_shareService.saveCardImage(card);
            saved = co_await std::move(task);
          } catch (const std::exception& e) {
            error = QString::fromUtf8(e.what());
          }
          if (!*alive) co_return;
          // A cancelled dialog gives neither an error nor `saved`, and nothing is shown.
          if (error)
            self->showMessage(wizardTexts().benchShareFailed(*error), true);
          else if (saved && anchor)
            showCopiedBubble(anchor, wizardTexts().benchImageSaved());
        }(this, _alive, cardGuard, save),
        "benchmark card save");
  });
  row1->addWidget(save);
  auto* copyImage = wizardButton(t.benchCopyImage(), "benchmarkCopyImage", actions);
  connect(copyImage, &QPushButton::clicked, this, [this, cardGuard, copyImage]() {
    // Copying needs no wait, so the exception arrives directly in this handler and must not leave
    // it: Qt does not support exceptions thrown through its signal delivery.
    try {
      _shareService.copyCardImage(cardGuard);
      showCopiedBubble(copyImage, wizardTexts().benchImageCopied());
    } catch (const std::exception& e) {
      showMessage(wizardTexts().benchShareFailed(QString::fromUtf8(e.what())), true);
    }
  });
  row1->addWidget(copyImage);
  auto* copyText = wizardButton(t.benchCopyText(), "benchmarkCopyText", actions);
  connect(copyText, &QPushButton::clicked, this, [this, result, copyText]() {
    _shareService.copyAsMarkdown(result);
    showCopiedBubble(copyText, wizardTexts().benchCopied());
  });
  row1->addWidget(copyText);
  grid->addLayout(row1);
  if (withPublish) {
    auto* row2 = new QHBoxLayout();
    // publishBenchmark() sets _publishing and rebuilds, so during a call the button on the results
    // step is disabled and shows the progress text.
    auto* publish = wizardButton(_publishing ? t.benchPublishing() : t.benchPublish(), "benchmarkPublish", actions);
    publish->setEnabled(!_publishing);
    connect(publish, &QPushButton::clicked, this,
            [this, result, publish]() { platform::detach(publishBenchmark(result, publish), "benchmark publish"); });
    row2->addWidget(publish);
    auto* siteJson = wizardButton(t.benchCopySiteJson(), "benchmarkCopySiteJson", actions);
    connect(siteJson, &QPushButton::clicked, this, [this, result, siteJson]() {
      _shareService.copyAsBenchmarkRunJson({result}, _appVersion);
      showCopiedBubble(siteJson, wizardTexts().benchCopiedSiteJson());
    });
    row2->addWidget(siteJson);
    grid->addLayout(row2);
  }
  return actions;
}

QWidget* ScreenBenchmark::buildStep4(QWidget* parent) {
  const auto& t = wizardTexts();
  auto* view = new QWidget(parent);
  view->setObjectName(QStringLiteral("benchmarkStep4"));
  auto* column = new QVBoxLayout(view);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(10);
  if (!_lastResult) {
    auto* none = wizardLabel(t.benchNoResult(), "benchmarkNoResult", view);
    none->setAlignment(Qt::AlignCenter);
    column->addWidget(none);
    return view;
  }
  auto* card = new BenchmarkShareCard(*_lastResult, view);
  column->addWidget(card, 0, Qt::AlignHCenter);
  column->addWidget(buildResultActions(*_lastResult, card, view, true));
  auto* row = new QHBoxLayout();
  auto* again = wizardButton(t.benchRunAgain(), "benchmarkRunAgain", view);
  connect(again, &QPushButton::clicked, this, [this]() { goToStep(BenchmarkStep::configure); });
  auto* done = wizardButton(t.benchDone(), "benchmarkDone", view);
  connect(done, &QPushButton::clicked, this, [this]() { goToStep(BenchmarkStep::selectModel); });
  row->addWidget(again);
  row->addWidget(done);
  column->addLayout(row);
  column->addWidget(buildHistoryList(view));
  return view;
}

// Hands the history view a set of functions that call back into the screen. Each tests a guarded
// pointer first, in case it is called after the screen is gone.
QWidget* ScreenBenchmark::buildHistoryList(QWidget* parent) {
  QPointer<ScreenBenchmark> self(this);
  BenchmarkHistoryView::Actions actions;
  actions.open = [self](const BenchmarkResult& r) {
    if (self) self->showHistoryDetail(r);
  };
  actions.remove = [self](const BenchmarkResult& r, QWidget* context) -> QCoro::Task<> {
    if (self) co_await self->deleteResult(r.id, context);
  };
  actions.clearAll = [self](QWidget* context) -> QCoro::Task<bool> {
    if (!self) co_return false;
    co_return co_await self->clearAll(context);
  };
  actions.filterChanged = [self](const QString& filter) {
    // Remembered because a rebuild replaces this view; the new one starts with the same filter.
    if (self) self->_historyFilter = filter;
  };
  auto* list = new BenchmarkHistoryView(_history, _historyFilter, std::move(actions), false, parent);
  return list;
}

void ScreenBenchmark::showHistoryDetail(const BenchmarkResult& result, bool withPublish) {
  QPointer<ScreenBenchmark> self(this);
  // The page may be built after this method has returned, so the result is copied into the builder
  // and the screen is reached through a guarded pointer.
  SurfaceBuilder builder = [self, result, withPublish](QDialog* surface) -> QWidget* {
    auto* page = new QWidget();
    page->setObjectName(QStringLiteral("benchmarkDetail"));
    auto* column = new QVBoxLayout(page);
    auto* card = new BenchmarkShareCard(result, page);
    column->addWidget(card, 0, Qt::AlignHCenter);
    if (self) column->addWidget(self->buildResultActions(result, card, page, withPublish));
    auto* close = wizardButton(wizardTexts().benchDone(), "benchmarkDetailClose", page);
    QObject::connect(close, &QPushButton::clicked, page, [surface]() { closeSurface(surface, {}); });
    column->addWidget(close, 0, Qt::AlignRight);
    return page;
  };
  platform::detach(showDesktopSheetOrDialog(this, std::move(builder)), "benchmark detail");
}

void ScreenBenchmark::showFullHistory() {
  QPointer<ScreenBenchmark> self(this);
  SurfaceBuilder builder = [self](QDialog*) -> QWidget* {
    if (!self) return new QWidget();
    BenchmarkHistoryView::Actions actions;
    // The full history offers the picture and the text of a result; publishing stays on the result.
    actions.open = [self](const BenchmarkResult& r) {
      if (self) self->showHistoryDetail(r, false);
    };
    actions.remove = [self](const BenchmarkResult& r, QWidget* context) -> QCoro::Task<> {
      if (self) co_await self->deleteResult(r.id, context);
    };
    actions.clearAll = [self](QWidget* context) -> QCoro::Task<bool> {
      if (!self) co_return false;
      co_return co_await self->clearAll(context);
    };
    // Starts with the filter "all" and sets no filterChanged function, so filtering here leaves
    // the filter of the results step as it was.
    return new BenchmarkHistoryView(self->_history, QStringLiteral("all"), std::move(actions), true);
  };
  platform::detach(showDesktopSheetOrDialog(this, std::move(builder)), "benchmark history");
}

// The id is taken by value because the coroutine waits for an answer, and the history it came from
// can be replaced meanwhile.
QCoro::Task<> ScreenBenchmark::deleteResult(QString id, QWidget* context) {
  auto alive = _alive;
  QString subject;
  for (const auto& r : _history)
    if (r.id == id) subject = r.modelName;
  const auto& t = wizardTexts();
  auto ask = askDeleteQuestion(context ? context : this,
                               {t.benchDeleteTitle(), subject, t.benchDeleteBody(), t.benchCancel(), t.benchDelete(),
                                QStringLiteral("benchmarkDeleteQuestion"), QStringLiteral("benchmarkDelete")});
  const bool yes = co_await std::move(ask);
  if (!yes || !*alive) co_return;
  QString error;
  if (!BenchmarkResultsManager::deleteResult(id, &error)) showMessage(t.benchError(error), true);
  // Read again after a failure too, so the list shows what the store holds.
  refreshHistory();
  rebuild();
}

// Answers true when the store was emptied, false when the person declined, the screen closed or
// the store failed.
QCoro::Task<bool> ScreenBenchmark::clearAll(QWidget* context) {
  auto alive = _alive;
  const auto& t = wizardTexts();
  auto ask = askDeleteQuestion(context ? context : this,
                               {t.benchClearTitle(), QString(), t.benchClearBody(), t.benchCancel(), t.benchClearAll(),
                                QStringLiteral("benchmarkClearQuestion"), QStringLiteral("benchmarkClear")});
  const bool yes = co_await std::move(ask);
  if (!yes || !*alive) co_return false;
  QString error;
  const bool cleared = BenchmarkResultsManager::clearAll(&error);
  if (!cleared) showMessage(t.benchError(error), true);
  // The sheet and the wizard read the same store again, so neither shows what is gone.
  refreshHistory();
  rebuild();
  co_return cleared;
}

// Shows the data as JSON, asks for consent and then publishes. The text and the call are given the
// same result and version, so the person decides on the basis of what is handed to publish().
QCoro::Task<> ScreenBenchmark::publishBenchmark(BenchmarkResult result, QWidget* context) {
  auto alive = _alive;
  const auto& t = wizardTexts();
  BenchmarkPublishService service(benchmarkScreenSeams().publishCall);
  const QString payload = QString::fromStdString(service.payloadFor(result, _appVersion).dump(2));
  auto* dialog = new QDialog(context ? context->window() : window());
  dialog->setObjectName(QStringLiteral("benchmarkPublishDialog"));
  dialog->setWindowTitle(t.benchPublishTitle());
  auto* column = new QVBoxLayout(dialog);
  column->addWidget(wizardBoldLabel(t.benchPublishTitle(), "benchmarkPublishTitle", dialog));
  column->addWidget(wizardLabel(t.benchPublishBody(), "benchmarkPublishBody", dialog));
  auto* json = new QPlainTextEdit(payload, dialog);
  json->setObjectName(QStringLiteral("benchmarkPublishJson"));
  json->setReadOnly(true);
  json->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  QFont mono(QStringLiteral("monospace"));
  mono.setStyleHint(QFont::Monospace);
  json->setFont(mono);
  json->setMinimumSize(420, 220);
  column->addWidget(json, 1);
  auto* buttons = new QHBoxLayout();
  buttons->addStretch(1);
  auto* cancel = wizardButton(t.benchCancel(), "benchmarkPublishCancel", dialog);
  auto* go = wizardButton(t.benchPublish(), "benchmarkPublishConfirm", dialog);
  // Cancel is the default and gets the focus below, so pressing Enter right away does not publish.
  cancel->setDefault(true);
  buttons->addWidget(cancel);
  buttons->addWidget(go);
  column->addLayout(buttons);
  QObject::connect(cancel, &QPushButton::clicked, dialog, &QDialog::reject);
  QObject::connect(go, &QPushButton::clicked, dialog, &QDialog::accept);
  // open() returns at once; the answer arrives with the finished signal awaited below, and the
  // event loop is not blocked meanwhile.
  dialog->open();
  cancel->setFocus();
  // The dialog belongs to a window that may be destroyed during the wait, taking the dialog with
  // it.
  QPointer<QDialog> guard(dialog);
  const int answer = co_await qCoro(dialog, &QDialog::finished);
  // Done before the test of _alive, so the dialog is cleaned up even when the screen is gone.
  if (guard) guard->deleteLater();
  surfaceClosed();
  if (answer != QDialog::Accepted || !*alive) co_return;
  // Set and cleared around the call, with a rebuild each time, because the Publish button reads
  // the flag when it is built.
  _publishing = true;
  rebuild();
  auto call = service.publish(result, _appVersion);
  const BenchmarkPublishOutcome outcome = co_await std::move(call);
  if (!*alive) co_return;
  _publishing = false;
  rebuild();
  showMessage(outcome.message, outcome.kind == BenchmarkPublishOutcome::Kind::notPublished);
}

void ScreenBenchmark::openDeviceHardware() {
  SurfaceBuilder builder = [](QDialog*) -> QWidget* { return new ScreenDeviceHardware(); };
  platform::detach(showDesktopScreenDialog(this, std::move(builder)), "benchmark device hardware");
}

QCoro::Task<> ScreenBenchmark::openLocalModels() {
  auto alive = _alive;
  const auto& seams = benchmarkScreenSeams();
  if (!seams.openLocalModels) co_return;
  co_await seams.openLocalModels(this);
  if (!*alive) co_return;
  // Back from the library: a model downloaded there can be measured at once.
  try {
    _localModels = seams.downloadedModels ? seams.downloadedModels() : QList<LocalModel>{};
  } catch (const std::exception&) {
    _localModels.clear();
  }
  const auto filtered = filteredLocalModels();
  if (!filtered.isEmpty())
    _selectedLocalModel = filtered.first();
  else if (!_localModels.isEmpty())
    _selectedLocalModel = _localModels.first();
  rebuild();
}

// Asks the selected server for its model names and fills the dropdown of step one. The two kinds
// of server differ in path and field names; the rest of the way is shared.
QCoro::Task<> ScreenBenchmark::fetchOllamaModels() {
  if (!_selectedProfile || _fetching) co_return;
  auto alive = _alive;
  // Copied, since the person can pick another profile during the wait.
  const OllamaProfile profile = *_selectedProfile;
  _fetching = true;
  rebuild();
  const bool openAi = profile.backendType == OnlineBackendType::openaiCompatible;
  QUrl url(profile.host.trimmed() + (openAi ? QStringLiteral("/v1/models") : QStringLiteral("/api/tags")));
  QNetworkRequest request(url);
  // A blank credential sends no header at all rather than an empty scheme.
  if (profile.authValue && !profile.authValue->trimmed().isEmpty())
    request.setRawHeader("Authorization", applyAuthScheme(profile.authValue->trimmed()).toUtf8());
  // These come after Authorization, and setRawHeader() replaces a header of the same name, so an
  // Authorization entry among them takes precedence.
  if (profile.additionalHeaders)
    for (auto it = profile.additionalHeaders->cbegin(); it != profile.additionalHeaders->cend(); ++it)
      request.setRawHeader(it.key().toUtf8(), it.value().toUtf8());
  // Ends the request when no data arrives for five seconds; a slow answer that keeps moving may
  // take longer in total.
  request.setTransferTimeout(5000);
  // Shared by later requests and owned by the application, so a reply stays valid when the screen
  // closes during the wait.
  static QNetworkAccessManager* network = new QNetworkAccessManager(QCoreApplication::instance());
  QStringList names;
  std::optional<QString> error;
  QNetworkReply* reply = network->get(request);
  // The server decides the length: past the cap the answer is dropped, not read to its end.
  auto tooLong = std::make_shared<bool>(false);
  QObject::connect(reply, &QNetworkReply::downloadProgress, reply, [reply, tooLong](qint64 received, qint64) {
    // The flag is set before abort(), which finishes the reply, so the code after the wait can
    // tell this end from a network error. Testing it here keeps abort() to a single call.
    if (received > kMaxServerListBytes && !*tooLong) {
      *tooLong = true;
      reply->abort();
    }
  });
  co_await qCoro(reply).waitForFinished();
  const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
  // The order matters: an aborted reply also carries an error, so the cap is tested first. An
  // error with a status, such as 404, is reported by its number, and one without a status by Qt's
  // text.
  if (*tooLong) {
    error = wizardTexts().benchBadServerAnswer();
  } else if (reply->error() != QNetworkReply::NoError && status == 0) {
    error = reply->errorString();
  } else if (status != 200) {
    error = wizardTexts().benchHttpStatus(QString::number(status));
  } else {
    // One byte more than the cap is requested, so a longer body shows as 4194305 bytes and is
    // refused instead of being cut and parsed.
    const QByteArray body = reply->read(kMaxServerListBytes + 1);
    QJsonParseError parse{};
    const QJsonDocument doc = QJsonDocument::fromJson(body, &parse);
    if (body.size() > kMaxServerListBytes || parse.error != QJsonParseError::NoError || !doc.isObject()) {
      error = wizardTexts().benchBadServerAnswer();
    } else {
      // A missing or wrongly typed list becomes an empty array, which counts as a server without
      // models and not as an error.
      const QJsonArray list = doc.object().value(openAi ? QStringLiteral("data") : QStringLiteral("models")).toArray();
      for (const auto& entry : list) {
        // Entries without a text name give an empty string and are skipped. From a list holding
        // alpha, an entry without a name and beta, the dropdown gets alpha and beta.
        const QString name = entry.toObject().value(openAi ? QStringLiteral("id") : QStringLiteral("name")).toString();
        if (!name.isEmpty() && names.size() < kMaxServerModels) names << name;
      }
    }
  }
  // Released before the test of _alive, so it is not left behind when the screen has closed.
  reply->deleteLater();
  if (!*alive) co_return;
  // Cleared before either rebuild, because the Load button takes its enabled state from it.
  _fetching = false;
  if (error) {
    rebuild();
    showMessage(wizardTexts().benchCouldNotReach(*error), true);
    co_return;
  }
  // An empty list is a valid answer: step one then shows the Load button again and Continue stays
  // disabled.
  _serverModels = names;
  if (names.isEmpty())
    _selectedServerModel.reset();
  else
    _selectedServerModel = names.first();
  rebuild();
}

}  // namespace corvelle::app
