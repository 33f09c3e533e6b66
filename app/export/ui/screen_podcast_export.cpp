/*
 * Shows one chat as a podcast page and runs two coroutines on it, play() and exportAudio(). Both
 * set their flag and status, call refresh(), wait for the player or exporter, and then clear the
 * flag and report the outcome. refresh() is the one place that turns the fields into labels,
 * progress and button states, so a change to a field shows only after it is called. stopAll()
 * resets the fields at once, and the waiting coroutines finish later on their own.
 */
#include "export/ui/screen_podcast_export.h"

#include "export/ui/export_texts.h"
#include "export/ui/podcast_player.h"
#include "platform/detach.h"
#include "widgets/desktop_surfaces.h"
#include "widgets/navigator.h"

#include <QDesktopServices>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QUrl>
#include <QVBoxLayout>

namespace corvelle::app {

// The messages are converted once here, so playback, export and the count shown on the page all
// work on the same snapshot. Player and exporter are children of the page and are deleted with it.
ScreenPodcastExport::ScreenPodcastExport(const QString& title, const QList<ChatMessage>& newestFirst,
                                         const QString& userId, QWidget* parent)
    : QWidget(parent),
      _title(title),
      _messages(podcastMessages(newestFirst, userId)),
      _player(new PodcastPlayer(this)),
      _exporter(new PodcastExporter(this)) {
  const ExportTexts t = exportTexts();
  setObjectName(QStringLiteral("screenPodcastExport"));
  _status = t.podcastReady;
  auto* layout = new QVBoxLayout(this);
  auto* top = new QHBoxLayout();
  auto* back = new QPushButton(QStringLiteral("\u2190"), this);
  back->setObjectName(QStringLiteral("back"));
  back->setFlat(true);
  // Stops first, while the page is certain to exist, and leaves afterwards.
  connect(back, &QPushButton::clicked, this, [this] {
    stopAll();
    Navigator::of(this).pop();
  });
  top->addWidget(back);
  auto* heading = new QLabel(t.podcastTitle, this);
  heading->setStyleSheet(QStringLiteral("font-size: 18px; font-weight: bold;"));
  top->addWidget(heading, 1);
  layout->addLayout(top);

  auto* name = new QLabel(title, this);
  // A chat title is free text. Without this, QLabel could take one containing tags for rich text
  // and hide part of it.
  name->setTextFormat(Qt::PlainText);
  name->setObjectName(QStringLiteral("chatTitle"));
  name->setWordWrap(true);
  name->setStyleSheet(QStringLiteral("font-size: 22px; font-weight: bold;"));
  layout->addWidget(name);
  layout->addWidget(new QLabel(t.podcastMessages.arg(_messages.size()), this));

  // The five texts go in through a single arg() call, which replaces all placeholders in one pass,
  // so a percent sign inside one text cannot be taken for a placeholder of the next.
  auto* about =
      new QLabel(QStringLiteral("<b>%1</b><br>%2<br>\u2022 %3<br>\u2022 %4<br>\u2022 %5")
                     .arg(t.podcastAbout, t.podcastAboutText, t.podcastBullet1, t.podcastBullet2, t.podcastBullet3),
                 this);
  about->setWordWrap(true);
  about->setStyleSheet(QStringLiteral("background: palette(alternate-base); padding: 12px; border-radius: 8px;"));
  layout->addWidget(about);

  _statusLabel = new QLabel(this);
  _statusLabel->setObjectName(QStringLiteral("status"));
  _statusLabel->setWordWrap(true);
  layout->addWidget(_statusLabel);
  _progress = new QProgressBar(this);
  _progress->setTextVisible(false);
  layout->addWidget(_progress);
  _progressText = new QLabel(this);
  layout->addWidget(_progressText);

  _fileCard = new QWidget(this);
  auto* fileRow = new QHBoxLayout(_fileCard);
  fileRow->addWidget(new QLabel(QStringLiteral("<b>%1</b>").arg(t.podcastFileReady), _fileCard));
  _fileName = new QLabel(_fileCard);
  _fileName->setObjectName(QStringLiteral("fileName"));
  fileRow->addWidget(_fileName, 1);
  auto* shareButton = new QPushButton(t.podcastShare, _fileCard);
  shareButton->setToolTip(t.podcastShare);
  connect(shareButton, &QPushButton::clicked, this, [this] { share(); });
  fileRow->addWidget(shareButton);
  layout->addWidget(_fileCard);

  _primary = new QPushButton(this);
  _primary->setObjectName(QStringLiteral("primary"));
  // One button serves as both play and stop. It also stops a running export, although refresh()
  // changes its label to the stop text only during playback.
  connect(_primary, &QPushButton::clicked, this, [this] {
    if (_playing || _exporting)
      stopAll();
    else
      platform::detach(play(), "podcast play");
  });
  layout->addWidget(_primary);
  _secondary = new QPushButton(this);
  _secondary->setObjectName(QStringLiteral("exportAudio"));
  connect(_secondary, &QPushButton::clicked, this, [this] { platform::detach(exportAudio(), "podcast export"); });
  layout->addWidget(_secondary);
  auto* foot = new QLabel(t.podcastFootnote, this);
  foot->setStyleSheet(QStringLiteral("color: gray;"));
  layout->addWidget(foot);
  layout->addStretch(1);

  // The callback captures the page itself, so the exporter must not report after the page is gone.
  // The destructor cancels the exporter while the page's fields still exist.
  _exporter->setProgressCallback([this](int done, int total, const QString& status) {
    _done = done;
    _total = total;
    _status = status;
    refresh();
  });
  refresh();
}

ScreenPodcastExport::~ScreenPodcastExport() {
  _player->stop();
  _exporter->cancel();
}

void ScreenPodcastExport::refresh() {
  const ExportTexts t = exportTexts();
  _statusLabel->setText(_status);
  // The total must be above zero because a QProgressBar with the range 0 to 0 shows a busy
  // animation instead of a value.
  const bool showProgress = _exporting && _total > 0;
  _progress->setVisible(showProgress);
  _progressText->setVisible(showProgress);
  if (showProgress) {
    _progress->setRange(0, _total);
    _progress->setValue(_done);
    _progressText->setText(t.podcastProgress.arg(_done).arg(_total));
  }
  _fileCard->setVisible(!_exportedPath.isEmpty());
  // Takes the part after the last slash: "/home/a/chat.wav" gives "chat.wav", and an empty path
  // gives an empty name.
  _fileName->setText(_exportedPath.section(QLatin1Char('/'), -1));
  _primary->setText(_playing ? t.podcastStop : t.podcastPlay);
  _secondary->setText(_exporting ? t.podcastExporting : t.podcastExport);
  _secondary->setEnabled(!_playing && !_exporting);
}

void ScreenPodcastExport::notify(const QString& text, bool shareAction) {
  SnackBar bar;
  bar.text = text;
  if (shareAction) {
    bar.actionLabel = exportTexts().podcastShare;
    bar.durationMs = 0;
    // The snack bar may still be on screen when the page has been closed, so its action checks
    // that the page exists.
    QPointer<ScreenPodcastExport> self(this);
    bar.action = [self] {
      if (self) self->share();
    };
  }
  showSnackBarIfPossible(this, bar);
}

void ScreenPodcastExport::share() {
  if (_exportedPath.isEmpty()) return;
  // Looked up at each press, since the file may have been moved or deleted after the export.
  if (!QFileInfo::exists(_exportedPath)) {
    notify(exportTexts().podcastFileMissing);
    return;
  }
  // No share sheet on this desktop: the folder holding the file is opened instead.
  QDesktopServices::openUrl(QUrl::fromLocalFile(QFileInfo(_exportedPath).absolutePath()));
}

QCoro::Task<> ScreenPodcastExport::play() {
  const ExportTexts t = exportTexts();
  QPointer<ScreenPodcastExport> self(this);
  _playing = true;
  _status = t.podcastStarting;
  refresh();
  auto task = _player->speakChatAsPodcast(_messages, [self](const QString& s) {
    if (!self) return;
    self->_status = s;
    self->refresh();
  });
  co_await std::move(task);
  if (!self) co_return;
  _playing = false;
  // On a normal end this replaces the last text the player reported. After a stop, or when nothing
  // could be spoken, stopped() is true and the status already set stays.
  if (!_player->stopped()) _status = t.podcastComplete;
  refresh();
}

QCoro::Task<> ScreenPodcastExport::exportAudio() {
  const ExportTexts t = exportTexts();
  QPointer<ScreenPodcastExport> self(this);
  _exporting = true;
  _status = t.podcastPreparing;
  // Starts the bar at 0 of the message count before the exporter reports for the first time. A
  // chat without messages gives a total of 0 and hides the bar.
  _done = 0;
  _total = int(_messages.size());
  refresh();
  QString path, error;
  try {
    path = co_await _exporter->exportChatToPodcast(_title, _messages);
  } catch (const std::exception& e) {
    error = QString::fromUtf8(e.what());
  }
  // The page may have been destroyed during the wait, so no member may be read before this check.
  if (!self) co_return;
  _exporting = false;
  if (!error.isEmpty()) {
    // A stop already said why.
    if (_status != t.podcastStopped) {
      _status = t.podcastExportFailed.arg(error);
      notify(t.podcastExportError.arg(error));
    }
  } else {
    _status = t.podcastExportComplete;
    // Replaced only on success. A failed or stopped export therefore leaves the file of an earlier
    // one on the card, ready to share.
    _exportedPath = path;
    notify(t.podcastExported, true);
  }
  refresh();
}

// Works from idle as well. The stop status is written after both stop calls, and exportAudio()
// later compares against it to tell a stop from a failure.
void ScreenPodcastExport::stopAll() {
  _player->stop();
  _exporter->cancel();
  _playing = false;
  _exporting = false;
  _status = exportTexts().podcastStopped;
  refresh();
}

}  // namespace corvelle::app
