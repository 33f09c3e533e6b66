/*
 * Builds the model library page and runs what a person can do there: download, resume, cancel,
 * load, delete and import models that run on the device. The constructor puts up the title bar and
 * starts initialize(), which waits for the managers, hooks their two download callbacks, builds
 * the body once and fills the list. From then on state lives in maps keyed by model id, and
 * rebuildList() throws the cards away and makes them again from those maps, so an action changes
 * the maps first and rebuilds after. Long work runs as detached coroutines that may outlive the
 * page; they hold a shared flag, cleared by the destructor, to find out whether the page still
 * exists. Imported files share the status maps under ids that start with "custom_".
 */
#include "model_library/ui/screen_local_models.h"

#include "model_library/download_engine.h"
#include "model_library/local_model_manager.h"
#include "model_library/mlx_model_downloader.h"
#include "model_library/model_hub.h"
#include "model_library/model_scoring.h"
#include "model_library/mtp_upgrade_check.h"
#include "model_library/ui/family_tile.h"
#include "model_library/ui/hub_entry_hooks.h"
#include "model_library/ui/local_models_texts.h"
#include "model_library/ui/model_details_sheet.h"
#include "model_library/ui/model_dialogs.h"

#include "chat_session/session_state.h"
#include "l10n/localization.h"
#include "local_inference/inference_manager.h"
#include "local_inference/local_inference.h"
#include "local_inference/runtimes/local_model_prefs.h"
#include "local_inference/ui/local_llm_config_settings.h"
#include "telemetry/firebase_analytics_manager.h"
#include "widgets/desktop_surfaces.h"
#include "widgets/navigator.h"
#include "widgets/settings_page.h"
#include "widgets/start_aligned_labels.h"

#include "platform/detach.h"
#include "platform/preferences.h"

#include <QCheckBox>
#include <QCoroTimer>
#include <QDesktopServices>
#include <QDialog>
#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPointer>
#include <QProgressBar>
#include <QProgressDialog>
#include <QPushButton>
#include <QRadioButton>
#include <QResizeEvent>
#include <QScrollArea>
#include <QStyle>
#include <QTimer>
#include <QToolButton>
#include <QUrl>
#include <QVBoxLayout>

#include <cmath>

namespace corvelle::app {

namespace {

const LocalModelsTexts& T() { return localModelsTexts(); }
const AppLocalizations& L() { return AppLocalizations::current(); }

// A filter chip's words; names of makers and runtimes stay as they are.
QString filterLabel(const QString& key) {
  // The table holds pointers to member functions rather than finished words, so it can be static
  // and still follow the language: the word is looked up on the current catalogue at the time of
  // the call. A key without a row, such as "ARM", falls through the loop and comes back unchanged.
  static const std::pair<const char*, QString (AppLocalizations::*)() const> words[] = {
      {"All", &AppLocalizations::modelLibFilterAll},
      {"Reasoning", &AppLocalizations::modelLibFilterReasoning},
      {"MoE", &AppLocalizations::modelLibFilterMoe},
      {"Multimodal", &AppLocalizations::modelLibFilterMultimodal},
      {"Coding", &AppLocalizations::modelLibFilterCoding},
      {"Tools", &AppLocalizations::modelLibFilterTools},
      {"Speed", &AppLocalizations::modelLibFilterSpeed},
      {"Lightweight", &AppLocalizations::modelLibFilterLightweight},
      {"General", &AppLocalizations::modelLibFilterGeneral},
      {"Specialized", &AppLocalizations::modelLibFilterSpecialized}};
  for (const auto& [k, word] : words) {
    if (key == QLatin1String(k)) return (L().*word)();
  }
  return key;
}

// The select case of the catalogue's counted nouns.
QString countForm(qint64 count) { return count == 1 ? QStringLiteral("one") : QStringLiteral("other"); }
platform::Preferences& prefs() { return platform::Preferences::instance(); }

struct FilterChip {
  const char* label;
};
// These strings are keys as well as words. They become the chips' object names and "filterKey"
// properties, and matchesFilter() compares against them literally. An entry added here without a
// branch there would let every model through, because that method ends in true.
const char* kFilters[] = {"All",   "Brennick", "Reasoning", "MoE",         "Multimodal", "Coding",     "LiteRT",
                          "Tools", "ARM",      "Speed",     "Lightweight", "General",    "Specialized"};

// The steps 85, 70, 55 and 40 are the same as in scoreLabel(), and scoreBadge() uses both for one
// badge. Change them together, or the colour and the tooltip will disagree. A score of 72 gives
// the second colour here and the "great" word there.
QString scoreColor(int score) {
  if (score >= 85) return QStringLiteral("#1B5E20");
  if (score >= 70) return QStringLiteral("#7CB342");
  if (score >= 55) return QStringLiteral("#1E88E5");
  if (score >= 40) return QStringLiteral("#FB8C00");
  return QStringLiteral("#E57373");
}

// Formats without a case of their own share the grey of the default branch, so a new format shows
// up grey until it gets a colour here.
QString formatColor(ModelFormat f) {
  switch (f) {
    case ModelFormat::Tflite:
      return QStringLiteral("#1E88E5");
    case ModelFormat::Mlx:
      return QStringLiteral("#8E24AA");
    case ModelFormat::Litertlm:
      return QStringLiteral("#00897B");
    case ModelFormat::Prism:
      return QStringLiteral("#E64A19");
    default:
      return QStringLiteral("#757575");
  }
}

// One arg() call fills both places marked %1, which keeps the text and the border in the same
// colour.
QLabel* pill(const QString& text, const QString& color, QWidget* parent) {
  auto* l = new QLabel(text, parent);
  l->setStyleSheet(QStringLiteral("QLabel{color:%1;border:1px solid %1;border-radius:8px;padding:1px 6px;"
                                  "font-size:10px;font-weight:600;}")
                       .arg(color));
  return l;
}

QLabel* heading(const QString& text, QWidget* parent) {
  auto* l = new QLabel(text, parent);
  QFont f = l->font();
  f.setBold(true);
  f.setPointSize(13);
  l->setFont(f);
  return l;
}

// A non-empty text wins over the icon: the standard pixmap is then not used at all. The token and
// advanced buttons in the constructor pass both and therefore show their character.
QToolButton* iconButton(QStyle::StandardPixmap icon, const QString& tip, QWidget* parent, const QString& text = {}) {
  auto* b = new QToolButton(parent);
  if (text.isEmpty()) {
    b->setIcon(parent->style()->standardIcon(icon));
  } else {
    b->setText(text);
  }
  b->setToolTip(tip);
  b->setAutoRaise(true);
  return b;
}

// Only the text searched is lower-cased. The needle has to be written in lower case by the caller,
// otherwise it can't match.
bool contains(const QString& hay, const char* needle) { return hay.toLower().contains(QLatin1String(needle)); }
bool anyContains(const QStringList& list, const char* needle) {
  for (const auto& s : list) {
    if (contains(s, needle)) return true;
  }
  return false;
}

}  // namespace

// ---- small pure helpers -----------------------------------------------------------------

QString ScreenLocalModels::formatSpeed(double bps) {
  // Units are powers of 1024. 1572864 bytes per second gives "1.5 MB/s", 51200 gives "50 KB/s",
  // and anything below one mebibyte stays in whole kilobytes.
  if (bps >= 1048576) return QString::number(bps / 1048576.0, 'f', 1) + QStringLiteral(" MB/s");
  return QString::number(bps / 1024.0, 'f', 0) + QStringLiteral(" KB/s");
}

QString ScreenLocalModels::formatEta(qint64 s) {
  // m counts the total minutes, not those left over after the hours, so it may be used only once
  // the hour case has returned. 3725 seconds give h = 1 and (3725 % 3600) / 60 = 2, hence "1h 2m";
  // 125 seconds give "2m 5s" and 45 seconds give "45s".
  const qint64 h = s / 3600, m = s / 60;
  if (h > 0) return QStringLiteral("%1h %2m").arg(h).arg((s % 3600) / 60);
  if (m < 1) return QStringLiteral("%1s").arg(s);
  return QStringLiteral("%1m %2s").arg(m).arg(s % 60);
}

QString ScreenLocalModels::scoreLabel(int score) {
  if (score >= 85) return L().modelLibScoreExcellent();
  if (score >= 70) return L().modelLibScoreGreat();
  if (score >= 55) return L().modelLibScoreGood();
  if (score >= 40) return L().modelLibScoreFair();
  return L().modelLibScoreLimited();
}

QString ScreenLocalModels::performanceSummary(bool fastLoad, bool mtpOn, bool mtpAvailable) {
  const auto state = [](bool on) { return on ? QStringLiteral("on") : QStringLiteral("off"); };
  // The draft-token part is left out when the model can't use it, so the summary doesn't report a
  // switch that the opened section doesn't offer.
  QString s = L().modelLibFastLoadSummary(state(fastLoad));
  if (mtpAvailable) s += QStringLiteral(", ") + L().modelLibMtpSummary(state(mtpOn));
  return s;
}

QString ScreenLocalModels::formatDate(const QDateTime& date, const QDateTime& now) {
  // Counts full spans of 24 hours, not calendar days. A file added 23 hours ago still reads as
  // today even if midnight has passed since; 90000 seconds divide to 1 and read as yesterday. From
  // seven days on the date itself is shown as month/day/year.
  const qint64 days = date.secsTo(now) / 86400;
  if (days == 0) return L().modelLibToday();
  if (days == 1) return L().modelLibYesterday();
  if (days < 7) return L().modelLibDaysAgo(days);
  return QStringLiteral("%1/%2/%3").arg(date.date().month()).arg(date.date().day()).arg(date.date().year());
}

bool ScreenLocalModels::needsMtpRedownload(const LocalModel& m) { return MtpUpgradeCheck::modelNeedsRedownload(m); }

// ---- construction and start-up ----------------------------------------------------------

ScreenLocalModels::ScreenLocalModels(bool isOnboarding, QWidget* parent)
    : QWidget(parent), _isOnboarding(isOnboarding) {
  setObjectName(QStringLiteral("screenLocalModels"));
  // The frame has to exist before the buttons are made ready below, since they are put into its
  // title bar. The body is not built here: it waits for initialize().
  _frame = std::make_unique<SettingsPageFrame>(this, isOnboarding ? T().onboardingTitle : T().title);
  auto* key = iconButton(QStyle::SP_DialogYesButton, T().hfToken, this, QStringLiteral("⚿"));
  key->setObjectName(QStringLiteral("tokenButton"));
  connect(key, &QToolButton::clicked, this, [this]() { showTokenDialog(); });
  auto* gear = iconButton(QStyle::SP_FileDialogDetailedView, T().advancedConfiguration, this, QStringLiteral("⚙"));
  gear->setObjectName(QStringLiteral("advancedButton"));
  // Inside the app's window like every other page: never a second window of its own.
  connect(gear, &QToolButton::clicked, this, [this]() {
    SurfaceBuilder builder = [](QDialog*) -> QWidget* { return new LocalLLMConfigSettings(); };
    platform::detach(showDesktopScreenDialog(this, std::move(builder)), "local engine settings");
  });
  auto* info = iconButton(QStyle::SP_MessageBoxInformation, T().about, this);
  info->setObjectName(QStringLiteral("aboutButton"));
  connect(info, &QToolButton::clicked, this, [this]() { showAbout(); });
  _frame->titleBar()->addWidget(key);
  _frame->titleBar()->addWidget(gear);
  _frame->titleBar()->addWidget(info);
  // Set-up shows no add button, so _addButton has to be tested before use in the methods that run
  // in both modes, as resizeEvent() and buildBody() do. The button belongs to no layout; it floats
  // over the page and resizeEvent() places it.
  if (!isOnboarding) {
    _addButton = new QToolButton(this);
    _addButton->setObjectName(QStringLiteral("addModelButton"));
    _addButton->setText(QStringLiteral("+"));
    _addButton->setFixedSize(52, 52);
    _addButton->setStyleSheet(
        QStringLiteral("QToolButton{border-radius:26px;background:#5E35B1;color:white;"
                       "font-size:26px;font-weight:600;}"));
    connect(_addButton, &QToolButton::clicked, this, [this]() { showAddMenu(); });
    _addButton->raise();
  }
  // Detached, because a constructor can't wait. Until the coroutine has built the body there is no
  // list to fill; refresh() and rebuildList() return early in that time.
  platform::detach(initialize(), "local models screen start");
}

ScreenLocalModels::~ScreenLocalModels() {
  *_alive = false;
  // Clearing the flag above comes first, so that a coroutine or callback that wakes up later finds
  // it false. Each of them holds its own shared pointer to the flag, which is why reading it stays
  // valid after the page is gone.
  auto& manager = LocalModelManager::instance();
  // In set-up the status callback is left in place on purpose. It outlives the page and, once the
  // first model completes, drops the stored set-up download. The speed callback has nothing to do
  // without a page and is removed in both modes.
  if (!_isOnboarding) manager.onDownloadUpdate = nullptr;
  manager.onDownloadSpeed = nullptr;
}

void ScreenLocalModels::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  if (_addButton) {
    // Keeps the button 24 pixels from the right and bottom edges. On a page of 1000 by 700 the 52
    // pixel button goes to 924, 624.
    _addButton->move(width() - _addButton->width() - 24, height() - _addButton->height() - 24);
    _addButton->raise();
  }
}

