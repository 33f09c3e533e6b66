#include "export/ui/podcast_player.h"

#include "app_services/media.h"
#include "export/ui/export_texts.h"
#include "l10n/gen/app_localizations.h"

#include <QLocale>
#include <QTimer>

#include <QCoroTimer>

namespace corvelle::app {

PodcastPlayer::PodcastPlayer(QObject* parent) : QObject(parent), _speech(new MediaSpeech(this)) {}

PodcastPlayer::~PodcastPlayer() { _speech->stop(); }

void PodcastPlayer::stop() {
  _stopRequested = true;
  _speech->stop();
}

QCoro::Task<> PodcastPlayer::say(QString text) {
  if (_stopRequested || text.isEmpty()) co_return;
  // Deleting the player deletes its synthesiser: after every wait, neither may be touched.
  QPointer<PodcastPlayer> self(this);
  _speech->say(text);
  // Polls until the synthesiser has spoken and is ready again, fails, or a generous cap passes.
  const qint64 capMs = std::max<qint64>(10000, text.size() * 400);
  bool started = false;
  for (qint64 waited = 0; waited < capMs; waited += 100) {
    co_await QCoro::sleepFor(std::chrono::milliseconds(100));
    if (!self || _stopRequested) co_return;
    const auto state = _speech->state();
    if (state == MediaSpeech::State::Error) co_return;
    if (state == MediaSpeech::State::Speaking) started = true;
    if (state == MediaSpeech::State::Ready && (started || waited >= 2000)) co_return;
  }
}

QCoro::Task<> PodcastPlayer::speakChatAsPodcast(std::vector<PodcastMessage> messages,
                                                std::function<void(const QString&)> status) {
  _stopRequested = false;
  if (!_speech->available()) {
    // Ends as a stop does, so the reason stays the last report.
    _stopRequested = true;
    if (status) status(AppLocalizations::current().mediaSpeechFailed(_speech->error()));
    co_return;
  }
  _speech->setLocale(QLocale(QLocale::English, QLocale::UnitedStates));
  _speech->setRate(0.0);  // the synthesiser's middle speed
  _speech->setPitch(0.0);
  QPointer<PodcastPlayer> self(this);
  const int n = int(messages.size());
  for (int i = 0; i < n; ++i) {
    if (!self || _stopRequested) co_return;
    if (status) status(exportTexts().podcastPlayingMessage.arg(i + 1).arg(n));
    co_await say(messages[size_t(i)].fromUser ? exportTexts().podcastYouSaid : exportTexts().podcastAiSaid);
    if (!self) co_return;
    co_await say(messages[size_t(i)].text);
    if (!self || _stopRequested) co_return;
    co_await QCoro::sleepFor(std::chrono::milliseconds(500));
  }
  if (!self) co_return;
  if (!_stopRequested && status) status(exportTexts().podcastPlaybackComplete);
}

}  // namespace corvelle::app
