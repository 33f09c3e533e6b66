/*
 * Lets a person download speech models and choose the engine that transcribes notes. The widget
 * keeps its state in a few members (loading flag, downloaded ids, selected id, running download)
 * and redraws everything from them in rebuild(), so a method changes the state first and rebuilds
 * after. load() fills that state once from the model store and the preferences, pick() saves a
 * choice, and download() runs as a coroutine that ends in a pick or a message. Progress alone
 * skips the rebuild and goes straight to the bar and label on show.
 */
#include "notes/ui/transcription_model_sheet.h"

#include "notes/transcription/asr_catalog.h"
#include "notes/transcription/file_transcriber.h"
#include "notes/transcription/transcription_choice.h"
#include "notes/ui/model_tile.h"

#include "l10n/localization.h"
#include "platform/app_paths.h"
#include "platform/detach.h"
#include "platform/preferences.h"
#include "widgets/desktop_surfaces.h"
#include "widgets/rebuilt_content.h"

#include <QDialog>
#include <QFrame>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QTimer>
#include <QVBoxLayout>

#include <cmath>

namespace corvelle::app {

// The first rebuild() runs with the loading flag still set, so it draws only the busy bar. The
// real loading waits for the next turn of the event loop, which lets the sheet be built first. The
// timer is tied to this object, so a sheet destroyed before then is not loaded.
TranscriptionModelSheet::TranscriptionModelSheet(QString documentsDir, QWidget* parent)
    : QWidget(parent), _documentsDir(std::move(documentsDir)) {
  setObjectName(QStringLiteral("transcriptionModelSheet"));
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  auto* scroll = new QScrollArea(this);
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  auto* page = new QWidget(scroll);
  _body = new QVBoxLayout(page);
  _body->setContentsMargins(16, 12, 16, 16);
  _body->addStretch(1);
  scroll->setWidget(page);
  outer->addWidget(scroll);
  rebuild();
  QTimer::singleShot(0, this, [this] { load(); });
}

QCoro::Task<> TranscriptionModelSheet::show(QWidget* context) {
  SurfaceBuilder builder = [](QDialog*) -> QWidget* {
    auto* sheet = new TranscriptionModelSheet(platform::AppPaths::documentsDir());
    sheet->setMinimumSize(460, 520);
    return sheet;
  };
  auto shown = showDesktopSheetOrDialog(context, builder);
  co_await std::move(shown);
}

// The order counts: the store is tidied before its ids are read, and the ids are needed to resolve
// a default. A saved choice wins; without one the default is only shown as selected and not
// written to the preferences. Setting the store is also what lets the download buttons work.
void TranscriptionModelSheet::load() {
  AsrModelStore store(_documentsDir);
  store.tidy();
  _downloadedIds = store.downloadedIds();
  _store = store;
  TranscriptionChoice choice(platform::Preferences::instance());
  _selectedId = choice.selectedId();
  if (!_selectedId) _selectedId = choice.resolve(FileTranscriber::chatModelAcceptsAudio(), _downloadedIds);
  _loading = false;
  rebuild();
}

// Saves the choice at once, with no confirm step, then redraws so that the mark moves to the new
// tile.
void TranscriptionModelSheet::pick(const QString& id) {
  TranscriptionChoice(platform::Preferences::instance()).select(id);
  _selectedId = id;
  rebuild();
}

// Takes a fraction and shows whole percents: 0.426 becomes 43. The fraction is also kept in a
// member, because a rebuild during a download makes a new bar that has to start from it. The bar
// and label pointers turn null when their widgets are deleted, so a report with nothing on show
// changes only the member.
void TranscriptionModelSheet::setProgress(double progress) {
  _progress = progress;
  const int percent = int(std::lround(progress * 100));
  if (_progressBar) _progressBar->setValue(percent);
  if (_progressLabel) _progressLabel->setText(AppLocalizations::current().notesModelDownloadPercent(percent));
}

// Chooses what stands at the end of a model's row: a tick if it is downloaded, a progress bar if
// it is being downloaded, otherwise a download button. The widget is made without a parent and
// handed to the tile by rebuild().
QWidget* TranscriptionModelSheet::catalogueTrailing(const AsrModel& model, bool downloaded) {
  const AppLocalizations& l = AppLocalizations::current();
  if (downloaded) {
    auto* check = new QLabel(QStringLiteral("✓"));
    check->setObjectName(QStringLiteral("downloaded_") + model.id);
    check->setStyleSheet(QStringLiteral("font-size: 18px; color: palette(highlight);"));
    return check;
  }
  if (_downloadingId == model.id) {
    auto* box = new QWidget;
    box->setObjectName(QStringLiteral("progress_") + model.id);
    auto* column = new QVBoxLayout(box);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(2);
    _progressBar = new QProgressBar(box);
    _progressBar->setRange(0, 100);
    _progressBar->setTextVisible(false);
    _progressBar->setFixedSize(64, 6);
    _progressLabel = new QLabel(box);
    _progressLabel->setAlignment(Qt::AlignHCenter);
    QFont small = _progressLabel->font();
    small.setPixelSize(10);
    _progressLabel->setFont(small);
    column->addWidget(_progressBar);
    column->addWidget(_progressLabel);
    // Fills the new bar and label from the last known fraction, so a rebuild in mid-download does
    // not throw the display back to zero.
    setProgress(_progress);
    return box;
  }
  auto* button = new QPushButton(l.notesModelDownload());
  button->setObjectName(QStringLiteral("download_") + model.id);
  // Locked until the store is loaded and while any model is downloading, so the other rows cannot
  // start a second download.
  button->setEnabled(_store.has_value() && !_downloadingId);
  const QString id = model.id;
  connect(button, &QPushButton::clicked, this, [this, id] { platform::detach(download(id), "notes model download"); });
  return button;
}

// Replaces the whole content with widgets made from the current state. While loading it stops
// after the busy bar, since neither the ids nor the choice are known yet.
void TranscriptionModelSheet::rebuild() {
  const AppLocalizations& l = AppLocalizations::current();
  QVBoxLayout* column = replaceRebuiltContent(_body, _content, 4);

  if (_loading) {
    auto* spinner = new QProgressBar(_content);
    spinner->setObjectName(QStringLiteral("loading"));
    // A range of 0 to 0 turns the bar into a busy indicator with no set end.
    spinner->setRange(0, 0);
    spinner->setTextVisible(false);
    column->addWidget(spinner);
    return;
  }

  auto* title = new QLabel(l.notesModelSheetTitle(), _content);
  title->setObjectName(QStringLiteral("title"));
  title->setStyleSheet(QStringLiteral("font-size: 18px; font-weight: 600;"));
  column->addWidget(title);
  auto* intro = new QLabel(l.notesModelSheetIntro(), _content);
  intro->setObjectName(QStringLiteral("intro"));
  intro->setWordWrap(true);
  column->addWidget(intro);
  column->addSpacing(8);

  for (const AsrModel& model : AsrCatalog::all()) {
    const bool downloaded = _downloadedIds.contains(model.id);
    const QString id = model.id;
    auto* tile = new ModelTile(
        _selectedId == model.id, downloaded, model.label(),
        model.recommended ? std::optional<QString>(l.notesModelRecommended()) : std::nullopt,
        AsrCatalog::subtitle(model), [this, id] { pick(id); }, catalogueTrailing(model, downloaded), _content);
    tile->setObjectName(QStringLiteral("modelTile_") + model.id);
    column->addWidget(tile);
  }

  auto* divider = new QFrame(_content);
  divider->setFrameShape(QFrame::HLine);
  divider->setFrameShadow(QFrame::Sunken);
  column->addWidget(divider);

  const bool audio = FileTranscriber::chatModelAcceptsAudio();
  const auto name = FileTranscriber::loadedChatModelName();
  QString subtitle;
  if (audio) {
    subtitle = l.notesModelChatModelReady(name && !name->isEmpty() ? *name : l.notesModelChatModelUnnamed());
  } else if (name) {
    subtitle = l.notesModelChatModelNoAudio(*name);
  } else {
    subtitle = l.notesModelNoChatModel();
  }
  const QString chatId = QLatin1String(TranscriptionChoice::kLoadedChatModel);
  // Whether the chat model takes audio fills the argument that says "downloaded" for catalogue
  // models. There is nothing to download here, so the row has no trailing widget.
  auto* chat = new ModelTile(
      _selectedId == chatId, audio, l.notesModelLoadedChatModel(), std::nullopt, subtitle,
      [this, chatId] { pick(chatId); }, nullptr, _content);
  chat->setObjectName(QStringLiteral("modelTile_") + chatId);
  column->addWidget(chat);
}

// The id comes by value because the coroutine outlives the click that started it. Nothing happens
// if the store is not loaded, a download is running or the catalogue does not know the id. Success
// picks the new model even if another was selected; failure leaves the choice alone and shows a
// message.
QCoro::Task<> TranscriptionModelSheet::download(QString id) {
  const auto model = AsrCatalog::byId(id);
  if (!_store || _downloadingId || !model) co_return;
  // Set before the rebuild and before the first wait, so the redraw shows the progress bar and a
  // second call is turned away.
  _downloadingId = id;
  _progress = 0;
  rebuild();
  // The coroutine works on its own copy of the store and reaches the sheet only through the guard,
  // so the download can run on after the sheet is destroyed.
  QPointer<TranscriptionModelSheet> guard(this);
  AsrModelStore store = *_store;
  auto running = store.download(*model, [guard](double p) {
    if (guard) guard->setProgress(p);
  });
  const bool ok = co_await std::move(running);
  if (!guard) co_return;  // the model stays in the store; nothing is picked
  _downloadedIds = store.downloadedIds();
  // Must be reset before the redraw below, or the row would still show progress and the other
  // buttons would stay locked. On success pick() does that redraw.
  _downloadingId.reset();
  if (ok) {
    pick(id);
    co_return;
  }
  rebuild();
  const QString text = AppLocalizations::current().notesModelDownloadFailed(model->label());
  if (notice) notice(text);
  SnackBar bar;
  bar.text = text;
  showSnackBarIfPossible(this, bar);
}

}  // namespace corvelle::app