QCoro::Task<> ScreenLocalModels::initialize() {
  // A copy of the shared pointer, kept in the coroutine's own frame. The page can be destroyed
  // while a wait is pending, and then the member can't be read any more but this copy can.
  auto alive = _alive;
  auto& manager = LocalModelManager::instance();
  // Every step runs even when one before it fails; the failures are shown, never a spinner
  // that spins forever.
  try {
    auto init = manager.initialize();
    co_await std::move(init);
  } catch (const std::exception& e) {
    _startupErrors << QString::fromUtf8(e.what());
  }
  if (!*alive) co_return;
  try {
    CustomModelManager::instance().initialize();
  } catch (const std::exception& e) {
    _startupErrors << QString::fromUtf8(e.what());
  }
  try {
    auto config = InferenceManager::instance().initialize();
    co_await std::move(config);
  } catch (const std::exception& e) {
    _startupErrors << QString::fromUtf8(e.what());
  }
  if (!*alive) co_return;
  try {
    updateStorageInfo();
  } catch (const std::exception& e) {
    _startupErrors << QString::fromUtf8(e.what());
  }
  // Transfers the manager already knows of, for instance ones begun on an earlier visit, are
  // copied into the page's maps so that their cards start with the right state. This has to come
  // before findInterruptedDownloads(), which uses the status to leave live transfers alone.
  for (const auto& m : manager.availableModelsList()) {
    if (!m.taskId) continue;
    _downloadProgress[m.id] = m.downloadProgress;
    if (m.downloadStatus) _downloadStatus[m.id] = *m.downloadStatus;
  }
  try {
    findInterruptedDownloads();
  } catch (const std::exception& e) {
    _startupErrors << QString::fromUtf8(e.what());
  }
  // Copied into a local because the callback below may run after the page is destroyed, when the
  // member is no longer readable. Whatever that callback does in its second branch must work
  // without the object; it uses just this copy and forgetOnboardingDownload().
  const bool onboarding = _isOnboarding;
  manager.onDownloadUpdate = [this, alive, onboarding](const QString& id, int p, DownloadTaskStatus s) {
    if (*alive) {
      onStatus(id, p, s);
    } else if (onboarding && s == DownloadTaskStatus::Complete && !id.startsWith(QLatin1String("custom_"))) {
      // The first model arrived after its screen closed: the next start has nothing to resume.
      forgetOnboardingDownload();
    }
  };
  // The manager has one slot for each callback, so assigning here replaces whoever listened
  // before.
  manager.onDownloadSpeed = [this, alive](const QString& id, double bps, std::optional<qint64> eta) {
    if (*alive) onSpeed(id, bps, eta);
  };
  _recommendedIds = manager.getRecommendedModelIds();
  // The device has to be known before computeScores(), which does nothing without it. The order
  // after that matters too: buildBody() creates the labels and the list layout, seedToggles()
  // fills the switch maps, and rebuildList() reads both.
  _device = currentModelDevice();
  computeScores();
  _isLoading = false;
  buildBody();
  seedToggles();
  rebuildList();
}

void ScreenLocalModels::computeScores() {
  // Returning before clear() keeps earlier scores when the device is unknown. A model without a
  // score counts as 0 in the badge and in the sorting.
  if (!_device) return;
  _modelScores.clear();
  auto& manager = LocalModelManager::instance();
  for (const auto& m : manager.availableModelsList()) _modelScores[m.id] = ModelScoring::getDeviceScore(m, *_device);
  // Downloaded models come second, so for an id that is in both lists the entry of the downloaded
  // copy is the one that stays.
  for (const auto& m : manager.downloadedModels()) _modelScores[m.id] = ModelScoring::getDeviceScore(m, *_device);
}

// Copies the stored switches into maps, because cards are rebuilt often and read the maps instead
// of the preferences. The fallbacks used here, fast load off, MTP on, speculative decoding off and
// streaming on "auto", equal those in performanceSection(); keep the two places the same.
void ScreenLocalModels::seedToggles() {
  for (const auto& m : LocalModelManager::instance().downloadedModels()) {
    _fastLoad[m.id] = prefs().getBool(QStringLiteral("model_load_fast_") + m.id, false);
    _mtpEnabled[m.id] = prefs().getBool(QStringLiteral("mtp_enabled_") + m.id, true);
    _specDecEnabled[m.id] = prefs().getBool(QStringLiteral("specdec_enabled_") + m.id, false);
    const QString mode = prefs().getString(QStringLiteral("haldrin_mode_") + m.id, QString());
    // A missing or unknown stored word becomes "auto". That way one of the three radio buttons is
    // checked whatever the preference holds.
    _moeModes[m.id] = mode == QLatin1String("on") || mode == QLatin1String("off") ? mode : QStringLiteral("auto");
  }
}

void ScreenLocalModels::updateStorageInfo() {
  const qint64 total =
      LocalModelManager::instance().getTotalStorageUsed() + CustomModelManager::instance().getTotalStorageUsed();
  // The text is stored as well as shown, because the first call comes from initialize() before the
  // label exists; buildBody() then creates the label from the stored text. The sum covers
  // catalogue models and imported ones.
  _storageUsed = formatByteSize(total);
  if (_storage) _storage->setText(_storageUsed);
}

// ---- layout -----------------------------------------------------------------------------

void ScreenLocalModels::buildBody() {
  _body = _frame->showBody(920);
  // The cast relies on showBody() handing out a widget whose layout is a QVBoxLayout. A different
  // layout there would make every later use of this pointer invalid.
  auto* layout = static_cast<QVBoxLayout*>(_body->layout());
  layout->setSpacing(10);
  if (!_startupErrors.isEmpty()) {
    _error = new QLabel(_startupErrors.join(QLatin1Char('\n')), _body);
    // Exception texts can contain anything, including angle brackets, so they are shown literally.
    // initialize() has gathered one line for each step that failed.
    _error->setTextFormat(Qt::PlainText);
    _error->setObjectName(QStringLiteral("startupError"));
    _error->setWordWrap(true);
    _error->setStyleSheet(QStringLiteral("QLabel{background:#FDECEA;color:#B71C1C;border-radius:8px;padding:8px;}"));
    layout->addWidget(_error);
  }
  if (_isOnboarding) {
    auto* card = new QFrame(_body);
    card->setObjectName(QStringLiteral("welcomeCard"));
    card->setStyleSheet(
        QStringLiteral("#welcomeCard{border-radius:12px;background:qlineargradient(x1:0,y1:0,x2:1,y2:1,"
                       "stop:0 #1E88E5, stop:1 #8E24AA);} QLabel{color:white;}"));
    auto* v = new QVBoxLayout(card);
    v->addWidget(heading(T().gettingStarted, card));
    auto* body = new QLabel(T().gettingStartedBody, card);
    body->setWordWrap(true);
    v->addWidget(body);
    v->addWidget(new QLabel(T().freeForever, card));
    layout->addWidget(card);
  }
  auto* storage = settingsCard(_body, QStringLiteral("storageCard"));
  auto* row = new QHBoxLayout();
  row->addWidget(new QLabel(T().storageUsed, storage));
  row->addStretch();
  _storage = new QLabel(_storageUsed, storage);
  _storage->setObjectName(QStringLiteral("storageUsed"));
  QFont bold = _storage->font();
  bold.setBold(true);
  _storage->setFont(bold);
  row->addWidget(_storage);
  static_cast<QVBoxLayout*>(storage->layout())->addLayout(row);
  layout->addWidget(storage);

  _search = new QLineEdit(_body);
  _search->setObjectName(QStringLiteral("searchField"));
  _search->setPlaceholderText(QStringLiteral("🔍  ") + T().searchHint);
  _search->setClearButtonEnabled(true);
  // Runs on each change of the text, including a change made by code. The list is filtered again
  // from scratch; the field itself lies outside the rebuilt part and so keeps its focus and
  // cursor.
  connect(_search, &QLineEdit::textChanged, this, [this](const QString& t) {
    _searchQuery = t;
    rebuildList();
  });
  layout->addWidget(_search);

  auto* chipsArea = new QScrollArea(_body);
  chipsArea->setFrameShape(QFrame::NoFrame);
  chipsArea->setWidgetResizable(true);
  chipsArea->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  chipsArea->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  chipsArea->setFixedHeight(44);
  auto* chips = new QWidget(chipsArea);
  auto* chipRow = new QHBoxLayout(chips);
  chipRow->setContentsMargins(0, 0, 0, 0);
  // f points into the static table of keys, so the click handler can keep the pointer for as long
  // as the program runs.
  for (const char* f : kFilters) {
    auto* chip = new QToolButton(chips);
    chip->setText(filterLabel(QString::fromLatin1(f)));
    // The visible text is translated while the property keeps the untranslated key. The code that
    // updates the chips has to compare the property, not the text.
    chip->setProperty("filterKey", QString::fromLatin1(f));
    chip->setObjectName(QStringLiteral("filter_") + QString::fromLatin1(f));
    chip->setCheckable(true);
    chip->setChecked(_selectedFilter == QLatin1String(f));
    chip->setStyleSheet(
        QStringLiteral("QToolButton{border:1px solid #9E9E9E;border-radius:14px;padding:3px 10px;}"
                       "QToolButton:checked{background:#5E35B1;color:white;border-color:#5E35B1;}"));
    connect(chip, &QToolButton::clicked, this, [this, f]() {
      const QString label = QString::fromLatin1(f);
      // A second click on the selected chip goes back to "All". With "Coding" selected, clicking
      // "Coding" selects "All", and clicking "Tools" moves straight to "Tools".
      _selectedFilter = _selectedFilter == label ? QStringLiteral("All") : label;
      // A checkable button flips its own state on a click, before this handler runs. Setting the
      // state of every chip from _selectedFilter makes them exclusive and checks "All" again when
      // it was clicked while already selected.
      for (auto* c : _chips) c->setChecked(c->property("filterKey").toString() == _selectedFilter);
      rebuildList();
    });
    _chips << chip;
    chipRow->addWidget(chip);
  }
  chipRow->addStretch();
  chipsArea->setWidget(chips);
  layout->addWidget(chipsArea);

  auto* countRow = new QHBoxLayout();
  _count = new QLabel(_body);
  _count->setObjectName(QStringLiteral("modelCount"));
  countRow->addWidget(_count);
  countRow->addStretch();
  _sortButton = new QToolButton(_body);
  _sortButton->setObjectName(QStringLiteral("sortButton"));
  _sortButton->setToolTip(T().sortBy);
  _sortButton->setPopupMode(QToolButton::InstantPopup);
  auto* menu = new QMenu(_sortButton);
  for (const auto& [key, label] :
       std::initializer_list<std::pair<QString, QString>>{{QStringLiteral("score"), T().sortDeviceScore},
                                                          {QStringLiteral("size"), T().sortSizeSmallest},
                                                          {QStringLiteral("name"), T().sortNameAZ}}) {
    // The strings of the list die with the loop, so the menu action captures a copy of its own.
    // The keys are the words sortModels() and the button text in rebuildList() test; an unknown
    // key there means sorting by score.
    const QString k = key;
    menu->addAction(label, this, [this, k]() {
      _sortBy = k;
      rebuildList();
    });
  }
  _sortButton->setMenu(menu);
  countRow->addWidget(_sortButton);
  layout->addLayout(countRow);

  // Everything rebuildList() removes lies inside this widget. Controls that must survive a
  // rebuild, such as the search field, the chips and the sort button, belong outside it.
  _list = new QWidget(_body);
  _listLayout = new QVBoxLayout(_list);
  _listLayout->setContentsMargins(0, 0, 0, 0);
  _listLayout->setSpacing(8);
  layout->addWidget(_list);
  layout->addStretch();
  // The body was created after the button and would otherwise lie on top of it.
  if (_addButton) _addButton->raise();
}

