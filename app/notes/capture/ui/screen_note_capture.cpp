/*
 * Drives one voice note from the first click to the saved transcript. setUp() picks an engine,
 * makes a recorder and ties both to a controller; if that fails, _controller stays null, the error
 * page is shown and the recording actions do nothing. Signals from the controller and recorder and
 * a one-second timer lead to refresh(), which rebuilds the view from the current state. The
 * button, the time limit and a failed write end a recording through the same coroutine,
 * stopAndSave(), where _finishing lets one run through at a time. It may outlive the widget while
 * it waits for the transcription.
 */
#include "notes/capture/ui/screen_note_capture.h"

#include "app_services/wake_lock_guard.h"
#include "l10n/localization.h"
#include "platform/app_paths.h"
#include "platform/detach.h"
#include "widgets/desktop_surfaces.h"
#include "widgets/navigator.h"

#include <QApplication>
#include <QDebug>
#include <QDialog>
#include <QFont>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QPainter>
#include <QPixmap>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedWidget>
#include <QVBoxLayout>

namespace corvelle::app {

namespace {

// The enable and the disable request have to name the same holder.
const QString wakeLockHolder = QStringLiteral("note_capture");

QLabel* centredLabel(const QString& text, const QString& name, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  label->setObjectName(name);
  label->setAlignment(Qt::AlignCenter);
  label->setWordWrap(true);
  return label;
}

// The filled buttons' glyphs, drawn in the button's text colour.
QIcon glyph(bool microphone, const QColor& color) {
  QPixmap pixmap(QSize(36, 36));
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  if (microphone) {
    painter.setPen(Qt::NoPen);
    painter.setBrush(color);
    painter.drawRoundedRect(QRectF(13, 4, 10, 18), 5, 5);
    painter.setPen(QPen(color, 2.5, Qt::SolidLine, Qt::RoundCap));
    painter.setBrush(Qt::NoBrush);
    // Qt counts arc angles in sixteenths of a degree, counter-clockwise from three o'clock. The
    // arc runs from 200 to 340 degrees, through the bottom at 270, and so forms the cradle under
    // the microphone.
    painter.drawArc(QRectF(8, 8, 20, 20), 200 * 16, 140 * 16);
    painter.drawLine(QPointF(18, 28), QPointF(18, 32));
  } else {
    painter.setPen(Qt::NoPen);
    painter.setBrush(color);
    painter.drawRoundedRect(QRectF(9, 9, 18, 18), 3, 3);
  }
  return QIcon(pixmap);
}

}  // namespace

// withAppServices() fills the unset services here, once, so the methods below call them without
// testing for empty functions.
ScreenNoteCapture::ScreenNoteCapture(CaptureServices services, QWidget* parent)
    : QWidget(parent), _services(withAppServices(std::move(services))) {
  setObjectName(QStringLiteral("screenNoteCapture"));
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(24, 16, 24, 24);
  _title = new QLabel(this);
  _title->setObjectName(QStringLiteral("title"));
  _title->setStyleSheet(QStringLiteral("font-size: 18px; font-weight: 600;"));
  outer->addWidget(_title);

  _pages = new QStackedWidget(this);
  outer->addWidget(_pages, 1);
  _error = centredLabel(QString(), QStringLiteral("setUpError"), _pages);
  // Added first, so this is page 0; setUp() selects the recording page as index 1, which ties it
  // to the order of these two addWidget() calls.
  _pages->addWidget(_error);

  auto* main = new QWidget(_pages);
  auto* column = new QVBoxLayout(main);
  column->setContentsMargins(0, 16, 0, 0);
  column->setSpacing(12);
  _levelBar = new QProgressBar(main);
  _levelBar->setObjectName(QStringLiteral("levelBar"));
  _levelBar->setRange(0, 1000);
  _levelBar->setTextVisible(false);
  _levelBar->setFixedSize(240, 10);
  _levelBar->setStyleSheet(
      QStringLiteral("QProgressBar { border: none; border-radius: 5px; background: palette(midlight); }"
                     "QProgressBar::chunk { border-radius: 5px; background: palette(highlight); }"));
  column->addSpacing(24);
  column->addWidget(_levelBar, 0, Qt::AlignHCenter);
  column->addSpacing(12);
  _clock = centredLabel(CaptureController::clockText(0), QStringLiteral("clock"), main);
  QFont clockFont = _clock->font();
  clockFont.setPointSize(34);
  clockFont.setWeight(QFont::Light);
  clockFont.setStyleHint(QFont::Monospace);
  _clock->setFont(clockFont);
  column->addWidget(_clock);
  _permission = centredLabel(QString(), QStringLiteral("permission"), main);
  column->addWidget(_permission);
  _background = centredLabel(QString(), QStringLiteral("backgroundNotice"), main);
  QFont bold = _background->font();
  bold.setWeight(QFont::DemiBold);
  _background->setFont(bold);
  column->addWidget(_background);

  auto* scroll = new QScrollArea(main);
  scroll->setObjectName(QStringLiteral("transcriptArea"));
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  _transcript = new QLabel(scroll);
  _transcript->setObjectName(QStringLiteral("transcript"));
  _transcript->setWordWrap(true);
  _transcript->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
  _transcript->setTextInteractionFlags(Qt::TextSelectableByMouse);
  scroll->setWidget(_transcript);
  column->addWidget(scroll, 1);

  auto* buttons = new QHBoxLayout();
  _discard = new QPushButton(main);
  _discard->setObjectName(QStringLiteral("discard"));
  _discard->setFlat(true);
  const QColor onFilled = palette().color(QPalette::HighlightedText);
  _stop = new QPushButton(glyph(false, onFilled), QString(), main);
  _stop->setObjectName(QStringLiteral("stop"));
  _record = new QPushButton(glyph(true, onFilled), QString(), main);
  _record->setObjectName(QStringLiteral("record"));
  for (QPushButton* filled : {_stop, _record}) {
    filled->setDefault(true);
    filled->setMinimumHeight(40);
    filled->setStyleSheet(
        QStringLiteral("QPushButton { background: palette(highlight); color: palette(highlighted-text); border: none;"
                       " border-radius: 20px; padding: 0 22px; font-weight: 600; }"
                       "QPushButton:disabled { background: palette(mid); }"));
  }
  _discard->setMinimumHeight(40);
  // Discard keeps its place while hidden, so Record sits where Stop and save will be.
  QSizePolicy keep = _discard->sizePolicy();
  keep.setRetainSizeWhenHidden(true);
  _discard->setSizePolicy(keep);
  buttons->addStretch(1);
  buttons->addWidget(_discard);
  buttons->addStretch(1);
  buttons->addWidget(_stop);
  buttons->addWidget(_record);
  buttons->addStretch(1);
  column->addLayout(buttons);
  _pages->addWidget(main);

  connect(_record, &QPushButton::clicked, this, &ScreenNoteCapture::startRecording);
  // A click handler cannot await the coroutine, so it is detached and goes on by itself after the
  // handler returns.
  connect(_stop, &QPushButton::clicked, this, [this] { platform::detach(stopAndSave(), "note capture stop"); });
  connect(_discard, &QPushButton::clicked, this, &ScreenNoteCapture::discard);
  _clockTimer.setInterval(1000);
  // The clock has to move even when no signal comes from the controller, and the time limit is
  // tested on the same tick.
  connect(&_clockTimer, &QTimer::timeout, this, [this] {
    refresh();
    checkMaxLength();
  });
  // The desktop has no pause of the app; a suspended session or quitting stands for it.
  connect(qApp, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
    if (state == Qt::ApplicationSuspended && _controller) _controller->onBackgrounded();
  });
  connect(qApp, &QCoreApplication::aboutToQuit, this, [this] {
    if (_controller) _controller->onBackgrounded();
  });

