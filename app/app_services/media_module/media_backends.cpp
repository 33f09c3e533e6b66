// The audio module: Qt Multimedia and Qt's speech synthesiser behind the table of
// app_services/media_module.h.
#include "app_services/media_module.h"

#include <QAudioDevice>
#include <QAudioFormat>
#include <QAudioOutput>
#include <QAudioSource>
#include <QCoreApplication>
#include <QMediaDevices>
#include <QMediaPlayer>
#include <QPointer>
#include <QTextBoundaryFinder>
#include <QTextToSpeech>
#include <QTimer>
#include <QUrl>
#include <QVoice>

#include <algorithm>
#include <memory>

namespace {

using namespace corvelle::app::media_module;

SpeechState stateOf(QTextToSpeech::State state) {
  switch (state) {
    case QTextToSpeech::Ready:
      return SpeechState::Ready;
    case QTextToSpeech::Speaking:
      return SpeechState::Speaking;
    case QTextToSpeech::Paused:
      return SpeechState::Paused;
    default:
      return SpeechState::Error;
  }
}

QString genderOf(QVoice::Gender gender) {
  switch (gender) {
    case QVoice::Male:
      return QStringLiteral("male");
    case QVoice::Female:
      return QStringLiteral("female");
    default:
      return {};
  }
}

MediaStatus statusOf(QMediaPlayer::MediaStatus status) {
  switch (status) {
    case QMediaPlayer::NoMedia:
      return MediaStatus::NoMedia;
    case QMediaPlayer::LoadingMedia:
      return MediaStatus::Loading;
    case QMediaPlayer::LoadedMedia:
      return MediaStatus::Loaded;
    case QMediaPlayer::StalledMedia:
      return MediaStatus::Stalled;
    case QMediaPlayer::BufferingMedia:
      return MediaStatus::Buffering;
    case QMediaPlayer::BufferedMedia:
      return MediaStatus::Buffered;
    case QMediaPlayer::EndOfMedia:
      return MediaStatus::EndOfMedia;
    default:
      return MediaStatus::Invalid;
  }
}

bool busy(QTextToSpeech::State state) { return state == QTextToSpeech::Speaking || state == QTextToSpeech::Paused; }

// The synthesiser that was last told to speak, perhaps one deleted and still stopping.
QPointer<QTextToSpeech>& lastSpeaker() {
  static QPointer<QTextToSpeech> engine;
  return engine;
}

class QtSpeech final : public Speech {
 public:
  explicit QtSpeech(std::function<void(SpeechState)> stateChanged)
      : _engine(new QTextToSpeech), _startVoice(_engine->voice()), _stateChanged(std::move(stateChanged)) {
    watch(_engine);
  }
  ~QtSpeech() override {
    _waiting.reset();
    _engine->disconnect();
    QCoreApplication* app = QCoreApplication::instance();
    if (!busy(_engine->state()) || !app || QCoreApplication::closingDown()) {
      delete _engine;
      return;
    }
    // Qt's synthesiser crashes when deleted while it speaks, even just after a stop: it goes
    // once it has stopped, or with the app (left alive at exit, it hangs the audio system's exit).
    QTextToSpeech* engine = _engine;
    engine->setParent(app);
    QObject::connect(engine, &QTextToSpeech::stateChanged, engine, [engine](QTextToSpeech::State state) {
      if (!busy(state)) engine->deleteLater();
    });
    engine->stop();
  }
  bool say(const QString& text) override {
    _waiting.reset();  // a newer text replaces one still waiting
    _sentences.clear();
    if (text.trimmed().isEmpty()) return false;
    QTextToSpeech* other = lastSpeaker();
    if (other == _engine && !_draining && busy(_engine->state())) stop();  // said over: as a stop
    if (other == _engine && _draining) {
      // The stopped sentence is still being spoken out: this text follows it.
      _sentences = sentencesOf(text);
      _startWhenDrained = true;
      return true;
    }
    if (!other || other == _engine || !busy(other->state())) {
      start(text);
      return true;
    }
    // Two synthesisers speaking at once crash inside the speech library: the other one stops
    // and this one starts once it has.
    _waiting = std::make_unique<QObject>();
    QObject::connect(other, &QTextToSpeech::stateChanged, _waiting.get(), [this, text](QTextToSpeech::State state) {
      if (busy(state)) return;
      _waiting.release()->deleteLater();
      start(text);
    });
    other->stop();
    return true;
  }
  // Qt 6.4's flite engine crashes in its audio thread when stopped while it still writes a long
  // text out (as a voice of its own does for seconds): texts are said a sentence at a time, and
  // a stop drops the sentences not yet said while the one being said is spoken out.
  void stop() override {
    _waiting.reset();
    _sentences.clear();
    _startWhenDrained = false;
    if (!busy(_engine->state())) return;
    _draining = true;
    report(SpeechState::Ready);
  }
  SpeechState state() const override { return _draining ? SpeechState::Ready : stateOf(_engine->state()); }
  QList<QLocale> availableLocales() const override { return _engine->availableLocales(); }
  void setLocale(const QLocale& locale) override { _engine->setLocale(locale); }
  QList<Voice> availableVoices() const override {
    QList<Voice> voices;
    for (const QVoice& voice : _engine->availableVoices())
      voices.append({voice.name(), voice.locale(), genderOf(voice.gender()), QStringLiteral("standard")});
    return voices;
  }
  void setVoice(const QString& name, const QString& localeName) override {
    const QString wanted = QString(localeName).replace(QLatin1Char('-'), QLatin1Char('_')).toLower();
    for (const QVoice& voice : _engine->availableVoices())
      if (voice.name() == name && voice.locale().name().toLower() == wanted) return _engine->setVoice(voice);
  }
  void clearVoice() override {
    if (!_startVoice.name().isEmpty()) _engine->setVoice(_startVoice);
  }
  void setRate(double rate) override { _engine->setRate(rate); }
  void setPitch(double pitch) override { _engine->setPitch(pitch); }
  void setVolume(double volume) override { _engine->setVolume(volume); }