void ScreenLocalModels::refresh() {
  // During start-up there is nothing to refresh yet, and initialize() does the same steps itself
  // when it gets there.
  if (_isLoading) return;
  computeScores();
  seedToggles();
  updateStorageInfo();
  rebuildList();
}

void ScreenLocalModels::rebuildList() {
  if (!_listLayout) return;
  // takeAt() hands the layout item to the caller, so it is deleted here. The widget gets
  // deleteLater() instead, because a rebuild is often started from a button or menu inside one of
  // these very cards, and deleting that at once would destroy the sender during its own signal.
  // Hiding it first keeps the old card off the screen until the event loop frees it.
  while (auto* item = _listLayout->takeAt(0)) {
    if (auto* w = item->widget()) {
      w->hide();
      w->deleteLater();
    }
    delete item;
  }
  const auto downloaded = sortedDownloaded();
  const auto available = sortedAvailable();
  _count->setText(L().modelLibModelCount(downloaded.size() + available.size()));
  _sortButton->setText(_sortBy == QLatin1String("size")   ? L().modelLibSortSize()
                       : _sortBy == QLatin1String("name") ? L().modelLibSortName()
                                                          : L().modelLibSortScore());
  // Imported models are listed regardless of search and filter, and they take no part in the count
  // above or in the test for an empty list below.
  const auto& custom = CustomModelManager::instance().customModels();
  if (!custom.isEmpty()) {
    _listLayout->addWidget(heading(T().customModels, _list));
    for (const auto& m : custom) _listLayout->addWidget(customCard(m));
  }
  if (!downloaded.isEmpty()) {
    _listLayout->addWidget(heading(T().downloadedModels, _list));
    for (const auto& m : downloaded) _listLayout->addWidget(downloadedCard(m));
  }
  // First-party models are shown as strips by makerBanner(), the rest as cards. Sorting has been
  // done already, and splitting in order keeps it in both groups.
  QList<LocalModel> maker, others;
  for (const auto& m : available) (m.isFirstParty ? maker : others) << m;
  if (!maker.isEmpty() && (_selectedFilter == QLatin1String("All") || _selectedFilter == QLatin1String("Brennick"))) {
    _listLayout->addWidget(heading(T().byMaker, _list));
    _listLayout->addWidget(makerBanner(maker));
  }
  if (!others.isEmpty() && _selectedFilter != QLatin1String("Brennick")) {
    _listLayout->addWidget(heading(T().availableForDownload, _list));
    for (const auto& m : others) _listLayout->addWidget(availableCard(m));
  }
  if (downloaded.isEmpty() && available.isEmpty()) {
    // Tells an empty search result from an empty library. Only the first gets the "no match" text
    // and a button to clear the filters.
    const bool filtered = !_searchQuery.isEmpty() || _selectedFilter != QLatin1String("All");
    auto* empty = new QLabel(filtered ? T().noMatch : T().noModels, _list);
    empty->setObjectName(QStringLiteral("emptyState"));
    empty->setAlignment(Qt::AlignCenter);
    empty->setForegroundRole(QPalette::PlaceholderText);
    empty->setStyleSheet(QStringLiteral("padding:24px;"));
    _listLayout->addWidget(empty);
    if (filtered) {
      auto* clear = new QPushButton(T().clearFilters, _list);
      clear->setObjectName(QStringLiteral("clearFilters"));
      connect(clear, &QPushButton::clicked, this, [this]() {
        _selectedFilter = QStringLiteral("All");
        for (auto* c : _chips) c->setChecked(c->property("filterKey").toString() == _selectedFilter);
        _search->clear();
      });
      _listLayout->addWidget(clear, 0, Qt::AlignHCenter);
    }
  }
  alignLabelsToStart(this);
}

// Takes the manager's text models only, so a downloaded helper such as a draft model doesn't have
// to be filtered out here.
QList<LocalModel> ScreenLocalModels::sortedDownloaded() const {
  QList<LocalModel> out;
  for (const auto& m : LocalModelManager::instance().downloadedTextModels()) {
    if (matchesFilter(m) && matchesSearch(m)) out << m;
  }
  sortModels(out);
  return out;
}

QList<LocalModel> ScreenLocalModels::sortedAvailable() const {
  QList<LocalModel> out;
  for (const auto& m : LocalModelManager::instance().getAvailableModels()) {
    if (!matchesFilter(m) || !matchesSearch(m)) continue;
    // Hides a model whose file alone is bigger than the device's memory. 8589934592 bytes are 8192
    // MB: with 8192 MB of memory the model stays, with 8000 it goes. If the device or its memory
    // is unknown, nothing is hidden. downloadModelFlow() warns about the sizes just below this
    // limit.
    if (_device && _device->totalMemoryMB > 0 && double(m.sizeBytes) / 1048576.0 > double(_device->totalMemoryMB))
      continue;
    out << m;
  }
  sortModels(out);
  return out;
}

// Stable sorts, so models that compare equal keep the manager's order and don't change places
// between the frequent rebuilds during a download. Size and name go up, the score goes down.
void ScreenLocalModels::sortModels(QList<LocalModel>& list) const {
  if (_sortBy == QLatin1String("size")) {
    std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.sizeBytes < b.sizeBytes; });
  } else if (_sortBy == QLatin1String("name")) {
    std::stable_sort(list.begin(), list.end(),
                     [](const auto& a, const auto& b) { return a.name.toLower() < b.name.toLower(); });
  } else {
    std::stable_sort(list.begin(), list.end(), [this](const auto& a, const auto& b) {
      return _modelScores.value(a.id, 0) > _modelScores.value(b.id, 0);
    });
  }
}

// The whole query is looked for as one piece of text, without regard to case. "code fast" matches
// only where these words stand next to each other with one space; it is not split into words. One
// matching field or list entry is enough.
bool ScreenLocalModels::matchesSearch(const LocalModel& m) const {
  if (_searchQuery.isEmpty()) return true;
  const QString q = _searchQuery.toLower();
  for (const QString& t : {m.name, m.description, m.modelFamily, m.specialization, m.parameterCount, m.bestFor}) {
    if (t.toLower().contains(q)) return true;
  }
  for (const auto& list : {m.capabilities, m.supportedTasks}) {
    for (const auto& t : list) {
      if (t.toLower().contains(q)) return true;
    }
  }
  return false;
}

// Most chips have no field of their own in the model, so they are recognised by words in the
// specialization, the tasks, the strengths or the name. The wording of catalogue entries therefore
// decides where a model appears. The needles have to be lower case, since spec and anyContains()
// work on lower-cased text.
bool ScreenLocalModels::matchesFilter(const LocalModel& m) const {
  const QString f = _selectedFilter;
  const QString spec = m.specialization.toLower();
  if (f == QLatin1String("Brennick")) return m.isFirstParty;
  if (f == QLatin1String("Reasoning")) return m.isReasoningModel || spec.contains(QLatin1String("reasoning"));
  if (f == QLatin1String("MoE"))
    return m.moeArch.has_value() || contains(m.name, "moe") || anyContains(m.capabilities, "mixture-of-experts");
  if (f == QLatin1String("Multimodal")) return m.isMultimodal;
  if (f == QLatin1String("Coding"))
    return spec.contains(QLatin1String("coding")) || anyContains(m.supportedTasks, "code");
  // Counts a model that offers this format as an extra variant as well as one that has it as its
  // main format.
  if (f == QLatin1String("LiteRT")) return m.modelFormat == ModelFormat::Litertlm || m.variant(ModelFormat::Litertlm);
  if (f == QLatin1String("Tools"))
    return anyContains(m.supportedTasks, "tool") || spec.contains(QLatin1String("function"));
  // The quantization is compared exactly, with its upper-case letters, unlike the tests on the
  // specialization.
  if (f == QLatin1String("ARM")) return m.quantization == QLatin1String("Q4_0") || spec.contains(QLatin1String("arm"));
  if (f == QLatin1String("Speed"))
    return spec.contains(QLatin1String("speed")) || anyContains(m.strengths, "fast") ||
           anyContains(m.strengths, "speed");
  // The limit is 500 MB, as 500 * 1048576 = 524288000, and a model of exactly that size is not
  // below it. Larger models can still qualify through the words in their specialization.
  if (f == QLatin1String("Lightweight"))
    return m.sizeBytes < 524288000 || spec.contains(QLatin1String("lightweight")) ||
           spec.contains(QLatin1String("ultra"));
  if (f == QLatin1String("General")) return spec.contains(QLatin1String("general"));
  if (f == QLatin1String("Specialized"))
    return spec.contains(QLatin1String("medical")) || spec.contains(QLatin1String("education")) ||
           spec.contains(QLatin1String("agriculture"));
  // Reached for "All" and for a key that has no branch above.
  return true;
}

// ---- cards ------------------------------------------------------------------------------

namespace {

// The style selector names the object, so the border and background apply to the card and not to
// frames or labels inside it, as a plain QFrame selector would.
QFrame* cardFrame(const QString& name, QWidget* parent) {
  auto* card = new QFrame(parent);
  card->setObjectName(name);
  card->setStyleSheet(
      QStringLiteral("QFrame#%1{border:1px solid palette(mid);border-radius:12px;background:palette(base);}")
          .arg(name));
  return card;
}

QLabel* scoreBadge(int score, QWidget* parent) {
  auto* l = new QLabel(QStringLiteral("⚡ %1").arg(score), parent);
  l->setObjectName(QStringLiteral("scoreBadge"));
  l->setAlignment(Qt::AlignCenter);
  l->setToolTip(L().modelLibScoreTooltip(ScreenLocalModels::scoreLabel(score)));
  l->setStyleSheet(
      QStringLiteral("QLabel{color:%1;border:1px solid %1;border-radius:9px;padding:1px 5px;font-weight:700;}")
          .arg(scoreColor(score)));
  return l;
}

}  // namespace

QWidget* ScreenLocalModels::sizeAndFormatRow(const LocalModel& m, QWidget* parent) {
  auto* w = new QWidget(parent);
  auto* row = new QHBoxLayout(w);
  row->setContentsMargins(0, 0, 0, 0);
  // A downloaded model shows the format it was fetched in; otherwise the main format is shown.
  // Size and quantization below follow this choice, and the size falls back to the model's general
  // size when the format has none of its own.
  const ModelFormat shown = m.isDownloaded && m.selectedFormat ? *m.selectedFormat : m.modelFormat;
  const qint64 size = m.sizeForFormat(shown).value_or(m.sizeBytes);
  auto* text = new QLabel(L().modelLibSizeLine(formatByteSize(size), m.quantizationForFormat(shown)), w);
  text->setObjectName(QStringLiteral("sizeLine"));
  text->setForegroundRole(QPalette::PlaceholderText);
  row->addWidget(text);
  QString label = modelFormatDisplayName(shown);
  // Before the download, a model with variants lists its formats, main one first and joined by " /
  // ", with a small arrow. The same condition further down makes the pill clickable, so the arrow
  // and the click handler have to stay together.
  if (!m.isDownloaded && !m.formatVariants.empty()) {
    QStringList labels{modelFormatDisplayName(m.modelFormat)};
    for (const auto& [f, v] : m.formatVariants) labels << modelFormatDisplayName(f);
    label = labels.join(QStringLiteral(" / ")) + QStringLiteral(" ▾");
  }
  auto* formatPill = new QToolButton(w);
  formatPill->setObjectName(QStringLiteral("formatPill"));
  formatPill->setText(label);
  formatPill->setStyleSheet(QStringLiteral("QToolButton{color:%1;border:1px solid %1;border-radius:8px;padding:0 6px;"
                                           "font-size:10px;font-weight:600;}")
                                .arg(formatColor(shown)));
  if (!m.isDownloaded && !m.formatVariants.empty()) {
    // m refers to an element of a list that is gone once the cards are built. Handlers that run
    // later need their own copy.
    const LocalModel copy = m;
    connect(formatPill, &QToolButton::clicked, this,
            [this, copy]() { platform::detach(downloadModelFlow(copy), "download"); });
  }
  row->addWidget(formatPill);
  row->addStretch();
  return w;
}