  // Last in the constructor, because both write to the widgets made above, and setUp() may switch
  // to the error page at once.
  retext();
  setUp();
}

void ScreenNoteCapture::retext() {
  const auto& l = AppLocalizations::current();
  _title->setText(l.notesRecord());
  _levelBar->setAccessibleName(l.notesCaptureLevel());
  _permission->setText(l.notesMicPermission());
  _background->setText(l.notesStopsInBackground());
  _discard->setText(l.commonDiscard());
  _stop->setText(l.notesCaptureStopAndSave());
  _record->setText(l.notesCaptureRecord());
  // An empty failure means that no engine was found, any other text is the reason itself. A stored
  // reason keeps the language it was raised in; the missing recorder alone is worded anew on a
  // language change.
  if (_setUpFailure)
    _error->setText(_setUpFailure->isEmpty()
                        ? l.notesCaptureUnavailable()
                        : l.notesCaptureStartFailed(_noRecorder ? l.polishRecorderUnavailable() : *_setUpFailure));
}

void ScreenNoteCapture::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::LanguageChange) {
    // retext() covers the fixed labels. The hints and the transcribing message are set by
    // refresh(), so without the second call they would stay in the old language.
    retext();
    refresh();
  }
}

std::optional<QString> ScreenNoteCapture::statusText() const {
  if (!_transcribing) return std::nullopt;
  return AppLocalizations::current().notesCaptureTranscribing();
}