 private:
  static constexpr qsizetype kMaxSentences = 2000;

  // The text's sentences, short ones joined to the next; at most kMaxSentences, the last one
  // keeping the rest.
  static QStringList sentencesOf(const QString& text) {
    QStringList sentences;
    QTextBoundaryFinder finder(QTextBoundaryFinder::Sentence, text);
    qsizetype from = 0;
    QString pending;
    while (finder.toNextBoundary() != -1) {
      const qsizetype at = finder.position();
      if (sentences.size() >= kMaxSentences - 1) break;
      pending += text.mid(from, at - from);
      from = at;
      if (pending.trimmed().size() >= 24) {
        sentences << pending;
        pending.clear();
      }
    }
    pending += text.mid(from);
    if (!pending.trimmed().isEmpty()) sentences << pending;
    return sentences;
  }

  void watch(QTextToSpeech* engine) {
    QObject::connect(engine, &QTextToSpeech::stateChanged, engine,
                     [this](QTextToSpeech::State state) { onEngineState(state); });
    // The engine reports a state only when it changes: a try said again after a failed one that
    // fails too stays in Error and says so only here.
    QObject::connect(engine, &QTextToSpeech::errorOccurred, engine, [this](QTextToSpeech::ErrorReason, const QString&) {
      if (!_errorReported) onEngineState(QTextToSpeech::Error);
    });
  }

  void say(QTextToSpeech* engine, const QString& sentence) {
    lastSpeaker() = engine;
    _errorReported = false;
    engine->say(sentence);
  }

  void start(const QString& text) {
    _sentences = sentencesOf(text);
    if (_sentences.isEmpty()) return;
    say(_engine, _sentences.takeFirst());
  }

  void report(SpeechState state) {
    if (_stateChanged) _stateChanged(state);
  }

  void onEngineState(QTextToSpeech::State state) {
    _errorReported = state == QTextToSpeech::Error;
    if (_draining) {
      if (busy(state)) return;  // the stopped sentence, unheard
      _draining = false;
      if (!_startWhenDrained) return;
      _startWhenDrained = false;
      if (!_sentences.isEmpty()) say(_engine, _sentences.takeFirst());
      return;
    }
    if (state == QTextToSpeech::Ready && !_sentences.isEmpty()) {
      // The next sentence, later: the engine is still inside its signal. Still Speaking to the app.
      QTimer::singleShot(0, &_context, [this]() {
        if (!_draining && !_sentences.isEmpty() && !busy(_engine->state())) say(_engine, _sentences.takeFirst());
      });
      return;
    }
    if (state == QTextToSpeech::Error) _sentences.clear();
    report(stateOf(state));
  }

