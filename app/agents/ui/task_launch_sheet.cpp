#include "agents/ui/task_launch_sheet.h"

#include "agents/agent_runtime.h"
#include "agents/model/agent_invoker_factory.h"
#include "agents/model/goal_extraction.h"
#include "agents/tools/agent_tool_registry.h"
#include "agents/ui/scope_picker.h"
#include "l10n/gen/app_localizations.h"
#include "platform/detach.h"
#include "tools/tool_prefs.h"
#include "widgets/desktop_surfaces.h"
#include "widgets/wheel_guard.h"

#include <QComboBox>
#include <QDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSet>
#include <QVBoxLayout>

#include <algorithm>

#include <memory>

namespace corvelle::app {

namespace {

// A reply longer than any goal a model is asked for is not read further.
constexpr qsizetype kGoalReplyChars = 32 * 1024;

QPlainTextEdit* threeLineField(const QString& text, QWidget* parent) {
  auto* field = new QPlainTextEdit(parent);
  field->setPlainText(text);
  field->setTabChangesFocus(true);
  const QFontMetrics metrics(field->font());
  const int margins = int(field->document()->documentMargin() * 2) + field->frameWidth() * 2 +
                      field->contentsMargins().top() + field->contentsMargins().bottom();
  field->setFixedHeight(metrics.lineSpacing() * 3 + margins + 4);
  return field;
}

// A button's text as written: an "&" in it is a character, not a shortcut mark.
QString asButtonText(QString text) { return text.replace(QLatin1Char('&'), QStringLiteral("&&")); }

QLabel* sheetTitle(const QString& text, QWidget* parent) {
  auto* title = new QLabel(text, parent);
  QFont font = title->font();
  font.setBold(true);
  if (font.pointSizeF() > 0) font.setPointSizeF(font.pointSizeF() * 1.3);
  title->setFont(font);
  return title;
}

QLabel* smallLabel(const QString& text, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  label->setTextFormat(Qt::PlainText);
  label->setWordWrap(true);
  QFont font = label->font();
  if (font.pointSizeF() > 0) font.setPointSizeF(font.pointSizeF() * 0.88);
  label->setFont(font);
  return label;
}

}  // namespace

QStringList taskLaunchToolNames(bool folderGranted) {
  static const QStringList kFirst{"kb_list",      "kb_search",  "kb_get_chunk", "kb_add_chunk",
                                  "notes_search", "notes_list", "note_get"};
  static const QStringList kFolderSearch{"edit_file", "apply_patch", "find_files", "grep", "download_file"};
  static const QStringList kMiddle{"app_create",    "app_list",        "skill_create", "skill_list",  "schedule_check",
                                   "schedule_list", "schedule_cancel", "notify_user",  "wiki_list",   "wiki_pages",
                                   "wiki_read",     "wiki_write",      "wiki_graph",   "wiki_ingest", "memory_list",
                                   "memory_search", "memory_remember"};
  static const QStringList kFolderFiles{"list_dir",    "read_file", "stat_file", "extract_text", "write_file",
                                        "create_file", "mkdir",     "rename",    "move",         "delete"};
  static const QStringList kLast{"calculator",         "advanced_calculator",
                                 "currency_convert",   "convert_units",
                                 "get_weather",        "get_weather_forecast",
                                 "get_air_quality",    "mem0_add_memory",
                                 "mem0_search_memory", "web_search",
                                 "wikipedia_search",   "http_get",
                                 "http_post",          "read_url",
                                 "clipboard_read",     "clipboard_write",
                                 "share_text",         "open_url",
                                 "send_sms",           "take_photo",
                                 "flashlight_on",      "flashlight_off",
                                 "send_email",         "send_sms_intent",
                                 "create_contact",     "show_on_map",
                                 "open_wifi_settings", "create_calendar_event",
                                 "set_ringer_mode",    "get_battery_status",
                                 "get_device_info",    "get_current_datetime",
                                 "schedule_reminder",  "load_tool_details"};
  QStringList all = kFirst;
  if (folderGranted) all += kFolderSearch;
  all += kMiddle;
  if (folderGranted) all += kFolderFiles;
  all += kLast;
  // A family that is not installed yet would only have its calls refused.
  const QStringList installedList = AgentToolRegistry::installedToolNames();
  const QSet<QString> installed(installedList.begin(), installedList.end());
  QStringList offered;
  for (const QString& name : all)
    if (installed.contains(name)) offered.append(name);
  return AgentToolPrefs::filter(offered);
}

QCoro::Task<Goal> extractTaskGoal(QString request, QString modelRef) {
  QString reply;
  try {
    auto building = AgentInvokerFactory::build(modelRef, {}, 512);
    const std::optional<AgentInvoker> invoker = co_await std::move(building);
    if (invoker) {
      auto asking = (*invoker)(
          modelRef, AgentMessages{AgentMessage{QStringLiteral("user"), GoalExtraction::buildPrompt(request)}},
          std::nullopt);
      reply = co_await std::move(asking);
    }
  } catch (const std::exception&) {
    // A model that fails leaves the reply empty: the goal is then built from the request.
    reply.clear();
  }
  co_return GoalExtraction::parse(reply.left(kGoalReplyChars), request);
}

QCoro::Task<QString> launchTaskOnRuntime(TaskLaunchRequest launch) {
  auto launching = AgentRuntime::instance().launchAdHoc(launch.goal, launch.modelRef, launch.request,
                                                        launch.scope.toJson(), launch.tools);
  const AgentTask task = co_await std::move(launching);
  co_return task.id;
}

TaskLaunchSheet::TaskLaunchSheet(TaskLaunchConfig config, QDialog* surface, QWidget* parent)
    : QWidget(parent),
      confirmGoal(&showGoalConfirmSheet),
      _config(std::move(config)),
      _surface(surface),
      _goal(_config.initialGoal),
      _scope(_config.initialScope) {
  installWheelGuard();
  setObjectName(QStringLiteral("agentLaunchSheet"));
  const auto& texts = AppLocalizations::current();
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(22, 20, 22, 18);
  layout->setSpacing(10);
  layout->addWidget(sheetTitle(texts.agentLaunchTitle(), this));

  auto* requestLabel = new QLabel(texts.agentLaunchRequest(), this);
  layout->addWidget(requestLabel);
  _request = threeLineField(_config.initialRequest, this);
  _request->setObjectName(QStringLiteral("agentLaunchRequest"));
  _request->setAccessibleName(texts.agentLaunchRequest());
  requestLabel->setBuddy(_request);
  layout->addWidget(_request);

  auto* goalRow = new QHBoxLayout();
  _goalLabel = new QLabel(this);
  _goalLabel->setObjectName(QStringLiteral("agentLaunchGoal"));
  _goalLabel->setTextFormat(Qt::PlainText);
  _goalLabel->setWordWrap(true);
  _extract = new QPushButton(asButtonText(texts.agentLaunchExtract()), this);
  _extract->setObjectName(QStringLiteral("agentLaunchExtract"));
  _extract->setFlat(true);
  _extract->setAutoDefault(false);
  _progress = new QProgressBar(this);
  _progress->setObjectName(QStringLiteral("agentLaunchBusy"));
  _progress->setRange(0, 0);
  _progress->setTextVisible(false);
  _progress->setFixedSize(48, 8);
  goalRow->addWidget(_goalLabel, 1);
  goalRow->addWidget(_extract, 0, Qt::AlignVCenter);
  goalRow->addWidget(_progress, 0, Qt::AlignVCenter);
  layout->addLayout(goalRow);

  _picker = new ScopePicker(_scope, this);
  _picker->onChanged = [this](const FsScope& scope) {
    _scope = scope;
    refresh();
  };
  layout->addWidget(_picker);

  layout->addWidget(new QLabel(texts.agentLaunchModel(), this));
  if (_config.options.isEmpty()) {
    auto* none = new QLabel(texts.agentLaunchNoModels(), this);
    none->setObjectName(QStringLiteral("agentLaunchNoModels"));
    none->setWordWrap(true);
    none->setStyleSheet(QStringLiteral("color: #E65100;"));
    layout->addWidget(none);
  } else {
    _models = new QComboBox(this);
    _models->setObjectName(QStringLiteral("agentLaunchModels"));
    _models->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    _models->setMinimumContentsLength(24);
    int selected = 0;
    for (int i = 0; i < _config.options.size(); ++i) {
      const AgentModelOption& option = _config.options[i];
      _models->addItem(option.display(), option.ref);
      _models->setItemData(i, option.display(), Qt::ToolTipRole);
      if (selected == 0 && option.ref == _config.initialModelRef) selected = i;
    }
    _models->setCurrentIndex(selected);
    connect(_models, &QComboBox::currentIndexChanged, this, [this]() { refresh(); });
    layout->addWidget(_models);
  }

  layout->addStretch(1);
  auto* buttons = new QHBoxLayout();
  buttons->addStretch(1);
  auto* cancel = new QPushButton(asButtonText(texts.agentLaunchCancel()), this);
  cancel->setObjectName(QStringLiteral("agentLaunchCancel"));
  cancel->setAutoDefault(false);
  _run = new QPushButton(asButtonText(texts.agentLaunchRun()), this);
  _run->setObjectName(QStringLiteral("agentLaunchRun"));
  _run->setProperty("emphasis", QStringLiteral("primary"));
  _run->setAutoDefault(false);
  buttons->addWidget(cancel);
  buttons->addWidget(_run);
  layout->addLayout(buttons);

  connect(cancel, &QPushButton::clicked, this, [this]() {
    if (_surface) closeSurface(_surface, QVariant());
  });
  connect(_run, &QPushButton::clicked, this, [this]() { platform::detach(launch(), "agent task launch"); });
  connect(_extract, &QPushButton::clicked, this,
          [this]() { platform::detach(extractAndConfirm(), "agent goal extraction"); });
  connect(_request, &QPlainTextEdit::textChanged, this, [this]() { refresh(); });
  refresh();
  _request->setFocus();
}

std::optional<AgentModelOption> TaskLaunchSheet::selectedOption() const {
  if (!_models || _models->currentIndex() < 0 || _models->currentIndex() >= _config.options.size()) return std::nullopt;
  return _config.options[_models->currentIndex()];
}

void TaskLaunchSheet::refresh() {
  const auto& texts = AppLocalizations::current();
  _goalLabel->setText(_goal ? texts.agentLaunchGoal(_goal->statement) : texts.agentLaunchGoalNone());
  _extract->setVisible(!_busy);
  _extract->setEnabled(!_request->toPlainText().trimmed().isEmpty());
  _progress->setVisible(_busy);
  _run->setEnabled(_goal.has_value() && selectedOption().has_value() && !_launching);
}

QCoro::Task<> TaskLaunchSheet::extractAndConfirm() {
  if (_busy || !_config.extractGoal) co_return;
  QPointer<TaskLaunchSheet> self(this);
  _busy = true;
  refresh();
  const auto option = selectedOption();
  std::optional<QString> failure;
  try {
    auto extracting = _config.extractGoal(_request->toPlainText(), option ? option->ref : QString());
    const Goal extracted = co_await std::move(extracting);
    if (!self || !_surface || !_surface->isVisible()) co_return;
    auto confirming = confirmGoal(this, extracted);
    const std::optional<Goal> confirmed = co_await std::move(confirming);
    if (!self) co_return;
    if (confirmed) _goal = *confirmed;
  } catch (const std::exception& e) {
    failure = QString::fromUtf8(e.what());
  }
  if (!self) co_return;
  if (failure)
    showSnackBarIfPossible(this, SnackBar{AppLocalizations::current().agentLaunchExtractFailed(*failure), 4000});
  _busy = false;
  refresh();
}

QCoro::Task<> TaskLaunchSheet::launch() {
  const auto option = selectedOption();
  if (_launching || !_goal || !option || !_config.onLaunch) co_return;
  QPointer<TaskLaunchSheet> self(this);
  _launching = true;
  refresh();
  // Switches read before the list is built, so a tool switched off never slips in.
  auto loading = AgentToolPrefs::ensureLoaded();
  co_await std::move(loading);
  if (!self) co_return;
  const bool granted = _scope && !_scope->allowedRoots().isEmpty();
  TaskLaunchRequest request{*_goal, option->ref, _request->toPlainText(), granted ? *_scope : FsScope::empty(),
                            taskLaunchToolNames(granted)};
  std::optional<QString> id;
  QString failure;
  try {
    auto launching = _config.onLaunch(std::move(request));
    id = co_await std::move(launching);
  } catch (const AgentLaunchRejected& e) {
    failure = AppLocalizations::current().agentLaunchTierTooLow(agentModelTierName(e.decision().modelTier),
                                                                agentModelTierName(e.decision().requiredTier));
  } catch (const std::exception& e) {
    // Refused by the runtime (another task runs, no model back end): said here, the sheet stays.
    failure = QString::fromUtf8(e.what());
  }
  if (!self) co_return;
  _launching = false;
  if (id && _surface) {
    closeSurface(_surface, *id);
    co_return;
  }
  if (!failure.isEmpty()) showSnackBarIfPossible(this, SnackBar{failure, 4000});
  refresh();
}

QCoro::Task<std::optional<QString>> showTaskLaunchSheet(QWidget* context, TaskLaunchConfig config) {
  SurfaceBuilder builder = [config = std::move(config)](QDialog* surface) -> QWidget* {
    return new TaskLaunchSheet(config, surface);
  };
  auto shown = showDesktopSheetOrDialog(context, std::move(builder), SheetOptions{QString(), 20});
  const QVariant result = co_await std::move(shown);
  if (!result.isValid() || result.toString().isEmpty()) co_return std::nullopt;
  co_return result.toString();
}

QString launchInitialModelRef(const QList<AgentModelOption>& options, const QString& current, const QString& wanted) {
  const bool offered = std::any_of(options.cbegin(), options.cend(),
                                   [&](const AgentModelOption& option) { return option.ref == wanted; });
  return !wanted.isEmpty() && offered ? wanted : current;
}

QCoro::Task<std::optional<QString>> runTaskLaunchSheet(QWidget* context) {
  auto running = runTaskLaunchSheet(context, TaskLaunchPrefill{});
  co_return co_await std::move(running);
}

QCoro::Task<std::optional<QString>> runTaskLaunchSheet(QWidget* context, TaskLaunchPrefill prefill) {
  QPointer<QWidget> guard(context);
  TaskLaunchConfig config;
  config.initialRequest = std::move(prefill.request);
  config.initialGoal = std::move(prefill.goal);
  config.initialScope = std::move(prefill.scope);
  try {
    auto loading = AgentModelCatalog::load();
    config.options = co_await std::move(loading);
  } catch (const std::exception&) {
    // The model library did not start: the sheet says no model is available.
    config.options.clear();
  }
  auto current = AgentModelCatalog::currentModelRef();
  const QString currentRef = co_await std::move(current);
  config.initialModelRef = launchInitialModelRef(config.options, currentRef, prefill.modelRef);
  auto prefs = AgentToolPrefs::ensureLoaded();
  co_await std::move(prefs);
  if (!guard) co_return std::nullopt;
  config.extractGoal = &extractTaskGoal;
  config.onLaunch = &launchTaskOnRuntime;
  auto shown = showTaskLaunchSheet(context, std::move(config));
  co_return co_await std::move(shown);
}

GoalConfirmSheet::GoalConfirmSheet(Goal goal, QDialog* surface, QWidget* parent)
    : QWidget(parent), _goal(std::move(goal)), _surface(surface) {
  setObjectName(QStringLiteral("agentGoalSheet"));
  _constraints = _goal.constraints.mid(0, kShownConstraints);
  const auto& texts = AppLocalizations::current();
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(22, 20, 22, 18);
  layout->setSpacing(10);
  layout->addWidget(sheetTitle(texts.agentGoalTitle(), this));
  auto* statementLabel = new QLabel(texts.agentGoalStatement(), this);
  layout->addWidget(statementLabel);
  _statement = threeLineField(_goal.statement, this);
  _statement->setObjectName(QStringLiteral("agentGoalStatement"));
  _statement->setAccessibleName(texts.agentGoalStatement());
  statementLabel->setBuddy(_statement);
  layout->addWidget(_statement);
  auto* criteria = smallLabel(texts.agentGoalCriteria(_goal.criteria.size()), this);
  criteria->setObjectName(QStringLiteral("agentGoalCriteria"));
  layout->addWidget(criteria);
  if (!_constraints.isEmpty()) {
    layout->addWidget(new QLabel(texts.agentGoalConstraints(), this));
    for (const QString& constraint : _constraints) {
      auto* line = smallLabel(QStringLiteral("  - ") + constraint.left(300), this);
      line->setObjectName(QStringLiteral("agentGoalConstraint"));
      layout->addWidget(line);
    }
  }
  layout->addStretch(1);
  auto* buttons = new QHBoxLayout();
  buttons->addStretch(1);
  auto* cancel = new QPushButton(asButtonText(texts.agentLaunchCancel()), this);
  cancel->setObjectName(QStringLiteral("agentGoalCancel"));
  cancel->setAutoDefault(false);
  auto* confirm = new QPushButton(asButtonText(texts.agentGoalConfirm()), this);
  confirm->setObjectName(QStringLiteral("agentGoalConfirm"));
  confirm->setProperty("emphasis", QStringLiteral("primary"));
  confirm->setAutoDefault(false);
  buttons->addWidget(cancel);
  buttons->addWidget(confirm);
  layout->addLayout(buttons);
  connect(cancel, &QPushButton::clicked, this, [this]() {
    if (_surface) closeSurface(_surface, QVariant());
  });
  connect(confirm, &QPushButton::clicked, this, [this]() {
    if (onConfirm) onConfirm(confirmed());
    if (_surface) closeSurface(_surface, true);
  });
  _statement->setFocus();
}

Goal GoalConfirmSheet::confirmed() const {
  Goal goal = _goal;
  goal.statement = _statement->toPlainText().trimmed();
  goal.constraints = _constraints;
  return goal;
}

QCoro::Task<std::optional<Goal>> showGoalConfirmSheet(QWidget* context, Goal goal) {
  auto result = std::make_shared<std::optional<Goal>>();
  SurfaceBuilder builder = [goal = std::move(goal), result](QDialog* surface) -> QWidget* {
    auto* sheet = new GoalConfirmSheet(goal, surface);
    sheet->onConfirm = [result](const Goal& confirmed) { *result = confirmed; };
    return sheet;
  };
  auto shown = showDesktopSheetOrDialog(context, std::move(builder), SheetOptions{QString(), 20});
  co_await std::move(shown);
  co_return *result;
}

}  // namespace corvelle::app