QWidget* ScreenLocalModels::availableCard(const LocalModel& m) {
  auto* card = cardFrame(QStringLiteral("availableCard"), _list);
  card->setProperty("modelId", m.id);
  auto* h = new QHBoxLayout(card);
  // A model without an entry has no status at all, and an empty optional compares unequal to each
  // of the states below. Such a model, and one that was cancelled, gets the plain download button.
  const auto status = _downloadStatus.contains(m.id) ? std::optional(_downloadStatus[m.id]) : std::nullopt;
  const int percent = _downloadProgress.value(m.id, 0);
  const bool active = status == DownloadTaskStatus::Running || status == DownloadTaskStatus::Enqueued;
  const bool paused = status == DownloadTaskStatus::Paused;
  const bool failed = status == DownloadTaskStatus::Failed;
  auto* left = new QVBoxLayout();
  left->addWidget(scoreBadge(_modelScores.value(m.id, 0), card), 0, Qt::AlignHCenter);
  if (active || paused || failed) {
    auto* icon = new QLabel(active ? QStringLiteral("⬇") : paused ? QStringLiteral("⏸") : QStringLiteral("⚠"), card);
    icon->setStyleSheet(QStringLiteral("color:%1;").arg(active ? "#1E88E5" : paused ? "#FB8C00" : "#E53935"));
    left->addWidget(icon, 0, Qt::AlignHCenter);
  }
  left->addWidget(new FamilyTile(m.modelFamily, 40, 26, card), 0, Qt::AlignHCenter);
  left->addStretch();
  h->addLayout(left);
  auto* main = new QVBoxLayout();
  auto* title = new QHBoxLayout();
  auto* name = new QLabel(m.name, card);
  name->setTextFormat(Qt::PlainText);
  QFont f = name->font();
  f.setBold(true);
  name->setFont(f);
  title->addWidget(name);
  title->addStretch();
  auto* infoBtn = iconButton(QStyle::SP_MessageBoxInformation, T().modelDetails, card);
  connect(infoBtn, &QToolButton::clicked, this, [this, m]() { ModelDetailsSheet::show(this, m); });
  title->addWidget(infoBtn);
  const LocalModel copy = m;
  if (active || paused || failed) {
    if (failed) {
      auto* b = iconButton(QStyle::SP_BrowserReload, T().retry, card);
      b->setObjectName(QStringLiteral("retryButton"));
      connect(b, &QToolButton::clicked, this, [this, copy]() { retryDownload(copy); });
      title->addWidget(b);
    }
    // Resume is offered for the leftovers found by findInterruptedDownloads(), not for just any
    // paused state. Pressing it starts a new transfer that continues the partial file.
    if (paused && _interrupted.contains(m.id)) {
      auto* r = new QPushButton(T().resume, card);
      r->setObjectName(QStringLiteral("resumeButton"));
      connect(r, &QPushButton::clicked, this,
              [this, copy]() { platform::detach(resumeInterrupted(copy), "resume download"); });
      title->addWidget(r);
    }
    auto* c = iconButton(QStyle::SP_DialogCancelButton, T().cancel, card);
    c->setObjectName(QStringLiteral("cancelButton"));
    connect(c, &QToolButton::clicked, this, [this, copy]() { cancelDownload(copy); });
    title->addWidget(c);
  } else {
    auto* d = iconButton(QStyle::SP_ArrowDown, T().download, card);
    d->setObjectName(QStringLiteral("downloadButton"));
    connect(d, &QToolButton::clicked, this, [this, copy]() { platform::detach(downloadModelFlow(copy), "download"); });
    title->addWidget(d);
  }
  main->addLayout(title);
  auto* badges = new QHBoxLayout();
  if (_recommendedIds.contains(m.id))
    badges->addWidget(pill(QStringLiteral("✔ ") + T().recommended, QStringLiteral("#2E7D32"), card));
  if (m.isReasoningModel) badges->addWidget(pill(L().modelLibBadgeReasoning(), QStringLiteral("#1E88E5"), card));
  if (m.supportsMtp) badges->addWidget(pill(QStringLiteral("⚡ MTP"), QStringLiteral("#00897B"), card));
  // An empty row would still add spacing, so it is left out. It has no parent at this point and
  // must be deleted by hand; addLayout() in the other branch passes the ownership on.
  if (badges->count() > 0) {
    badges->addStretch();
    main->addLayout(badges);
  } else {
    delete badges;
  }
  auto* desc = new QLabel(m.description, card);
  desc->setWordWrap(true);
  // Cuts the description after about two lines to keep the cards equally compact. The full text is
  // in the details sheet behind the info button.
  desc->setMaximumHeight(desc->fontMetrics().lineSpacing() * 2 + 4);
  desc->setForegroundRole(QPalette::PlaceholderText);
  main->addWidget(desc);
  main->addWidget(sizeAndFormatRow(m, card));
  if (active || paused || failed) {
    auto* word = new QLabel(paused   ? L().modelLibPaused()
                            : failed ? L().modelLibFailed()
                                     : L().modelLibDownloading(),
                            card);
    word->setObjectName(QStringLiteral("statusWord"));
    word->setStyleSheet(QStringLiteral("color:%1;font-weight:600;")
                            .arg(paused   ? "#FB8C00"
                                 : failed ? "#E53935"
                                          : "#1E88E5"));
    main->addWidget(word);
  }
  if (active || paused) {
    auto* bar = new QProgressBar(card);
    bar->setObjectName(QStringLiteral("downloadProgress"));
    bar->setTextVisible(false);
    bar->setMaximumHeight(6);
    // A range from 0 to 0 turns the bar into a moving busy indicator. It is used below one
    // percent, where a fixed bar would look as if nothing happened.
    bar->setRange(0, percent < 1 ? 0 : 100);
    bar->setValue(percent);
    main->addWidget(bar);
    QString line;
    if (paused) {
      line = L().modelLibPausedProgress(QString::number(percent));
    } else if (_downloadSpeed.contains(m.id) && _downloadSpeed[m.id].bytesPerSec > 0) {
      // With a known speed the line is put together from percent, speed and, if there is one, the
      // time left: 42 percent, 1572864 bytes per second and 125 seconds give "42% · 1.5 MB/s"
      // followed by the time "2m 5s" in the catalogue's wording. Without a speed the last branch
      // shows the percentage alone.
      const Speed s = _downloadSpeed[m.id];
      line = QStringLiteral("%1% · %2").arg(percent).arg(formatSpeed(s.bytesPerSec));
      if (s.eta) line += QStringLiteral(" · ") + L().modelLibTimeLeft(formatEta(*s.eta));
    } else {
      line = L().modelLibPercentDownloading(QString::number(percent));
    }
    auto* progress = new QLabel(line, card);
    progress->setObjectName(QStringLiteral("progressLine"));
    progress->setStyleSheet(QStringLiteral("color:%1;font-size:11px;").arg(paused ? "#FB8C00" : "#757575"));
    main->addWidget(progress);
  }
  h->addLayout(main, 1);
  return card;
}

QWidget* ScreenLocalModels::makerBanner(const QList<LocalModel>& models) {
  auto* box = new QWidget(_list);
  auto* v = new QVBoxLayout(box);
  v->setContentsMargins(0, 0, 0, 0);
  for (const auto& m : models) {
    auto* strip = new QFrame(box);
    strip->setObjectName(QStringLiteral("makerStrip"));
    strip->setStyleSheet(
        QStringLiteral("#makerStrip{border-radius:12px;background:qlineargradient(x1:0,y1:0,x2:1,y2:0,"
                       "stop:0 #3949AB, stop:1 #7E57C2);} QLabel{color:white;}"));
    auto* h = new QHBoxLayout(strip);
    h->addWidget(new QLabel(QStringLiteral("✎"), strip));
    auto* texts = new QVBoxLayout();
    auto* nameRow = new QHBoxLayout();
    auto* name = new QLabel(m.name, strip);
    name->setTextFormat(Qt::PlainText);
    QFont f = name->font();
    f.setBold(true);
    name->setFont(f);
    nameRow->addWidget(name);
    nameRow->addWidget(new QLabel(m.specialization.toLower().contains(QLatin1String("agriculture"))
                                      ? L().modelLibForFarmers()
                                      : L().modelLibForStudents(),
                                  strip));
    nameRow->addStretch();
    texts->addLayout(nameRow);
    auto* best = new QLabel(strip);
    // The label is a single line, so the text is cut at 560 pixels with an ellipsis. A model
    // without a "best for" text shows its description instead.
    best->setText(best->fontMetrics().elidedText(m.bestFor.isEmpty() ? m.description : m.bestFor, Qt::ElideRight, 560));
    texts->addWidget(best);
    h->addLayout(texts, 1);
    // Only a waiting or running transfer shows the bar. Any other state, a failed or cancelled one
    // included, brings back the button, which goes through downloadModelFlow() from the start.
    const auto status = _downloadStatus.value(m.id, DownloadTaskStatus::Undefined);
    if (status == DownloadTaskStatus::Running || status == DownloadTaskStatus::Enqueued) {
      auto* bar = new QProgressBar(strip);
      bar->setFixedWidth(64);
      const int p = _downloadProgress.value(m.id, 0);
      bar->setRange(0, p < 1 ? 0 : 100);
      bar->setValue(p);
      bar->setFormat(QStringLiteral("%1%").arg(p));
      h->addWidget(bar);
    } else {
      auto* b = new QPushButton(QStringLiteral("⬇ ") + formatByteSize(m.sizeBytes), strip);
      b->setObjectName(QStringLiteral("makerDownload"));
      b->setStyleSheet(
          QStringLiteral("QPushButton{background:white;color:#3949AB;border-radius:8px;padding:4px 10px;}"));
      const LocalModel copy = m;
      connect(b, &QPushButton::clicked, this,
              [this, copy]() { platform::detach(downloadModelFlow(copy), "download"); });
      h->addWidget(b);
    }
    v->addWidget(strip);
  }
  return box;
}

bool ScreenLocalModels::isLoadedModel(const LocalModel& m) const {
  const auto& li = LocalInference::instance();
  // Compares the id alone, so the format the model was loaded in makes no difference.
  return li.isModelLoaded() && li.loadedModelId() == m.id;
}

