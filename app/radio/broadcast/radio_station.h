#pragma once

#include "radio/audio/radio_player.h"
#include "radio/broadcast/radio_queue.h"
#include "radio/dj/radio_host.h"
#include "radio/music/local_folder_source.h"
#include "radio/picker/track_picking.h"

#include <QCoroTask>
#include <QDateTime>
#include <QObject>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace corvelle::app {

class RadioLibraryDb;
class RadioTts;

enum class StationStartResult { started, emptyLibrary, sourceUnavailable };
// "StationStartResult." and the name.
QString toString(StationStartResult result);

// Runs the radio: checks the source and library, starts the first track, keeps one track
// queued ahead, crossfades into it shortly before the end, has the host's intro spoken over
// the start of a track, and answers skip, stop, rescan and folder changes. Made per start and
// disposed when it stops. UI thread.
class RadioStation : public QObject {
  Q_OBJECT
 public:
  using DjSettings = std::function<DjRuntimeConfig()>;
  using Clock = std::function<QDateTime()>;

  static constexpr std::chrono::seconds kQueueAhead{28};
  static constexpr std::chrono::seconds kChangeAt{8};
  static constexpr std::chrono::seconds kCrossfade{8};
  static constexpr std::chrono::seconds kNothingPlaying{180};
  static constexpr int kStartAttempts = 5;

  struct Parts {
    std::unique_ptr<LocalFolderSource> source;
    RadioLibraryDb* library = nullptr;  // open; outlives the station
    RadioPlayer* player = nullptr;
    bool ownsPlayer = false;
    std::unique_ptr<PickerChain> chain;
    RadioTts* speech = nullptr;  // outlives the station
    std::unique_ptr<RadioContextProvider> context;
    DjSettings djSettings;
    Clock clock = &QDateTime::currentDateTime;
    RadioRandom random = systemRandom();  // the fallback picker's
  };

  explicit RadioStation(Parts parts, QObject* parent = nullptr);
  ~RadioStation() override;

  QCoro::Task<StationStartResult> start();
  // True when a track was queued. A fast pick is a random one, without the model.
  QCoro::Task<bool> queueNext(bool preferFast = false);
  // A hard cut to the next track (a random one when none is queued); false during a change.
  QCoro::Task<bool> skip();
  // Completes when everything is silent; the queued tracks stay.
  QCoro::Task<> stop();
  // Stops and releases the player when the station owns it.
  QCoro::Task<> dispose();
  using ConfirmEmptying = std::function<QCoro::Task<bool>()>;
  // Scans the source again and replaces the library's tracks with the result. A scan that
  // finds nothing while the library holds tracks asks `confirmEmptying` first (when given);
  // a no leaves the library as it was.
  QCoro::Task<> rescan(RadioScanProgress onProgress = {}, ConfirmEmptying confirmEmptying = {});
  // Scans `source`; with tracks found they replace the library's and the source becomes the
  // station's. A failed or empty scan changes nothing. Playback goes on throughout.
  QCoro::Task<> switchSource(std::unique_ptr<LocalFolderSource> source, RadioScanProgress onProgress = {});

  std::optional<RadioTrack> nowPlaying() const { return _nowPlaying; }
  const RadioQueue& queue() const { return _queue; }
  const LocalFolderSource& source() const { return *_source; }
  int queuedCount() const { return _queuedCount; }
  bool stopped() const { return _stopped; }
  bool speaking() const { return _speaking; }
  const PickerChain& chain() const { return *_chain; }

 Q_SIGNALS:
  void nowPlayingChanged();
  // A line of the DJ log was added or gained its intro.
  void logChanged();
  // A track was queued to play next.
  void queueChanged();
  // Speech over the music began or ended.
  void speakingChanged(bool speaking);

 private:
  QCoro::Task<> onPosition(qint64 ms);
  QCoro::Task<> onEnded();
  QCoro::Task<> advance(bool hardCut);
  QCoro::Task<> airPendingIntro(bool wait);
  QCoro::Task<> speakIntro(std::shared_ptr<bool> alive, QString intro);
  QCoro::Task<bool> fallbackPick(const QList<RadioTrack>& tracks, const QList<RadioTrack>& recent);
  QCoro::Task<> scanInto(LocalFolderSource& source, RadioScanProgress onProgress, ConfirmEmptying confirm = {});
  QCoro::Task<> waitForAdvance();
  void listen();
  void setNowPlaying(std::optional<RadioTrack> track);
  void finishAdvance();

  std::unique_ptr<LocalFolderSource> _source;
  RadioLibraryDb* _library;
  RadioPlayer* _player;
  bool _ownsPlayer;
  std::unique_ptr<PickerChain> _chain;
  ShufflePicker _fallback;
  RadioTts* _speech;
  std::unique_ptr<RadioContextProvider> _context;
  DjSettings _djSettings;
  Clock _clock;
  std::chrono::milliseconds _lastPickTime{0};
  std::optional<QString> _pendingIntro;
  int _queuedCount = 0;
  RadioQueue _queue;
  bool _nextQueued = false;
  int _picking = 0;  // picks under way (a fast one may run beside a slow one)
  bool _advancing = false;
  bool _stopped = false;
  bool _speaking = false;
  bool _disposed = false;
  std::vector<std::function<void(bool)>> _advanceWaiters;
  QMetaObject::Connection _positionConnection;
  QMetaObject::Connection _endConnection;
  std::optional<RadioTrack> _nowPlaying;
  std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
};

}  // namespace corvelle::app