void ScreenNoteCapture::setUp() {
  const auto& l = AppLocalizations::current();
  try {
    const std::optional<QString> engine = _services.selectEngine();
    if (!engine) {
      _setUpFailure = QString();
      retext();
      _pages->setCurrentWidget(_error);
      return;
    }
    _recorder = _services.makeRecorder();
    if (!_recorder) {
      // Set before the throw, because the handler below calls retext(), which reads it to choose
      // the wording.
      _noRecorder = true;
      throw std::runtime_error(l.polishRecorderUnavailable().toStdString());
    }
    // The controller gets a bare pointer, and _recorder keeps the ownership. As a child object it
    // is destroyed after the members of this class, so the destructor has to dispose of it while
    // the recorder still exists.
    _controller = new CaptureController(_recorder.get(), *engine, NoteStore(platform::AppPaths::documentsDir()), this);
    connect(_controller, &CaptureController::changed, this, [this] {
      refresh();
      checkMaxLength();
    });
    connect(_recorder.get(), &NoteRecorder::amplitude, this, [this](double level, double) {
      _level = level;
      refresh();
    });
    // The file stopped taking samples: keep what is there and say why the recording ended.
    connect(_recorder.get(), &NoteRecorder::failed, this, [this](const QString& error) {
      showNotice(AppLocalizations::current().notesCaptureSaveFailed(error), 6000);
      // The recorder can also report this while stopAndSave() is draining the last samples.
      // _finishing is set by then, and this second call returns at once.
      platform::detach(stopAndSave(), "note capture after a failed write");
    });
    _pages->setCurrentIndex(1);
  } catch (const std::exception& e) {
    // The null pointer is what disables Record in refresh() and makes the other methods return
    // early.
    _controller = nullptr;
    _setUpFailure = QString::fromUtf8(e.what());
    retext();
    _pages->setCurrentWidget(_error);
  }
  refresh();
}

ScreenNoteCapture::~ScreenNoteCapture() {
  _clockTimer.stop();
  if (_controller) {
    // Closing the screen keeps what was recorded: the note is saved, as when leaving the app.
    _controller->onBackgrounded();
    _controller->dispose();
  }
  if (_recorder) {
    // Cut before dispose(), so that no late level or failure reaches a screen that is being
    // destroyed.
    disconnect(_recorder.get(), nullptr, this, nullptr);
    _recorder->dispose();
  }
  setWakeLock(false);
}

// Derives the whole view from the controller and the flags, so it may be called at any time and in
// any order. Without a controller the state counts as idle with a clock at 0.
void ScreenNoteCapture::refresh() {
  const auto& l = AppLocalizations::current();
  const CaptureState state = _controller ? _controller->state() : CaptureState::Idle;
  const bool recording = state == CaptureState::Recording;
  _levelBar->setEnabled(recording);
  _levelBar->setValue(recording ? int(_level * 1000) : 0);
  _clock->setText(CaptureController::clockText(_controller ? _controller->elapsedMs() : 0));
  _permission->setVisible(state == CaptureState::Denied);
  QString text;
  // The transcribing message goes before live text, and live text before the hints, so words
  // already recognised are hidden once the final transcription starts.
  if (_transcribing)
    text = l.notesCaptureTranscribing();
  else if (_controller && !_controller->liveText().isEmpty())
    text = _controller->liveText();
  else
    text = recording ? l.notesCaptureRecordingHint() : l.notesCaptureIdleHint();
  _transcript->setText(text);
  _discard->setVisible(recording);
  _stop->setVisible(recording);
  _record->setVisible(!recording);
  // Record shows whenever the state is not Recording, which may include the time a finished note
  // is still being transcribed. Disabling it then keeps a second recording from starting on a
  // screen about to close.
  _record->setEnabled(_controller && !_finishing);
}

void ScreenNoteCapture::checkMaxLength() {
  if (!_controller || _controller->state() != CaptureState::Recording || _finishing) return;
  const int limit = _services.maxMinutes();
  // Whole minutes are compared: with a limit of 60, 3599999 ms gives 59 and goes on, while 3600000
  // ms gives 60 and stops. A limit of 0 or less ends the recording at the first check. The limit
  // is read anew each time, so a change applies to a running recording.
  if (_controller->elapsedMs() / 60000 >= limit) platform::detach(stopAndSave(), "note capture time limit");
}