QWidget* ScreenLocalModels::downloadedCard(const LocalModel& m) {
  auto* card = cardFrame(QStringLiteral("downloadedCard"), _list);
  card->setProperty("modelId", m.id);
  auto* h = new QHBoxLayout(card);
  const bool loaded = isLoadedModel(m);
  auto* left = new QVBoxLayout();
  left->addWidget(scoreBadge(_modelScores.value(m.id, 0), card), 0, Qt::AlignHCenter);
  if (loaded) {
    auto* play = new QLabel(QStringLiteral("▶"), card);
    play->setStyleSheet(QStringLiteral("color:#43A047;"));
    left->addWidget(play, 0, Qt::AlignHCenter);
  }
  left->addWidget(new FamilyTile(m.modelFamily, 40, 26, card), 0, Qt::AlignHCenter);
  left->addStretch();
  h->addLayout(left);
  auto* main = new QVBoxLayout();
  auto* title = new QHBoxLayout();
  auto* name = new QLabel(m.name, card);
  name->setTextFormat(Qt::PlainText);
  QFont f = name->font();
  f.setBold(loaded);
  f.setWeight(loaded ? QFont::Bold : QFont::Medium);
  name->setFont(f);
  title->addWidget(name);
  title->addStretch();
  auto* infoBtn = iconButton(QStyle::SP_MessageBoxInformation, T().modelDetails, card);
  connect(infoBtn, &QToolButton::clicked, this, [this, m]() { ModelDetailsSheet::show(this, m); });
  title->addWidget(infoBtn);
  auto* more = new QToolButton(card);
  more->setObjectName(QStringLiteral("modelMenu"));
  more->setText(QStringLiteral("⋮"));
  more->setAutoRaise(true);
  more->setPopupMode(QToolButton::InstantPopup);
  auto* menu = new QMenu(more);
  const LocalModel copy = m;
  // Read from the preferences at each build and not kept in a map. The two menu actions below
  // change the preference and then call refresh(), which is how the badge and the menu entry
  // switch over.
  const bool isDefault = prefs().getString(QStringLiteral("defaultLocalModel"), QString()) == m.id;
  if (!loaded) {
    menu->addAction(T().loadModel, this, [this, copy]() { platform::detach(loadModel(copy), "load model"); });
  } else {
    menu->addAction(T().unloadModel, this, [this]() { platform::detach(unloadModel(), "unload model"); });
  }
  if (!isDefault) {
    menu->addAction(T().setDefault, this, [this, copy]() {
      prefs().setString(QStringLiteral("defaultLocalModel"), copy.id);
      refresh();
      showNotice(L().modelLibSetAsDefault(copy.name), QStringLiteral("#43A047"));
    });
  } else {
    menu->addAction(T().unsetDefault, this, [this]() {
      prefs().remove(QStringLiteral("defaultLocalModel"));
      refresh();
      showNotice(L().modelLibDefaultCleared(), QStringLiteral("#43A047"));
    });
  }
  menu->addAction(T().deleteLabel, this, [this, copy]() { platform::detach(deleteModel(copy), "delete model"); });
  more->setMenu(menu);
  title->addWidget(more);
  main->addLayout(title);
  auto* badges = new QHBoxLayout();
  if (isDefault) badges->addWidget(pill(L().modelLibBadgeDefault(), QStringLiteral("#8E24AA"), card));
  if (_recommendedIds.contains(m.id))
    badges->addWidget(pill(QStringLiteral("✔ ") + T().recommended, QStringLiteral("#2E7D32"), card));
  if (m.isReasoningModel) badges->addWidget(pill(L().modelLibBadgeReasoning(), QStringLiteral("#1E88E5"), card));
  if (m.supportsMtp) badges->addWidget(pill(QStringLiteral("⚡ MTP"), QStringLiteral("#00897B"), card));
  if (badges->count() > 0) {
    badges->addStretch();
    main->addLayout(badges);
  } else {
    delete badges;
  }
  auto* desc = new QLabel(m.description, card);
  desc->setWordWrap(true);
  desc->setForegroundRole(QPalette::PlaceholderText);
  main->addWidget(desc);
  main->addWidget(sizeAndFormatRow(m, card));
  if (needsMtpRedownload(m)) {
    auto* strip = new QHBoxLayout();
    strip->addWidget(new QLabel(QStringLiteral("⚡ ") + T().redownloadUnlock, card));
    auto* b = new QPushButton(T().redownload, card);
    connect(b, &QPushButton::clicked, this, [this, copy]() {
      // The lambda captures nothing on purpose and gets its values as parameters. A coroutine
      // copies its parameters into its own frame, but captures live in the lambda object, which is
      // destroyed when the click handler returns while the coroutine may still be waiting. The
      // other detached lambdas in this class follow the same rule.
      auto run = [](ScreenLocalModels* self, LocalModel model) -> QCoro::Task<> {
        // The old file goes first, without a question and without the "deleted" notice, as false
        // asks for. Only then does the download start, in the one format this strip is about.
        auto del = self->deleteModel(model, false);
        co_await std::move(del);
        auto start = LocalModelManager::instance().downloadModel(model, ModelFormat::Litertlm);
        co_await std::move(start);
      };
      platform::detach(run(this, copy), "re-download");
    });
    strip->addWidget(b);
    main->addLayout(strip);
  }
  if (m.isDownloaded) main->addWidget(performanceSection(m, card));
  if (loaded) {
    auto* l = new QLabel(T().loaded, card);
    l->setStyleSheet(QStringLiteral("color:#43A047;font-weight:600;"));
    main->addWidget(l);
  }
  h->addLayout(main, 1);
  return card;
}

QWidget* ScreenLocalModels::performanceSection(const LocalModel& m, QWidget* parent) {
  auto* box = new QWidget(parent);
  auto* v = new QVBoxLayout(box);
  v->setContentsMargins(0, 4, 0, 0);
  const bool fast = _fastLoad.value(m.id, false);
  const bool mtp = _mtpEnabled.value(m.id, true);
  const bool mtpAvailable = m.supportsMtp && m.hasMtpDrafter == true;
  const auto pair = SpecDecodePairs::forTarget(m.id);
  // Which sections are open is kept by model id in the page, because the widget itself is replaced
  // at each rebuild and would otherwise snap shut with the next progress update of any download.
  const bool expanded = _expandedPerformance.contains(m.id);
  auto* header = new QToolButton(box);
  header->setObjectName(QStringLiteral("performanceHeader"));
  header->setToolButtonStyle(Qt::ToolButtonTextOnly);
  header->setAutoRaise(true);
  header->setText(QStringLiteral("⚡ %1 — %2 %3")
                      .arg(T().performance, performanceSummary(fast, mtp, mtpAvailable),
                           expanded ? QStringLiteral("▴") : QStringLiteral("▾")));
  const QString id = m.id;
  connect(header, &QToolButton::clicked, this, [this, id]() {
    // remove() returns true when the id was in the set, which closes the section; otherwise the id
    // is added and the section opens.
    if (!_expandedPerformance.remove(id)) _expandedPerformance.insert(id);
    rebuildList();
  });
  v->addWidget(header, 0, Qt::AlignLeft);
  // A closed section consists of the header alone; the switches below are not even created.
  if (!expanded) return box;
  // This helper is called only while the section is being built, so it may capture locals by
  // reference. What outlives it is the change function, and the connection holds a copy of that.
  // The value is set before connecting, so that showing a switch doesn't write the preference.
  auto toggle = [&](const QString& title, const QString& subtitle, bool value, std::function<void(bool)> change) {
    auto* c = new QCheckBox(title, box);
    c->setChecked(value);
    c->setToolTip(subtitle);
    connect(c, &QCheckBox::toggled, this, [change](bool on) { change(on); });
    v->addWidget(c);
    auto* s = new QLabel(subtitle, box);
    s->setForegroundRole(QPalette::PlaceholderText);
    s->setStyleSheet(QStringLiteral("font-size:11px;margin-left:22px;"));
    v->addWidget(s);
  };
  // Each change goes to two places: the preference, which the next start reads, and the map, which
  // the next rebuild reads. With the map left out, the box would jump back as soon as a card is
  // rebuilt.
  toggle(L().modelLibFastLoad(), L().modelLibFastLoadHelp(), fast, [this, id](bool on) {
    LocalModelPrefs::setFastLoad(id, on);
    _fastLoad[id] = on;
  });
  if (mtpAvailable) {
    toggle(L().modelLibMtp(), L().modelLibMtpHelp(), mtp, [this, id](bool on) {
      LocalModelPrefs::setMtpEnabled(id, on);
      _mtpEnabled[id] = on;
    });
  }
  if (pair) {
    const SpecDecodePair p = *pair;
    toggle(L().modelLibSpecDec(),
           L().modelLibSpecDecHelp(QString::number(std::llround(double(p.draftSizeBytes) / 1048576.0))),
           _specDecEnabled.value(id, false), [this, id, p](bool on) {
             // Speculative decoding needs a second, smaller model. When that is not on disk,
             // switching on first starts its download and returns; the switch is stored later, by
             // the coroutine, after the awaited call has come back without an exception. On
             // failure the stored setting stays off.
             if (on && !LocalModelManager::instance().getDownloadedModel(p.draftModelId)) {
               showNotice(L().modelLibDraftDownloading(), QStringLiteral("#1E88E5"));
               auto run = [](ScreenLocalModels* self, SpecDecodePair pair, QString id,
                             std::shared_ptr<bool> alive) -> QCoro::Task<> {
                 try {
                   auto start = LocalModelManager::instance().downloadDraftModel(pair);
                   co_await std::move(start);
                 } catch (const std::exception& e) {
                   if (*alive)
                     self->showNotice(L().modelLibDraftFailed(QString::fromUtf8(e.what())), QStringLiteral("#E53935"));
                   co_return;
                 }
                 // The preference doesn't depend on the page, so it is written even when the page
                 // was closed in the meantime. The map belongs to the page and needs the check.
                 LocalModelPrefs::setSpecDecEnabled(id, true);
                 if (*alive) self->_specDecEnabled[id] = true;
               };
               platform::detach(run(this, p, id, _alive), "draft model download");
               return;
             }
             LocalModelPrefs::setSpecDecEnabled(id, on);
             _specDecEnabled[id] = on;
           });
  }
  if (m.moeArch) {
    // The label is rich text because of the bold tags, so the catalogue's words are escaped before
    // they go in.
    auto* t = new QLabel(QStringLiteral("<b>%1</b>").arg(L().modelLibStreamExperts().toHtmlEscaped()), box);
    v->addWidget(t);
    auto* e = new QLabel(L().modelLibStreamExpertsHelp(), box);
    e->setWordWrap(true);
    e->setForegroundRole(QPalette::PlaceholderText);
    e->setStyleSheet(QStringLiteral("font-size:11px;"));
    v->addWidget(e);
    auto* row = new QHBoxLayout();
    const QString current = _moeModes.value(id, QStringLiteral("auto"));
    for (const auto& [mode, label] :
         std::initializer_list<std::pair<QString, QString>>{{QStringLiteral("auto"), L().modelLibModeAuto()},
                                                            {QStringLiteral("on"), L().modelLibModeOn()},
                                                            {QStringLiteral("off"), L().modelLibModeOff()}}) {
      auto* r = new QRadioButton(label, box);
      // The three buttons share one parent, and Qt makes radio buttons with the same parent
      // exclusive. The state is set before connecting, so building the row stores nothing.
      r->setChecked(current == mode);
      const QString mo = mode;
      connect(r, &QRadioButton::toggled, this, [this, id, mo](bool on) {
        // Choosing another mode emits toggled twice, once for the button that goes off and once
        // for the one that goes on. Only the second carries the new choice.
        if (!on) return;
        LocalModelPrefs::setHaldrinMode(id, mo == QLatin1String("on")    ? MoeStreamMode::On
                                            : mo == QLatin1String("off") ? MoeStreamMode::Off
                                                                         : MoeStreamMode::Auto);
        _moeModes[id] = mo;
      });
      row->addWidget(r);
    }
    row->addStretch();
    v->addLayout(row);
  }
  return box;
}

