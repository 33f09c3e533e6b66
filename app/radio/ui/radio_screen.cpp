/*
 * Runs at most one radio station for a music folder and shows its status, current track, queue and
 * DJ log. start() opens the library, builds the station over the library and the speech output,
 * scans if needed and begins playing; stop() disposes of it. The station's signals lead to
 * refreshView() and refreshLog(), which work out the widgets afresh from the members and the
 * station. The screen may be destroyed during a wait, so a coroutine that uses members afterwards
 * checks a QPointer first.
 */
#include "radio/ui/radio_screen.h"

#include "l10n/gen/app_localizations.h"
#include "platform/detach.h"
#include "radio/dj/radio_tts.h"
#include "radio/music/radio_library_db.h"
#include "widgets/copied_bubble.h"
#include "widgets/delete_question.h"
#include "widgets/start_aligned_labels.h"

#include <QApplication>
#include <QClipboard>
#include <QCoreApplication>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QMenu>
#include <QPushButton>
#include <QVBoxLayout>

#include <exception>

namespace corvelle::app {

namespace {

const AppLocalizations& radioTexts() { return AppLocalizations::current(); }

QLabel* radioLabel(const char* name, const char* style, QWidget* parent) {
  auto* label = new QLabel(parent);
  label->setObjectName(QString::fromLatin1(name));
  label->setProperty("textStyle", QString::fromLatin1(style));
  // Track titles and intros come from outside, so a title such as "<b>" must appear as written and
  // not be taken for markup.
  label->setTextFormat(Qt::PlainText);
  label->setWordWrap(true);
  return label;
}

// One synthesiser for the radio, kept for the app's life: Qt's speech engine crashes in its
// audio thread when one is deleted soon after a stopped utterance.
SystemTtsEngine* radioEngine() {
  // Made at the first call and owned by the application object, which must therefore exist by
  // then.
  static auto* engine = new SystemTtsEngine(SystemTtsEngine::kUtteranceLimit, QCoreApplication::instance());
  return engine;
}

// Anything but "pool" reads as a shuffle pick.
QString sourceLabel(const QString& source) {
  return source == QLatin1String("pool") ? radioTexts().radioSourcePool() : radioTexts().radioSourceShuffle();
}

// Lets the screen's parts go in order once the screen is gone: the station first, as it
// speaks through the speech output and reads the library.
QCoro::Task<> radioWindDown(std::unique_ptr<RadioStation> station, std::unique_ptr<RadioTts> speech,
                            std::unique_ptr<RadioLibraryDb> library) {
  // The parts were taken by value, so this coroutine owns them and they outlast the screen through
  // the wait. A failed dispose is only logged, so the releases below still happen.
  try {
    if (station) co_await station->dispose();
  } catch (const std::exception& e) {
    qWarning("radio: stopping failed: %s", e.what());
  }
  // Explicit resets fix the order, which the destruction of the parameters would not spell out.
  station.reset();
  speech.reset();
  if (library) co_await library->close();
}

// Stands in for the user's answer when the screen that would ask is gone; "no" means nothing is
// cleared.
QCoro::Task<bool> radioAnswerNo() { co_return false; }

}  // namespace

RadioScreen::RadioScreen(QString folder, bool djEnabled, DjFrequency frequency, Parts parts, QWidget* parent)
    : QWidget(parent),
      _folder(std::move(folder)),
      _djEnabled(djEnabled),
      _frequency(frequency),
      _parts(std::move(parts)) {
  setObjectName(QStringLiteral("radioScreen"));
  _library = std::make_unique<RadioLibraryDb>(_parts.libraryPath.isEmpty() ? RadioLibraryDb::defaultPath()
                                                                           : _parts.libraryPath);
  build();
  // Must come before retext(), which ends in refreshView() and puts this text on the label.
  _status = radioTexts().radioStatusIdle();
  retext();
}

RadioScreen::~RadioScreen() {
  // Disposing can make the station emit signals, and these must not reach a screen that is being
  // destroyed.
  if (_station) disconnect(_station.get(), nullptr, this, nullptr);
  platform::detach(radioWindDown(std::move(_station), std::move(_speech), std::move(_library)), "radio wind-down");
}

void RadioScreen::build() {
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(16, 12, 16, 12);
  column->setSpacing(8);
  _statusLabel = radioLabel("radioStatus", "titleMedium", this);
  column->addWidget(_statusLabel);
  _progressLabel = radioLabel("radioProgress", "bodySmall", this);
  column->addWidget(_progressLabel);

  auto* buttons = new QHBoxLayout();
  buttons->setSpacing(8);
  // The buttons are added in call order, so the calls below set their order in the row.
  const auto button = [this, buttons](const char* name, bool filled) {
    auto* b = new QPushButton(this);
    b->setObjectName(QString::fromLatin1(name));
    if (filled) b->setProperty("buttonStyle", QStringLiteral("filled"));
    buttons->addWidget(b);
    return b;
  };
  _start = button("radioStart", true);
  _stop = button("radioStop", false);
  _skip = button("radioSkip", false);
  _rescan = button("radioRescan", false);
  buttons->addStretch(1);
  column->addLayout(buttons);
  connect(_start, &QPushButton::clicked, this, [this] { platform::detach(start(), "radio start"); });
  connect(_stop, &QPushButton::clicked, this, [this] { platform::detach(stop(), "radio stop"); });
  connect(_skip, &QPushButton::clicked, this, [this] { platform::detach(skip(), "radio skip"); });
  connect(_rescan, &QPushButton::clicked, this, [this] { platform::detach(rescan(), "radio rescan"); });

  _playing = new QWidget(this);
  auto* playing = new QVBoxLayout(_playing);
  playing->setContentsMargins(0, 8, 0, 0);
  playing->setSpacing(2);
  _title = radioLabel("radioNowTitle", "titleLarge", _playing);
  _artist = radioLabel("radioNowArtist", "bodyMedium", _playing);
  playing->addWidget(_title);
  playing->addWidget(_artist);
  auto* divider = new QFrame(_playing);
  divider->setFrameShape(QFrame::HLine);
  playing->addWidget(divider);
  const auto rowList = [this](const char* name) {
    auto* list = new QListWidget(_playing);
    list->setObjectName(QString::fromLatin1(name));
    list->setContextMenuPolicy(Qt::CustomContextMenu);
    list->setSelectionMode(QAbstractItemView::SingleSelection);
    list->setWordWrap(true);
    list->setTextElideMode(Qt::ElideMiddle);
    // The menu key on a row comes here too, at the row that has the focus.
    connect(list, &QListWidget::customContextMenuRequested, this,
            [this, list](const QPoint& at) { showRowMenu(list, at); });
    return list;
  };
  _upNextLabel = radioLabel("radioUpNextLabel", "labelLarge", _playing);
  playing->addWidget(_upNextLabel);
  _upNext = rowList("radioUpNext");
  // Room for three lines of text and 12 pixels more: a line spacing of 16 gives 16 * 3 + 12 = 60.
  // A longer queue scrolls, leaving the rest of the height to the log.
  _upNext->setMaximumHeight(_upNext->fontMetrics().lineSpacing() * 3 + 12);
  playing->addWidget(_upNext);
  _logLabel = radioLabel("radioLogLabel", "labelLarge", _playing);
  playing->addWidget(_logLabel);
  _log = rowList("radioLog");
  playing->addWidget(_log, 1);
  column->addWidget(_playing, 1);
  column->addStretch(0);
}

// Sets the captions that do not depend on state and leaves the others to refreshView().
void RadioScreen::retext() {
  const auto& t = radioTexts();
  _start->setText(t.radioStart());
  _stop->setText(t.radioStop());
  _skip->setText(t.radioSkip());
  _rescan->setText(t.radioRescan());
  _logLabel->setText(t.radioDjLog());
  _upNextLabel->setText(t.radioUpNext());
  // Track titles follow the page's reading direction, not their own script's.
  alignLabelsToStart(this);
  refreshView();
}

void RadioScreen::changeEvent(QEvent* event) {
  if (event->type() == QEvent::LanguageChange) retext();
  QWidget::changeEvent(event);
}

void RadioScreen::setStatus(QString text) {
  _status = std::move(text);
  refreshView();
}

// Also called with (0, 0), before a scan to clear old figures and after one to hide the line.
void RadioScreen::showProgress(int handled, int found) {
  _handled = handled;
  _found = found;
  refreshView();
}

void RadioScreen::refreshView() {
  _statusLabel->setText(_status);
  // 40 of 120 shows the line; 120 of 120 hides it, and so does a found count of 0.
  const bool scanning = _found > 0 && _handled < _found;
  _progressLabel->setVisible(scanning);
  if (scanning) _progressLabel->setText(radioTexts().radioScanning(_handled, _found));
  const bool hasStation = _station != nullptr;
  // _starting covers the time before the station exists, while the library is being opened.
  _start->setEnabled(!hasStation && !_starting);
  // Stop does not look at _starting, so a start still busy scanning can be abandoned.
  _stop->setEnabled(hasStation && !_stopping);
  _skip->setEnabled(hasStation && !_stopping);
  _rescan->setEnabled(hasStation && !_rescanning && !_stopping);
  _playing->setVisible(hasStation);
  // The labels below sit inside _playing, which is hidden without a station, so their old texts do
  // no harm.
  if (!hasStation) return;
  const std::optional<RadioTrack> now = _station->nowPlaying();
  _title->setText(now ? now->title : radioTexts().radioNothingPlaying());
  _artist->setText(now ? now->artist : QString());
}

// Rebuilds both lists from the station's queue, or leaves them empty when there is no station.
void RadioScreen::refreshLog() {
  // clear() drops the current row, so its number is kept and set again at the end if the new list
  // is long enough: row 4 returns in a list of five, but not in one of four.
  const int current = _log->currentRow();
  _log->clear();
  _upNext->clear();
  const bool upcoming = _station && !_station->queue().upcoming().isEmpty();
  _upNextLabel->setVisible(upcoming);
  _upNext->setVisible(upcoming);
  if (!_station) return;
  for (const QueuedTrack& next : _station->queue().upcoming()) {
    const QString text = next.track.toString() + QStringLiteral("  ·  ") + sourceLabel(next.source);
    auto* item = new QListWidgetItem(text, _upNext);
    // The user role holds what copyRow() puts on the clipboard, here the track without its source
    // label.
    item->setData(Qt::UserRole, next.track.toString());
    item->setToolTip(text);
  }
  for (const DjLogEntry& entry : _station->queue().djLog()) {
    QString text = entry.trackId + QStringLiteral("  ·  ") + sourceLabel(entry.source);
    if (entry.intro && !entry.intro->isEmpty()) text += QLatin1Char('\n') + *entry.intro;
    auto* item = new QListWidgetItem(text, _log);
    // The copied form differs from the shown one: the row reads "id  ·  source" with the intro on
    // a second line, while the clipboard gets "id — intro" on one.
    QString copied = entry.trackId;
    if (entry.intro && !entry.intro->isEmpty()) copied += QStringLiteral(" — ") + *entry.intro;
    item->setData(Qt::UserRole, copied);
    item->setToolTip(text);
  }
  if (current >= 0 && current < _log->count()) _log->setCurrentRow(current);
}

void RadioScreen::showRowMenu(QListWidget* list, const QPoint& at) {
  QListWidgetItem* item = list->itemAt(at);
  // The menu key gives no pointer position: the row with the focus.
  if (!item) item = list->currentItem();
  if (!item) return;
  // The menu runs its own event loop, in which refreshLog() may delete the items. A row number
  // survives that, an item pointer would not.
  const int row = list->row(item);
  const QRect rect = list->visualItemRect(item);
  // When the row came from the focus, the given point may lie outside it, so the menu opens at the
  // row's centre.
  const QPoint where = rect.contains(at) ? at : rect.center();
  QMenu menu(this);
  menu.setObjectName(QStringLiteral("radioRowMenu"));
  QAction* copy = menu.addAction(radioTexts().radioCopy());
  copy->setObjectName(QStringLiteral("radioRowCopy"));
  connect(copy, &QAction::triggered, this, [this, list, row] { copyRow(list, row); });
  menu.exec(list->viewport()->mapToGlobal(where));
}

void RadioScreen::copyRow(QListWidget* list, int row) {
  QListWidgetItem* item = list->item(row);
  // The list may have become shorter while the menu was open.
  if (!item) return;
  QApplication::clipboard()->setText(item->data(Qt::UserRole).toString());
  const QRect rect = list->visualItemRect(item);
  showCopiedBubbleAt(list->viewport(), list->viewport()->mapToGlobal(rect.center()), radioTexts().radioCopied());
}

// Nothing is sent to the station: it reads these two members through the djSettings callback made
// in start().
void RadioScreen::setDj(bool enabled, DjFrequency frequency) {
  _djEnabled = enabled;
  _frequency = frequency;
}

void RadioScreen::setFolder(const QString& folder) {
  if (folder.isEmpty() || folder == _folder) return;
  _folder = folder;
  // Without a station there is nothing to switch; the next start() reads _folder.
  if (!_station) return;
  QPointer<RadioScreen> alive(this);
  // A coroutine's parameters are copied into its frame, but a lambda's captures stay in the
  // closure, which ends with setFolder(). That is why this lambda captures nothing and gets all it
  // needs as arguments.
  const auto switching = [](RadioScreen* self, QPointer<RadioScreen> alive, QString folder) -> QCoro::Task<> {
    // Shares the flag with rescan(), so Rescan is disabled and refused during the switch.
    self->_rescanning = true;
    self->showProgress(0, 0);
    auto source = std::make_unique<LocalFolderSource>(folder, self->_parts.tagReader);
    try {
      auto switching = self->_station->switchSource(std::move(source), [self, alive](int handled, int found) {
        if (alive) self->showProgress(handled, found);
      });
      co_await std::move(switching);
    } catch (const std::exception& e) {
      qWarning("radio: the folder switch failed: %s", e.what());
    }
    if (!alive) co_return;
    self->_rescanning = false;
    self->showProgress(0, 0);
  };
  platform::detach(switching(this, alive, folder), "radio folder switch");
}

// Each wait below can end with the screen destroyed or the station stopped, so both are checked
// before going on.
QCoro::Task<> RadioScreen::start() {
  if (_station || _starting) co_return;
  QPointer<RadioScreen> alive(this);
  // Set before the first wait, so that a second click finds it and returns.
  _starting = true;
  setStatus(radioTexts().radioStatusStarting());
  try {
    co_await _library->open();
    if (!alive) co_return;
    // Kept after a stop and used again by the next start.
    if (!_speech) _speech = std::make_unique<RadioTts>(radioEngine());
    RadioStation::Parts parts;
    parts.source = std::make_unique<LocalFolderSource>(_folder, _parts.tagReader);
    // The station gets plain pointers to the library and the speech output. Both stay owned here
    // and must outlive it.
    parts.library = _library.get();
    parts.player = new RadioPlayer;
    parts.ownsPlayer = true;
    parts.chain =
        std::make_unique<PickerChain>(ShufflePicker(), _parts.modelCall ? PoolPicker(_parts.modelCall) : PoolPicker());
    parts.speech = _speech.get();
    // During the wind-down the station can outlive the screen, so the callback falls back to
    // default settings then.
    parts.djSettings = [this, alive] { return alive ? DjRuntimeConfig{_djEnabled, _frequency} : DjRuntimeConfig{}; };
    _station = std::make_unique<RadioStation>(std::move(parts));
    connect(_station.get(), &RadioStation::nowPlayingChanged, this, &RadioScreen::refreshView);
    connect(_station.get(), &RadioStation::logChanged, this, &RadioScreen::refreshLog);
    connect(_station.get(), &RadioStation::queueChanged, this, &RadioScreen::refreshLog);
    refreshView();
    // Kept to recognise this station after the waits, when _station may have been reset.
    RadioStation* station = _station.get();
    // The scan the start needs runs here, where its progress is shown.
    const int held = co_await _library->trackCount();
    if (!alive) co_return;
    // A scan is needed when the library is empty or holds a folder other than the one now chosen.
    if (held == 0 || _library->heldFolder() != _folder) {
      auto scanning = station->rescan([this, alive](int handled, int found) {
        if (alive) showProgress(handled, found);
      });
      co_await std::move(scanning);
      if (!alive) co_return;
      showProgress(0, 0);
    }
    // Stopped while it scanned, or while it started: "Stopped" stands.
    const auto stoppedMeanwhile = [this, station] { return _station.get() != station; };
    // stop() resets _station, so it no longer equals the pointer kept above, which is only
    // compared and not followed. As _starting is still true, no second start() can have put a new
    // station in its place.
    if (stoppedMeanwhile()) {
      _starting = false;
      refreshView();
      co_return;
    }
    const StationStartResult result = co_await station->start();
    if (!alive) co_return;
    if (stoppedMeanwhile()) {
      _starting = false;
      refreshView();
      co_return;
    }
    const auto& t = radioTexts();
    switch (result) {
      case StationStartResult::started:
        setStatus(t.radioStatusOnAir());
        break;
      case StationStartResult::emptyLibrary:
        setStatus(_folder.isEmpty() ? t.radioNoTracksDevice() : t.radioNoTracksIn(_folder));
        break;
      case StationStartResult::sourceUnavailable:
        setStatus(_folder.isEmpty() ? t.radioDeviceUnreadable() : t.radioFolderNotFound(_folder));
        break;
    }
  } catch (const std::exception& e) {
    // The exception may arrive after the screen has gone, and then there is no label to show it
    // on.
    if (!alive) co_return;
    setStatus(radioTexts().radioCouldNotStart(QString::fromUtf8(e.what())));
  }
  // The three results and the error path all meet here; the early exits for a stopped station
  // clear the flag themselves.
  _starting = false;
  refreshView();
  refreshLog();
}

// Disposes of the station first and drops it only after the wait, so that _station stays valid
// while the shutdown runs.
QCoro::Task<> RadioScreen::stop() {
  if (!_station || _stopping) co_return;
  QPointer<RadioScreen> alive(this);
  _stopping = true;
  // Greys out Stop, Skip and Rescan for the time the shutdown takes.
  refreshView();
  RadioStation* station = _station.get();
  try {
    co_await station->dispose();
  } catch (const std::exception& e) {
    // A failed dispose does not end the stop: the station is still released below and Start
    // becomes available again.
    qWarning("radio: stopping failed: %s", e.what());
  }
  if (!alive) co_return;
  disconnect(station, nullptr, this, nullptr);
  _station.reset();
  _stopping = false;
  // A scan cut short by the stop must not keep Rescan disabled in the next session.
  _rescanning = false;
  _handled = _found = 0;
  setStatus(radioTexts().radioStatusStopped());
  refreshLog();
}

// Uses no member after the wait, so it needs no check that the screen still exists.
QCoro::Task<> RadioScreen::skip() {
  if (!_station) co_return;
  try {
    co_await _station->skip();
  } catch (const std::exception& e) {
    qWarning("radio: skip failed: %s", e.what());
  }
}

// Shows the folder in the question and returns the user's answer. rescan() hands this to the
// station, which decides whether to ask; the scan inside start() passes no question.
QCoro::Task<bool> RadioScreen::confirmClearing() {
  const auto& t = radioTexts();
  auto asking = askDeleteQuestion(
      this, DeleteQuestion{t.radioClearTitle(), _folder, t.radioClearBody(), t.radioCancel(), t.radioClearConfirm(),
                           QStringLiteral("radioClearQuestion"), QStringLiteral("radioClear")});
  co_return co_await std::move(asking);
}

QCoro::Task<> RadioScreen::rescan() {
  if (!_station || _rescanning) co_return;
  QPointer<RadioScreen> alive(this);
  _rescanning = true;
  showProgress(0, 0);
  try {
    RadioStation* station = _station.get();
    auto scanning = station->rescan(
        [this, alive](int handled, int found) {
          if (alive) showProgress(handled, found);
        },
        // Not a coroutine itself: the screen may be gone by the time the scan asks.
        [alive]() { return alive ? alive->confirmClearing() : radioAnswerNo(); });
    co_await std::move(scanning);
    if (!alive) co_return;
    // The total is read from the library after the scan, not taken from the progress figures.
    const int count = co_await _library->trackCount();
    if (!alive) co_return;
    const auto& t = radioTexts();
    // Only a count of 1 has its own wording; 0 goes with the plural, as "many" with the number 0.
    setStatus(count == 1 ? t.radioRescanOne() : t.radioRescanMany(count));
  } catch (const std::exception& e) {
    if (!alive) co_return;
    setStatus(radioTexts().radioRescanFailed(QString::fromUtf8(e.what())));
  }
  // Reached after success and failure alike; the (0, 0) that follows hides the progress line and
  // enables the button again.
  _rescanning = false;
  showProgress(0, 0);
}

}  // namespace corvelle::app