  QTextToSpeech* _engine;  // deleted by the destructor, at once or once it has stopped
  QVoice _startVoice;
  std::function<void(SpeechState)> _stateChanged;
  std::unique_ptr<QObject> _waiting;  // while a text waits for another synthesiser to stop
  QStringList _sentences;             // still to say of the current text
  bool _draining = false;             // a stopped sentence is being spoken out
  bool _startWhenDrained = false;     // _sentences follow once it has been
  bool _errorReported = false;        // the engine's last word on the sentence was an Error
  QObject _context;                   // what this object posts to itself goes with it
};

class QtPlayer final : public Player {
 public:
  explicit QtPlayer(PlayerEvents events) {
    _player.setAudioOutput(&_output);
    if (events.playingChanged)
      QObject::connect(&_player, &QMediaPlayer::playbackStateChanged, &_player,
                       [fn = std::move(events.playingChanged)](QMediaPlayer::PlaybackState) { fn(); });
    if (events.durationChanged)
      QObject::connect(&_player, &QMediaPlayer::durationChanged, &_player, std::move(events.durationChanged));
    if (events.positionChanged)
      QObject::connect(&_player, &QMediaPlayer::positionChanged, &_player, std::move(events.positionChanged));
    if (events.mediaStatusChanged)
      QObject::connect(
          &_player, &QMediaPlayer::mediaStatusChanged, &_player,
          [fn = std::move(events.mediaStatusChanged)](QMediaPlayer::MediaStatus status) { fn(statusOf(status)); });
    if (events.errorOccurred)
      QObject::connect(&_player, &QMediaPlayer::errorOccurred, &_player,
                       [fn = std::move(events.errorOccurred)](QMediaPlayer::Error, const QString& text) { fn(text); });
  }
  ~QtPlayer() override {
    _player.disconnect();
    _player.stop();
  }
  void setSource(const QString& file) override { _player.setSource(QUrl::fromLocalFile(file)); }
  void setSourceUri(const QString& uri) override { _player.setSource(QUrl(uri)); }
  void play() override { _player.play(); }
  void pause() override { _player.pause(); }
  void stop() override { _player.stop(); }
  bool playing() const override { return _player.playbackState() == QMediaPlayer::PlayingState; }
  qint64 position() const override { return _player.position(); }
  qint64 duration() const override { return _player.duration(); }
  void setPosition(qint64 ms) override { _player.setPosition(ms); }
  void setVolume(double volume) override { _output.setVolume(float(std::clamp(volume, 0.0, 1.0))); }
  double volume() const override { return _output.volume(); }
  MediaStatus mediaStatus() const override { return statusOf(_player.mediaStatus()); }

 private:
  QAudioOutput _output;  // declared first: the player refers to it until it is gone
  QMediaPlayer _player;
};

class QtMicrophone final : public Microphone {
 public:
  QtMicrophone(const QAudioDevice& device, const QAudioFormat& format) : _source(device, format) {}
  ~QtMicrophone() override { _source.stop(); }
  QIODevice* start() override {
    QIODevice* input = _source.start();
    return input && _source.error() == QAudio::NoError ? input : nullptr;
  }
  void stop() override { _source.stop(); }

 private:
  QAudioSource _source;
};

Speech* createSpeech(std::function<void(SpeechState)> stateChanged) { return new QtSpeech(std::move(stateChanged)); }

Player* createPlayer(PlayerEvents events) { return new QtPlayer(std::move(events)); }

Microphone* openMicrophone(int sampleRate, int channels, MicrophoneOutcome* outcome) {
  const QAudioDevice device = QMediaDevices::defaultAudioInput();
  if (device.isNull()) {
    *outcome = MicrophoneOutcome::NoDevice;
    return nullptr;
  }
  QAudioFormat wanted;
  wanted.setSampleRate(sampleRate);
  wanted.setChannelCount(channels);
  wanted.setSampleFormat(QAudioFormat::Int16);
  if (!device.isFormatSupported(wanted)) {
    *outcome = MicrophoneOutcome::FormatUnsupported;
    return nullptr;
  }
  *outcome = MicrophoneOutcome::Ready;
  return new QtMicrophone(device, wanted);
}

const Api kApi{createSpeech, createPlayer, openMicrophone};

}  // namespace

extern "C" __attribute__((visibility("default"))) const Api* corvelle_media_api_3() { return &kApi; }