QWidget* ScreenLocalModels::customCard(const GGUFMetadata& m) {
  auto* card = cardFrame(QStringLiteral("customCard"), _list);
  auto* h = new QHBoxLayout(card);
  auto* tile = new QLabel(QStringLiteral("⬆"), card);
  tile->setFixedSize(40, 40);
  tile->setAlignment(Qt::AlignCenter);
  tile->setStyleSheet(QStringLiteral("background:#7E57C2;color:white;border-radius:10px;font-size:18px;"));
  h->addWidget(tile, 0, Qt::AlignTop);
  auto* v = new QVBoxLayout();
  // The file name can contain characters that mean something in HTML; it is escaped because the
  // label uses tags for bold.
  auto* name = new QLabel(QStringLiteral("<b>%1</b>").arg(m.fileName.toHtmlEscaped()), card);
  v->addWidget(name);
  auto* meta = new QLabel(L().modelLibCustomMeta(m.sizeFormatted(), ModelDetailsSheet::shownRecordValue(m.quantization),
                                                 formatDate(m.addedAt, QDateTime::currentDateTime())),
                          card);
  meta->setForegroundRole(QPalette::PlaceholderText);
  meta->setStyleSheet(QStringLiteral("font-size:11px;"));
  v->addWidget(meta);
  h->addLayout(v, 1);
  auto* more = new QToolButton(card);
  more->setText(QStringLiteral("⋮"));
  more->setAutoRaise(true);
  more->setPopupMode(QToolButton::InstantPopup);
  auto* menu = new QMenu(more);
  const GGUFMetadata copy = m;
  menu->addAction(T().loadModel, this, [this, copy]() {
    // Preferences and session are changed after the load has succeeded. If it throws, the earlier
    // selection stays as it was and the catch shows the reason.
    auto run = [](ScreenLocalModels* self, GGUFMetadata meta, std::shared_ptr<bool> alive) -> QCoro::Task<> {
      try {
        auto load = LocalInference::instance().loadModel(meta.filePath, InferenceManager::instance().config());
        co_await std::move(load);
        FirebaseAnalyticsManager::instance().logCustomModelLoaded(meta.fileName);
        prefs().setString(QStringLiteral("selected_custom_model_path"), meta.filePath);
        prefs().setString(QStringLiteral("selected_custom_model_name"), meta.fileName);
        prefs().setString(QStringLiteral("model"), meta.fileName);
        // The chat answers with the model just loaded: the on-device mode.
        InferenceManager::instance().setModeSync(InferenceMode::Offline);
        // Stores the mode that the line above set in the running manager, so that the choice also
        // holds after a restart.
        prefs().setInt(QStringLiteral("inference_mode"), static_cast<int>(InferenceMode::Offline));
        prefs().setBool(QStringLiteral("multimodal"), false);
        // The session is shared by the whole app and is updated whether or not this page still
        // exists. The main screen is told to redraw through a hook that may be unset, hence the
        // test; just the notice depends on the page.
        session().currentModelName = meta.fileName;
        session().currentModelDisplayName = importedModelName(meta);
        session().currentModelMultimodal = false;
        session().replyIdle = true;
        if (session().mainScreenRefresh) session().mainScreenRefresh([]() {});
        if (*alive) self->showNotice(L().modelLibLoadedReady(meta.fileName), QStringLiteral("#43A047"), 3000);
      } catch (const std::exception& e) {
        if (*alive) self->showNotice(L().modelLibLoadFailed(QString::fromUtf8(e.what())), QStringLiteral("#E53935"));
      }
    };
    platform::detach(run(this, copy, _alive), "load custom model");
  });
  menu->addAction(T().reportModel, this, [this, copy]() { showReportDialog(this, copy.fileName); });
  menu->addAction(T().remove, this, [this, copy]() {
    // The file name is the person's own: shown as it is, never read as markup.
    QMessageBox box(QMessageBox::Question, T().deleteCustomTitle, L().modelLibRemoveCustomConfirm(copy.fileName),
                    QMessageBox::Yes | QMessageBox::No, this);
    box.setTextFormat(Qt::PlainText);
    if (box.exec() != QMessageBox::Yes) return;
    // Imported models are identified by their path. The record has to be gone before refresh(),
    // which builds the list from the manager.
    CustomModelManager::instance().removeCustomModel(copy.filePath);
    updateStorageInfo();
    refresh();
    showNotice(L().modelLibRemovedFromList(copy.fileName), QStringLiteral("#43A047"));
  });
  more->setMenu(menu);
  h->addWidget(more, 0, Qt::AlignTop);
  return card;
}

// ---- listeners --------------------------------------------------------------------------

void ScreenLocalModels::onStatus(const QString& id, int percent, DownloadTaskStatus status) {
  // Takes one status message from the manager. The maps are updated first, then the notices and
  // follow-up actions run, and the rebuild at the end draws the cards from the new state. It is
  // called for catalogue models and for imports, which the id's prefix tells apart.
  _downloadProgress[id] = percent;
  _downloadStatus[id] = status;
  // After one of these three states no transfer is left, so the remembered format is dropped. For
  // a paused one it has to stay, since resuming and removing the partial file need it.
  if (status == DownloadTaskStatus::Complete || status == DownloadTaskStatus::Failed ||
      status == DownloadTaskStatus::Canceled) {
    _downloadFormats.remove(id);
  }
  if (status == DownloadTaskStatus::Complete) {
    updateStorageInfo();
    // The prefix "custom_" is seven characters long, so mid(7) gives the file name:
    // "custom_a.gguf" becomes "a.gguf". If the prefix changes, both uses of 7 in this method must
    // change with it.
    if (id.startsWith(QLatin1String("custom_"))) {
      showNotice(L().modelLibDownloaded(id.mid(7)), QStringLiteral("#43A047"));
    } else if (_isOnboarding) {
      platform::detach(finishOnboardingDownload(id), "first model ready");
    } else if (const auto model = LocalModelManager::instance().getDownloadedModel(id)) {
      const LocalModel m = *model;
      // The list already contains the model that has just arrived, so a size of 1 means it is the
      // first. It is loaded at once; with others present the person gets a notice with a button
      // instead, which leaves a model in use undisturbed.
      if (LocalModelManager::instance().downloadedTextModels().size() == 1) {
        platform::detach(loadModel(m), "load first model");
      } else {
        showNotice(L().modelLibDownloaded(m.name), QStringLiteral("#43A047"), 6000, L().modelLibLoadAndChat(),
                   [this, m]() { platform::detach(loadModel(m), "load model"); });
      }
    }
  } else if (status == DownloadTaskStatus::Failed) {
    auto& manager = LocalModelManager::instance();
    const QString error = manager.lastDownloadErrors.value(id);
    if (id.startsWith(QLatin1String("custom_"))) {
      const auto url = CustomModelManager::instance().getDownloadUrl(id.mid(7));
      const bool hub = url && ModelHub::isHubUrl(*url);
      const bool token = CustomModelManager::instance().hasHuggingFaceToken();
      // For an import from the hub without a token the likely cause is missing access, so the
      // notice offers to add one, whatever the error text says.
      if (hub && !token) {
        showNotice(L().modelLibAuthRequired(), QStringLiteral("#E53935"), 10000, L().modelLibAddToken(),
                   [this]() { showTokenDialog(); });
      } else {
        // The reported error is preferred. Without one the advice depends on the address: look at
        // the access conditions for the hub, or check the address itself for other servers.
        QString body = error.isEmpty() ? (hub ? L().modelLibCheckGated() : L().modelLibCheckUrl()) : error;
        showNotice(L().modelLibDownloadFailedWith(body), QStringLiteral("#E53935"), 10000);
      }
    } else {
      // The reason comes as text only, so a refused access is recognised by its HTTP codes or
      // their words. The next lines also count a failure as such when the catalogue says that the
      // model has terms to accept, even if the text is different.
      const bool access = error.contains(QLatin1String("401")) || error.contains(QLatin1String("403")) ||
                          error.contains(QLatin1String("Forbidden")) || error.contains(QLatin1String("Unauthorized"));
      const auto model = manager.catalogueEntry(id);
      const bool gated = access || (model && model->requiresHfTerms);
      const bool token = CustomModelManager::instance().hasHuggingFaceToken();
      if (gated && token) {
        // A token is there but access was refused, so the terms on the model's page are probably
        // still open. The page is taken from the address that failed, or else from the catalogue
        // entry. If neither gives one, the action text is empty and the notice has no button to
        // offer.
        std::optional<QString> page = ModelHub::repoPage(manager.lastDownloadErrorUrls.value(id));
        if (!page && model && model->huggingFaceUrl) page = model->huggingFaceUrl;
        const QString p = page.value_or(QString());
        showNotice(L().modelLibTermsNotAccepted(), QStringLiteral("#E53935"), 15000,
                   p.isEmpty() ? QString() : L().modelLibAcceptTerms(), [p]() { QDesktopServices::openUrl(QUrl(p)); });
      } else if (gated) {
        showNotice(L().modelLibAccessRequired(), QStringLiteral("#E53935"), 10000, L().modelLibAddToken(),
                   [this]() { showTokenDialog(); });
      } else if (!error.isEmpty()) {
        // Long errors are cut to 120 characters plus an ellipsis, so that the notice stays
        // readable.
        showNotice(L().modelLibDownloadFailedWith(error.size() > 120 ? error.left(120) + QStringLiteral("…") : error),
                   QStringLiteral("#E53935"), 10000);
      } else {
        showNotice(L().modelLibNetworkHiccup(), QStringLiteral("#E53935"), 10000);
      }
    }
  }
  rebuildList();
}

void ScreenLocalModels::onSpeed(const QString& id, double bps, std::optional<qint64> eta) {
  // A speed of zero or less means there is none to show. The entry is removed so that the card
  // goes back to the percentage line instead of keeping an old value.
  if (bps > 0) {
    _downloadSpeed[id] = Speed{bps, eta};
  } else {
    _downloadSpeed.remove(id);
  }
  rebuildList();
}

// ---- actions ----------------------------------------------------------------------------

void ScreenLocalModels::showNotice(const QString& text, const QString& color, int durationMs, const QString& action,
                                   std::function<void()> onAction) {
  // The snack bar is the normal way and the only one with an action button. The label below shows
  // the text alone and is the only user of the colour.
  if (showSnackBarIfPossible(this, SnackBar{text, durationMs, action, onAction})) return;
  // Without a host for snack bars the notice sits over the top of the screen.
  auto* notice = new QLabel(text, this);
  notice->setObjectName(QStringLiteral("notice"));
  notice->setWordWrap(true);
  notice->setStyleSheet(
      QStringLiteral("QLabel{background:%1;color:white;border-radius:8px;padding:8px 12px;}").arg(color));
  // At most 560 pixels wide with 24 pixels free on both sides: a page of 1000 gives 560, one of
  // 500 gives 452. Placed 90 pixels above the bottom, it clears the add button, which takes up the
  // lowest 76.
  notice->setFixedWidth(qMin(560, width() - 48));
  notice->adjustSize();
  notice->move((width() - notice->width()) / 2, height() - notice->height() - 90);
  notice->show();
  notice->raise();
  // The timer is tied to the label. If the page and with it the label go first, the timer doesn't
  // fire.
  QTimer::singleShot(durationMs, notice, &QObject::deleteLater);
}

std::optional<ModelFormat> ScreenLocalModels::pickFormat(const LocalModel& m) { return showFormatPicker(this, m); }

QCoro::Task<> ScreenLocalModels::downloadModelFlow(LocalModel model) {
  // The flow asks its questions before anything is stored or started, so leaving one of the
  // dialogs has no effect to undo. The model is taken by value because the card that was clicked
  // may be rebuilt meanwhile.
  auto alive = _alive;
  ModelFormat format = model.modelFormat;
  if (!model.formatVariants.empty()) {
    const auto picked = pickFormat(model);
    if (!picked) co_return;
    format = *picked;
  }
  if (model.requiresHfTerms && model.hfTermsUrl && !confirmLicenseTerms(this, model)) co_return;
  if (_device && _device->totalMemoryMB > 0) {
    const double s = double(model.sizeBytes) / 1048576.0;
    const double t = double(_device->totalMemoryMB);
    // Estimates the need at 1.4 times the file size and warns when that is more than 60 percent of
    // the memory. With 8192 MB and a model of 4096 MB, 5734.4 is above 4915.2; the text then names
    // 4.0, 5.6, 70 percent and 8.0. The warning starts at files of about 43 percent of the memory.
    // Files larger than the memory are excluded, as sortedAvailable() doesn't list them.
    if (1.4 * s > 0.6 * t && s <= t) {
      const QString text =
          L().modelLibLargeModelBody(QString::number(s / 1024, 'f', 1), QString::number(1.4 * s / 1024, 'f', 1),
                                     std::llround(1.4 * s / t * 100), QString::number(t / 1024, 'f', 1));
      QMessageBox box(QMessageBox::Warning, T().largeModelWarning, text, QMessageBox::NoButton, this);
      box.addButton(T().cancel, QMessageBox::RejectRole);
      auto* go = box.addButton(T().downloadAnyway, QMessageBox::AcceptRole);
      box.exec();
      // Only a click on the accepting button goes on. Closing the window or pressing Escape leaves
      // the flow like Cancel does.
      if (box.clickedButton() != go) co_return;
    }
  }
  if (_isOnboarding) {
    // Written before the transfer starts, so that set-up can find it again if the app is closed
    // during the download. forgetOnboardingDownload() removes both entries when the model has
    // arrived.
    prefs().setBool(QStringLiteral("onboarding_download_in_progress"), true);
    prefs().setString(QStringLiteral("onboarding_model_id"), model.id);
  }
  try {
    auto start = LocalModelManager::instance().downloadModel(model, format, false);
    const auto task = co_await std::move(start);
    // Without a task nothing has started and the maps must not claim otherwise. With one, the card
    // is marked as waiting at once and doesn't have to wait for the first status message.
    if (!*alive || !task) co_return;
    _downloadProgress[model.id] = 0;
    _downloadStatus[model.id] = DownloadTaskStatus::Enqueued;
    _downloadFormats[model.id] = format;
    rebuildList();
    showNotice(L().modelLibDownloadStartedNotice(model.name), QStringLiteral("#1E88E5"));
  } catch (const InsufficientStorageException& e) {
    if (*alive) showNotice(e.message(), QStringLiteral("#E65100"), 6000);
  } catch (const std::exception& e) {
    if (*alive) showNotice(L().modelLibStartFailedWith(QString::fromUtf8(e.what())), QStringLiteral("#E53935"));
  }
}

