#pragma once

#include <QList>
#include <QLocale>
#include <QString>
#include <QtGlobal>

#include <functional>

class QIODevice;

namespace corvelle::app::media_module {

// The audio module (libcorvelle_media.so) holds Qt Multimedia and Qt's speech synthesiser with
// the thirty-odd libraries they pull in. It is opened on the first recording, playback or
// reading aloud rather than with the app. Its objects live on the UI thread.

enum class SpeechState { Ready, Speaking, Paused, Error };

struct Voice {
  QString name;
  QLocale locale;
  QString gender;   // "male", "female", or empty when the engine does not say
  QString quality;  // the engine reports none: always "standard"
};

// The platform speech synthesiser.
class Speech {
 public:
  virtual ~Speech() = default;
  // False when the text was refused (nothing to speak).
  virtual bool say(const QString& text) = 0;
  virtual void stop() = 0;
  virtual SpeechState state() const = 0;
  virtual QList<QLocale> availableLocales() const = 0;
  virtual void setLocale(const QLocale& locale) = 0;
  virtual QList<Voice> availableVoices() const = 0;
  // The synthesiser's voice of that name and locale name; nothing changes when it has none.
  virtual void setVoice(const QString& name, const QString& localeName) = 0;
  // Back to the voice the synthesiser started with.
  virtual void clearVoice() = 0;
  // Qt's scales: rate and pitch −1..1 (0 normal), volume 0..1.
  virtual void setRate(double rate) = 0;
  virtual void setPitch(double pitch) = 0;
  virtual void setVolume(double volume) = 0;
};

enum class MediaStatus { NoMedia, Loading, Loaded, Stalled, Buffering, Buffered, EndOfMedia, Invalid };

// Plays one audio file through the default output.
class Player {
 public:
  virtual ~Player() = default;
  virtual void setSource(const QString& file) = 0;
  // A uri with a scheme (file:, http:): opened as it stands rather than as a path.
  virtual void setSourceUri(const QString& uri) = 0;
  virtual void play() = 0;
  virtual void pause() = 0;
  virtual void stop() = 0;
  virtual bool playing() const = 0;
  virtual qint64 position() const = 0;
  virtual qint64 duration() const = 0;
  virtual void setPosition(qint64 ms) = 0;
  // 0..1 on a linear scale, clamped; this player's own output only.
  virtual void setVolume(double volume) = 0;
  virtual double volume() const = 0;
  virtual MediaStatus mediaStatus() const = 0;
};

struct PlayerEvents {
  std::function<void()> playingChanged;
  std::function<void(qint64)> durationChanged;
  std::function<void(qint64)> positionChanged;
  std::function<void(MediaStatus)> mediaStatusChanged;
  // The player's own description of why the source cannot be played.
  std::function<void(const QString&)> errorOccurred;
};

// The default microphone in 16-bit samples.
class Microphone {
 public:
  virtual ~Microphone() = default;
  // The device the samples arrive on; null when the input could not be started.
  virtual QIODevice* start() = 0;
  virtual void stop() = 0;
};

enum class MicrophoneOutcome { Ready, NoDevice, FormatUnsupported };

// The module's one entry point gives this table.
struct Api {
  Speech* (*createSpeech)(std::function<void(SpeechState)> stateChanged);
  Player* (*createPlayer)(PlayerEvents events);
  // Null with the reason in `outcome` when there is no input or it lacks the format.
  Microphone* (*openMicrophone)(int sampleRate, int channels, MicrophoneOutcome* outcome);
};

using ApiFunction = const Api* (*)();
// The table's version is in the entry point's name (change both with any change above): a module
// of another build, left beside the app or installed while it runs, is refused rather than called.
inline constexpr const char* kApiSymbol = "corvelle_media_api_3";
inline constexpr const char* kFileName = "libcorvelle_media.so";

// The module file in `folder`; null with the reason in `error` otherwise.
const Api* loadIn(const QString& folder, QString* error = nullptr);

// The module beside the app's library, loaded once per process; later calls give the first
// outcome.
const Api* shared(QString* error = nullptr);

// Where the app's recorder, player and speech get the module; tests point it elsewhere.
inline const Api* (*source)(QString* error) = shared;

}  // namespace corvelle::app::media_module