void ScreenNoteCapture::startRecording() {
  if (!_controller || _finishing) return;
  try {
    _controller->start();
  } catch (const std::exception& e) {
    showNotice(AppLocalizations::current().notesCaptureRecordFailed(QString::fromUtf8(e.what())), 4000);
    return;
  }
  // start() can return without an exception and still not be recording, as when the state is
  // Denied. The wake lock and the timer are then left alone, and refresh() shows the permission
  // text.
  if (_controller->state() == CaptureState::Recording) {
    setWakeLock(true);
    _clockTimer.start();
  }
  refresh();
}

QCoro::Task<> ScreenNoteCapture::stopAndSave() {
  if (!_controller || _finishing) co_return;
  // Set before stop(), because signals sent during that call can lead back here through
  // checkMaxLength() or the failed handler.
  _finishing = true;
  _clockTimer.stop();
  setWakeLock(false);
  std::optional<Note> note;
  try {
    note = _controller->stop();
  } catch (const std::exception& e) {
    // Cleared on this path alone, so the person can record again. On the other paths the flag
    // stays set, since the screen is closing.
    _finishing = false;
    showNotice(AppLocalizations::current().notesCaptureSaveFailed(QString::fromUtf8(e.what())), 4000);
    refresh();
    co_return;
  }
  if (!note) {
    close();
    co_return;
  }

  // The screen may be destroyed during the co_await below. What the transcription needs is
  // therefore copied into locals, and the screen is reached through the guarded pointer.
  CaptureServices services = _services;
  QPointer<ScreenNoteCapture> self(this);
  auto transcribing = [self] {
    if (!self) return;
    self->_transcribing = true;
    self->refresh();
  };
  // This value stays when finishCapture() throws, so such a failure is logged without a notice.
  CaptureOutcome outcome = CaptureOutcome::NoSpeech;
  const auto failure = std::make_shared<QString>();
  try {
    auto finishing = finishCapture(*note, std::move(services), NoteStore(platform::AppPaths::documentsDir()),
                                   std::move(transcribing), failure);
    outcome = co_await std::move(finishing);
  } catch (const std::exception& e) {
    // The note is saved already; only the transcript could not be stored with it.
    qWarning("storing the transcript of %s failed: %s", qPrintable(note->id), e.what());
  }
  // From here on members are used again, so this test has to come directly after the wait.
  if (!self) co_return;
  if (outcome == CaptureOutcome::NoSpeechModel) showNotice(AppLocalizations::current().notesCaptureNoModel(), 8000);
  if (outcome == CaptureOutcome::Failed && !failure->isEmpty()) showNotice(*failure, 8000);
  close();
}

void ScreenNoteCapture::discard() {
  // Stopped first, so that no tick can test the time limit and save a note that is being thrown
  // away.
  _clockTimer.stop();
  setWakeLock(false);
  if (_controller) _controller->cancel();
  close();
}

void ScreenNoteCapture::close() {
  if (closeScreen) closeScreen();
}

void ScreenNoteCapture::showNotice(const QString& text, int durationMs) {
  if (notice) {
    notice(text, durationMs);
    return;
  }
  SnackBar bar;
  bar.text = text;
  bar.durationMs = durationMs;
  showSnackBarIfPossible(this, bar);
}

void ScreenNoteCapture::setWakeLock(bool on) {
  // Repeated calls with the same value do nothing. After discard() has released the lock, the
  // destructor's call sends no second request. The flag changes at once, without waiting for the
  // detached request.
  if (on == _wakeLock) return;
  _wakeLock = on;
  if (on)
    platform::detach(safeWakelockEnable(wakeLockHolder), "note capture wake lock");
  else
    platform::detach(safeWakelockDisable(wakeLockHolder), "note capture wake lock");
}

QCoro::Task<> openNoteCaptureScreen(QWidget* context, CaptureServices services) {
  // The services are captured by value, because the builder is handed over and must not depend on
  // this function's parameter.
  SurfaceBuilder builder = [services](QDialog* surface) -> QWidget* {
    auto* screen = new ScreenNoteCapture(services, surface);
    QPointer<ScreenNoteCapture> guard(screen);
    // With a dialog the surface is closed; without one the screen is a page and is popped from its
    // navigator. The guard keeps the pop from using a screen that is already gone.
    screen->closeScreen = [surface, guard] {
      if (surface)
        closeSurface(surface, {});
      else if (guard)
        Navigator::of(guard).pop();
    };
    return screen;
  };
  auto shown = showDesktopScreenDialog(context, std::move(builder));
  co_await std::move(shown);
}

}  // namespace corvelle::app