// Looks for partial files that belong to no running transfer and shows their models as paused. It
// needs the statuses that initialize() has copied before; without them the partial file of a live
// download would pass for a leftover.
void ScreenLocalModels::findInterruptedDownloads() {
  auto& manager = LocalModelManager::instance();
  for (const auto& m : manager.availableModelsList()) {
    if (m.isDownloaded) continue;
    const auto status = _downloadStatus.value(m.id, DownloadTaskStatus::Undefined);
    if (status == DownloadTaskStatus::Running || status == DownloadTaskStatus::Enqueued) continue;
    // The partial file can belong to any format of the model, so each one is tried, the main
    // format first. The first hit wins and ends the search for this model.
    QList<ModelFormat> formats{m.modelFormat};
    for (const auto& [format, variant] : m.formatVariants) {
      Q_UNUSED(variant);
      if (!formats.contains(format)) formats << format;
    }
    for (const ModelFormat format : formats) {
      const QString target = manager.modelFilePath(m, format);
      if (!QFileInfo(DownloadEngine::partPath(target)).isFile()) continue;
      // A transfer cut by a quit or a crash: its bytes wait for a resume. Only the bytes a
      // resume keeps count; a part without a validator for this address starts from zero.
      const auto url = m.urlForFormat(format);
      const qint64 kept = url ? DownloadEngine::resumableBytes(target, QUrl(*url)) : 0;
      const qint64 expected = m.sizeForFormat(format).value_or(m.sizeBytes);
      _downloadStatus[m.id] = DownloadTaskStatus::Paused;
      // 750 of 1000 bytes give 75. The value is held at 99 at most, so that a paused download
      // doesn't look finished, and is 0 when the full size is unknown, which also avoids a
      // division by zero.
      _downloadProgress[m.id] = expected > 0 ? int(std::clamp<qint64>(kept * 100 / expected, 0, 99)) : 0;
      _downloadFormats[m.id] = format;
      // Kept apart from the status, since "paused" alone doesn't say that no transfer exists. The
      // Resume button and cancelDownload() both decide by this set.
      _interrupted.insert(m.id);
      break;
    }
  }
}

QCoro::Task<> ScreenLocalModels::resumeInterrupted(LocalModel model) {
  auto alive = _alive;
  // Has to be the format in which the partial file was found, because the format decides the path.
  // Another one would start a fresh download beside it.
  const ModelFormat format = _downloadFormats.value(model.id, model.modelFormat);
  try {
    // The transfer finds the ".part" and asks only for the missing bytes.
    auto start = LocalModelManager::instance().downloadModel(model, format, false);
    const auto task = co_await std::move(start);
    if (!*alive || !task) co_return;
    // Taken out of the set only after a task exists. If the start fails, the card keeps its paused
    // state and its Resume button for another try.
    _interrupted.remove(model.id);
    _downloadStatus[model.id] = DownloadTaskStatus::Enqueued;
    rebuildList();
  } catch (const InsufficientStorageException& e) {
    if (*alive) showNotice(e.message(), QStringLiteral("#E65100"), 6000);
  } catch (const std::exception& e) {
    if (*alive) showNotice(QString::fromUtf8(e.what()), QStringLiteral("#E53935"));
  }
}

void ScreenLocalModels::cancelDownload(const LocalModel& m) {
  const auto entry = LocalModelManager::instance().catalogueEntry(m.id);
  QString taskId;
  // The task id is looked up now and not taken from m, which is a copy from the time the card was
  // built and may be older than the transfer.
  for (const auto& e : LocalModelManager::instance().availableModelsList()) {
    if (e.id == m.id && e.taskId) taskId = *e.taskId;
  }
  // With no transfer running, cancelling drops the bytes an interrupted download left behind.
  const bool interruptedOnly = taskId.isEmpty() && _interrupted.contains(m.id);
  // Neither a task nor a leftover: there is nothing to cancel, so no question is asked.
  if (taskId.isEmpty() && !interruptedOnly) return;
  QMessageBox box(QMessageBox::Question, T().cancelDownloadTitle,
                  AppLocalizations::current().localModelsCancelDownloadBody(m.name), QMessageBox::NoButton, this);
  box.addButton(T().no, QMessageBox::RejectRole);
  auto* yes = box.addButton(T().yes, QMessageBox::AcceptRole);
  box.exec();
  if (box.clickedButton() != yes) return;
  if (interruptedOnly) {
    auto& manager = LocalModelManager::instance();
    // The format is read here before the entries are removed below. In the other order the path
    // would be that of the main format, and a partial file of a variant would stay on disk.
    DownloadEngine::removePart(manager.modelFilePath(m, _downloadFormats.value(m.id, m.modelFormat)));
    _interrupted.remove(m.id);
  } else {
    LocalModelManager::instance().cancelDownload(taskId);
  }
  // Without these entries the card falls back to its plain state with the download button.
  _downloadProgress.remove(m.id);
  _downloadStatus.remove(m.id);
  _downloadFormats.remove(m.id);
  rebuildList();
}

void ScreenLocalModels::retryDownload(const LocalModel& m) {
  QString taskId;
  for (const auto& e : LocalModelManager::instance().availableModelsList()) {
    if (e.id == m.id && e.taskId) taskId = *e.taskId;
  }
  // A retry continues a task the manager knows. Without its id there is nothing to repeat.
  if (taskId.isEmpty()) return;
  auto run = [](ScreenLocalModels* self, QString task, QString id, std::shared_ptr<bool> alive) -> QCoro::Task<> {
    try {
      auto again = LocalModelManager::instance().retryDownload(task);
      co_await std::move(again);
      if (!*alive) co_return;
      // Replaces the failed state as soon as the manager has accepted the retry, so the card
      // changes without waiting for the next message.
      self->_downloadStatus[id] = DownloadTaskStatus::Enqueued;
      self->rebuildList();
    } catch (const std::exception& e) {
      if (*alive) self->showNotice(L().modelLibRetryFailed(QString::fromUtf8(e.what())), QStringLiteral("#E53935"));
    }
  };
  platform::detach(run(this, taskId, m.id, _alive), "retry download");
}

// Failures are caught and shown in here and don't reach the caller. Whoever awaits this and needs
// the result has to ask whether a model is loaded, as finishOnboardingDownload() does.
QCoro::Task<> ScreenLocalModels::loadModel(LocalModel model) {
  auto alive = _alive;
  if (!model.filePath) {
    showNotice(L().modelLibPathNotFound(), QStringLiteral("#E53935"));
    co_return;
  }
  // Clears the chat id to be restored after a load, and does so before the load starts. This
  // method opens a new chat at the end, so no earlier chat is wanted.
  LocalInference::instance().setKvRestoreChatIdAfterLoad(QString());
  try {
    LoadModelOptions options;
    options.format = model.effectiveFormat();
    options.downloadedAt = model.downloadedAt;
    auto load = LocalInference::instance().loadModel(*model.filePath, InferenceManager::instance().config(), options);
    co_await std::move(load);
    // From here on the load has succeeded. Selection and session are changed now and not earlier,
    // so a failed load leaves the stored choice alone.
    prefs().setString(QStringLiteral("selected_local_model_id"), model.id);
    prefs().setString(QStringLiteral("selected_local_model_format"), modelFormatName(model.effectiveFormat()));
    session().currentModelName = model.id;
    session().currentModelDisplayName = model.name;
    session().replyIdle = true;
    auto mode = InferenceManager::instance().setMode(InferenceMode::Offline);
    co_await std::move(mode);
    // Selection, session and mode are already set, so they hold even if the page was closed during
    // the load. What is skipped is the redraw, the new chat and the notice.
    if (!*alive) co_return;
    refresh();
    startNewChat();
    if (session().mainScreenRefresh) session().mainScreenRefresh([]() {});
    showNotice(L().modelLibLoadedReady(model.name), QStringLiteral("#43A047"), 5000);
  } catch (const std::exception& e) {
    if (!*alive) co_return;
    const QString raw = QString::fromUtf8(e.what());
    // The engine's raw text is translated into one for people before it is shown.
    showNotice(LocalInference::friendlyModelLoadError(raw), QStringLiteral("#E53935"), 6000);
  }
}

void ScreenLocalModels::forgetOnboardingDownload() {
  // The status callback calls this after the page has been destroyed, so it must not touch any
  // member. It works on the preferences alone.
  for (const char* key : {"onboarding_download_in_progress", "onboarding_model_id", "interrupted_stream_chat_uuid",
                          "interrupted_stream_timestamp"})
    prefs().remove(QString::fromLatin1(key));
}

// The set-up's first model is on disk: it is loaded, and the screen hands the person back to
// the set-up with a result, which goes on to the chat.
QCoro::Task<> ScreenLocalModels::finishOnboardingDownload(QString id) {
  auto alive = _alive;
  // Gives the download half a second to settle before the library is read again.
  co_await QCoro::sleepFor(std::chrono::milliseconds(500));
  auto& manager = LocalModelManager::instance();
  try {
    // A failure here is only logged: the manager may know the model anyway, and the lookup below
    // decides whether there is one to load.
    co_await manager.initialize();
  } catch (const std::exception& e) {
    qWarning("local models: the library did not start after a download: %s", e.what());
  }
  std::optional<LocalModel> model = manager.getDownloadedModel(id);
  // If the id isn't found, the first downloaded text model will do, since set-up just needs one
  // that can chat.
  if (!model) {
    const auto text = manager.downloadedTextModels();
    if (!text.isEmpty()) model = text.first();
  }
  // Stands before the check of the flag so that the stored download is dropped even when the page
  // is gone.
  forgetOnboardingDownload();
  if (!*alive || !model) co_return;
  co_await loadModel(*model);
  // loadModel() has shown its own error if it failed. The person then stays on this page and can
  // choose another model.
  if (!*alive || !LocalInference::instance().isModelLoaded()) co_return;
  // The page can sit in a dialog or on the navigator's stack, and the two are closed in different
  // ways. The property tells a screen dialog from another window that happens to be a QDialog. In
  // both cases true is the result that set-up receives.
  if (auto* surface = qobject_cast<QDialog*>(window());
      surface && surface->property("surfaceKind").toString() == QLatin1String("screenDialog")) {
    closeSurface(surface, true);
  } else {
    Navigator::of(this).pop(true);
  }
}

QCoro::Task<> ScreenLocalModels::unloadModel() {
  auto unload = LocalInference::instance().unloadModel();
  co_await std::move(unload);
  // Undoes what loadModel() stored, both in the preferences and in the session. The default model
  // is a separate choice and stays.
  prefs().remove(QStringLiteral("selected_local_model_id"));
  prefs().remove(QStringLiteral("selected_local_model_format"));
  session().currentModelName.reset();
  session().currentModelDisplayName.reset();
  session().replyIdle = false;
  refresh();
}

QCoro::Task<> ScreenLocalModels::deleteModel(LocalModel model, bool confirm) {
  auto alive = _alive;
  if (confirm) {
    QMessageBox box(QMessageBox::Question, T().deleteModelTitle,
                    L().modelLibDeleteConfirm(model.name, model.sizeFormatted()), QMessageBox::NoButton, this);
    // A model's name comes from its file or its catalogue: never read as markup.
    box.setTextFormat(Qt::PlainText);
    box.addButton(T().cancel, QMessageBox::RejectRole);
    auto* del = box.addButton(T().deleteLabel, QMessageBox::DestructiveRole);
    box.exec();
    // The button has the destructive role, so the result is checked by the button itself. Closing
    // the window counts as a refusal.
    if (box.clickedButton() != del) co_return;
  }
  try {
    if (isLoadedModel(model)) {
      // The selection must not point at a file that is about to vanish: clear it as unload does.
      auto unload = unloadModel();
      co_await std::move(unload);
    }
    // Comes after the unloading above has finished, so the engine no longer has the file open as
    // its loaded model.
    LocalModelManager::instance().deleteModel(model);
    if (!*alive) co_return;
    updateStorageInfo();
    refresh();
    // Said only when the person was asked. The re-download path passes false and goes on with the
    // next step without a word.
    if (confirm) showNotice(L().modelLibDeleted(model.name), QStringLiteral("#43A047"));
  } catch (const std::exception& e) {
    if (*alive) showNotice(L().modelLibDeleteFailed(QString::fromUtf8(e.what())), QStringLiteral("#E53935"));
  }
}

void ScreenLocalModels::showTokenDialog() {
  const int r = showHubTokenDialog(this);
  // A result of 0 means nothing changed and stays silent.
  if (r == 1) showNotice(T().hfTokenSaved, QStringLiteral("#43A047"));
  if (r == 2) showNotice(T().hfTokenRemoved, QStringLiteral("#43A047"));
}

void ScreenLocalModels::showAbout() {
  QMessageBox box(
      QMessageBox::Information, T().about,
      T().aboutBody + QStringLiteral("\n\n") + T().downloadTips + QStringLiteral("\n") + T().downloadTipsBody,
      QMessageBox::Ok, this);
  box.exec();
}

bool ScreenLocalModels::ensureCustomTerms() {
  // The gate of all three import ways: each calls this first and stops on false. Acceptance is
  // logged once, when the dialog has just been accepted, and not on later calls that return here.
  if (CustomModelManager::hasAcceptedTerms()) return true;
  if (!showCustomModelTerms(this)) return false;
  FirebaseAnalyticsManager::instance().logCustomModelTermsAccepted();
  return true;
}

void ScreenLocalModels::showAddMenu() {
  QMenu menu(this);
  if (LocalInference::instance().isModelLoaded()) {
    menu.addAction(L().modelLibStartChat(), this, []() {
      if (session().mainScreenRefresh) session().mainScreenRefresh([]() {});
    });
  }
  menu.addAction(L().modelLibAddFromHub(), this, [this]() { platform::detach(openHubBrowser(), "hub browser"); });
  menu.addAction(L().modelLibAddLocal(), this, [this]() { importFiles(); });
  menu.addAction(L().modelLibAddRemote(), this, [this]() { importFromUrl(); });
  // Opens the menu upwards. With a height of 120 its top goes 120 pixels above the button's top,
  // so that its lower edge meets the button.
  menu.exec(_addButton->mapToGlobal(QPoint(0, -int(menu.sizeHint().height()))));
}

void ScreenLocalModels::importFiles() {
  if (!ensureCustomTerms()) return;
  const QStringList picked = QFileDialog::getOpenFileNames(this, L().modelLibSelectFiles());
  if (picked.isEmpty()) return;
  // One coroutine handles the files one after the other and carries on when a file fails or the
  // page is closed, so a selection isn't left half imported. Results are gathered for a single
  // notice at the end.
  auto run = [](ScreenLocalModels* self, QStringList files, std::shared_ptr<bool> alive) -> QCoro::Task<> {
    QStringList gguf;
    for (const auto& f : files) {
      if (f.toLower().endsWith(QLatin1String(".gguf"))) gguf << f;
    }
    const int skipped = files.size() - gguf.size();
    if (gguf.isEmpty()) {
      // No wait has taken place yet, so self can be used without checking the flag.
      self->showNotice(L().modelLibNoGgufSelected(), QStringLiteral("#E53935"), 3000);
      co_return;
    }
    int imported = 0;
    QStringList failures;
    for (const auto& path : gguf) {
      const QString name = QFileInfo(path).fileName();
      // Checked before anything is copied, so a broken file costs no disk space. Its reason goes
      // into the list and the loop moves on.
      const ValidationResult v = GGUFValidator::validate(path);
      if (!v.isValid) {
        FirebaseAnalyticsManager::instance().logCustomModelValidationFailed(
            v.errorMessage.value_or(QStringLiteral("Unknown error")), name);
        failures << name + QStringLiteral(" — ") + v.errorMessage.value_or(L().modelLibInvalidGguf());
        continue;
      }
      // A copy out of a temporary folder runs on a worker; its progress shows meanwhile.
      QPointer<QProgressDialog> progress;
      // The dialog becomes a child of the page, so it can be made only while the page exists. If
      // the page is destroyed during the copy, the dialog goes with it and the QPointer turns
      // null, which the progress function and the clean-up below test for.
      if (*alive) {
        progress =
            new QProgressDialog(AppLocalizations::current().modelLibraryCopyingModel(name), QString(), 0, 100, self);
        progress->setObjectName(QStringLiteral("importCopyProgress"));
        progress->setWindowModality(Qt::NonModal);
        progress->setCancelButton(nullptr);
        // Short copies finish before this half second is over and show no dialog.
        progress->setMinimumDuration(500);
        progress->setAutoClose(false);
        progress->setValue(0);
      }
      auto onProgress = [progress](qint64 copied, qint64 total) {
        // 512 of 2048 bytes give 25. An unknown total of 0 is skipped, which also avoids dividing
        // by it.
        if (progress && total > 0) progress->setValue(int(copied * 100 / total));
      };
      auto add = CustomModelManager::instance().addCustomModel(path, onProgress);
      const bool added = co_await std::move(add);
      if (progress) progress->deleteLater();
      if (added) {
        ++imported;
      } else {
        failures << name + QStringLiteral(" — ") +
                        CustomModelManager::instance().lastImportFailure().value_or(
                            AppLocalizations::current().modelLibraryImportUnreadable());
      }
    }
    if (!*alive) co_return;
    self->updateStorageInfo();
    self->refresh();
    QStringList lines;
    if (imported > 0) lines << L().modelLibImported(imported, countForm(imported));
    if (!failures.isEmpty()) {
      // Names the first three failures and hints at more with an ellipsis: five failures give the
      // full count, three lines and "…".
      QString f =
          L().modelLibImportFailed(failures.size()) + QLatin1Char('\n') + failures.mid(0, 3).join(QLatin1Char('\n'));
      if (failures.size() > 3) f += QStringLiteral("\n…");
      lines << f;
    }
    if (skipped > 0) lines << L().modelLibSkipped(skipped, countForm(skipped));
    // Red when nothing came in, green when every checked file did, orange for a mixture. Files
    // skipped for their extension don't change the colour. A notice with failures stays twice as
    // long, as it has more to read.
    const QString color = imported == 0        ? QStringLiteral("#E53935")
                          : failures.isEmpty() ? QStringLiteral("#43A047")
                                               : QStringLiteral("#FB8C00");
    self->showNotice(lines.join(QLatin1Char('\n')), color, failures.isEmpty() ? 3000 : 6000);
  };
  platform::detach(run(this, picked, _alive), "import models");
}

void ScreenLocalModels::importFromUrl() {
  if (!ensureCustomTerms()) return;
  const auto& open = LocalModelsHubHooks::instance().openUrlDialog;
  // The dialog comes from a hook that is registered elsewhere. Without one the menu entry has no
  // effect.
  if (!open) return;
  // The answer may come after the page is closed; the guarded pointer is null by then and the
  // address is dropped.
  QPointer<ScreenLocalModels> self(this);
  open(this, [self](QString url) {
    if (self) platform::detach(self->downloadFromUrl(std::move(url)), "import from URL");
  });
}

QCoro::Task<> ScreenLocalModels::openHubBrowser() {
  if (!ensureCustomTerms()) co_return;
  const auto& open = LocalModelsHubHooks::instance().openBrowser;
  if (!open) co_return;
  // The browser gets two sets of file names as they are now: those already in the library and
  // those on their way. For the second the prefix is cut off the ids, so "custom_a.gguf" is passed
  // as "a.gguf".
  QSet<QString> downloaded;
  for (const auto& m : CustomModelManager::instance().customModels()) downloaded << m.fileName;
  QSet<QString> downloading;
  const QString prefix = QStringLiteral("custom_");
  for (auto it = _downloadStatus.cbegin(); it != _downloadStatus.cend(); ++it) {
    if (it.key().startsWith(prefix) &&
        (it.value() == DownloadTaskStatus::Running || it.value() == DownloadTaskStatus::Enqueued))
      downloading << it.key().mid(prefix.size());
  }
  QPointer<ScreenLocalModels> self(this);
  auto onDownload = [self](QString url, QString) {
    if (self) platform::detach(self->downloadFromUrl(std::move(url)), "hub browser download");
  };
  auto alive = _alive;
  auto shown = open(this, std::move(onDownload), std::move(downloaded), std::move(downloading));
  co_await std::move(shown);
  // Reads the imported models again once the browser has closed, as it may have added some. The
  // manager is shared and is updated in any case; redrawing needs the page.
  CustomModelManager::instance().initialize();
  if (*alive) refresh();
}

QCoro::Task<> ScreenLocalModels::downloadFromUrl(QString url) {
  auto alive = _alive;
  if (url.startsWith(QLatin1String("mlx://"))) {
    // A folder no engine here can load would be listed nowhere: say so before downloading.
    if (const auto refusal = CustomModelManager::mlxImportRefusal()) {
      showNotice(*refusal, QStringLiteral("#E53935"), 6000);
      co_return;
    }
    showNotice(L().modelLibMlxStarting(url.mid(6)), QStringLiteral("#1E88E5"));
    auto fetch = MlxModelDownloader::download(url.mid(6), [](qint64, qint64, const QString&) {});
    const MlxDownloadResult result = co_await std::move(fetch);
    // An empty string stands for success from here on. A failure without a text must therefore get
    // a substitute, or it would be reported as a finished download.
    const QString error =
        result.ok() ? QString() : (result.error.isEmpty() ? L().modelLibUnknownError() : result.error);
    if (!*alive) co_return;
    if (error.isEmpty()) {
      refresh();
      showNotice(L().modelLibMlxDownloaded(), QStringLiteral("#43A047"));
    } else {
      showNotice(L().modelLibMlxFailed(error), QStringLiteral("#E53935"));
    }
    co_return;
  }
  // The file name is the identity of an import: with the prefix it is the key in the status maps,
  // and the two checks below refuse a second download under the same name, even from a different
  // address.
  const QString name = importFileNameForUrl(url);
  const auto status = _downloadStatus.value(QStringLiteral("custom_") + name, DownloadTaskStatus::Undefined);
  if (status == DownloadTaskStatus::Running || status == DownloadTaskStatus::Enqueued) {
    showNotice(L().modelLibAlreadyDownloading(name), QStringLiteral("#FB8C00"), 3000);
    co_return;
  }
  for (const auto& m : CustomModelManager::instance().customModels()) {
    if (m.fileName == name) {
      showNotice(L().modelLibAlreadyExists(name), QStringLiteral("#FB8C00"), 3000);
      co_return;
    }
  }
  FirebaseAnalyticsManager::instance().logCustomModelUrlDownloadStarted(name, url);
  auto start = CustomModelManager::instance().downloadModelFromUrlBackground(url, name);
  const auto task = co_await std::move(start);
  if (!*alive) co_return;
  if (!task) {
    showNotice(L().modelLibStartFailed(), QStringLiteral("#E53935"));
    co_return;
  }
  // The key has to be built just like the ids in the manager's messages, or onStatus() would fill
  // a second entry and the check for a running download would miss this one.
  _downloadProgress[QStringLiteral("custom_") + name] = 0;
  _downloadStatus[QStringLiteral("custom_") + name] = DownloadTaskStatus::Enqueued;
  refresh();
  showNotice(AppLocalizations::current().localModelsDownloadStarted(name), QStringLiteral("#1E88E5"), 6000);
}

}  // namespace corvelle::app
