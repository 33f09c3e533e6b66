#pragma once

#include "voice/worker/voice_call_context.h"
#include "voice/worker/voice_enhancement.h"

#include <QDateTime>
#include <QList>
#include <QObject>
#include <QString>
#include <QVariantList>

#include <functional>
#include <memory>
#include <optional>

namespace corvelle::platform {
class Preferences;
}

namespace corvelle::app {

enum class VoiceCallState { idle, listening, thinking, speaking };
enum class VoiceIndicatorState { idle, listening, processing, speaking };
QString toString(VoiceCallState state);
VoiceIndicatorState indicatorStateFor(VoiceCallState state);

// The error or notice line of a call; the English text is voiceCallNoticeText, the screen shows
// the catalogue's.
enum class VoiceCallNotice {
  none,
  initFailed,
  initError,
  startError,
  recognitionError,
  noSpeech,
  noResponse,
  speechError
};
QString voiceCallNoticeText(VoiceCallNotice notice, const QString& detail = {});

struct VoiceTranscriptTurn {
  QString text;
  bool isUser = false;
  bool operator==(const VoiceTranscriptTurn&) const = default;
};

// The recogniser as the call drives it. Failures to start throw std::exception.
class VoiceCallRecognizer {
 public:
  virtual ~VoiceCallRecognizer() = default;
  // Once ready, later calls answer true at once and keep the first error callback.
  virtual bool initialize(std::function<void(const QString& message)> onError) = 0;
  virtual bool isListening() const = 0;
  virtual void stop() = 0;
  // The utterance ends on its own after `pauseForMs` of silence. Levels are in dB.
  virtual void listen(const QString& localeId, int pauseForMs, std::function<void(const QString&, bool)> onResult,
                      std::function<void(double)> onLevel) = 0;
};

// The synthesiser as the call drives it; one completion callback, run when an utterance ends
// (ok false when it ended in an error).
class VoiceCallSynth {
 public:
  virtual ~VoiceCallSynth() = default;
  virtual QVariantList voices() = 0;
  virtual QStringList languages() = 0;  // tags with "-", as "en-US"
  virtual void setLanguage(const QString& tag) = 0;
  virtual void setRate(double rate) = 0;
  virtual void setPitch(double pitch) = 0;
  virtual void setVolume(double volume) = 0;
  virtual void setVoice(const QString& name, const QString& locale) = 0;
  // The saved voice and speech settings of calls without a character.
  virtual void applyPreferredVoice(platform::Preferences& prefs) = 0;
  // 1 when the text was accepted.
  virtual int speak(const QString& text) = 0;
  virtual void stop() = 0;
  std::function<void(bool ok)> onComplete;
};

// Time and timers; tests drive a fake one.
class VoiceCallClock {
 public:
  virtual ~VoiceCallClock() = default;
  virtual QDateTime now() = 0;
  virtual void after(int ms, QObject* context, std::function<void()> run) = 0;
};
// Wall time and QTimer.
std::unique_ptr<VoiceCallClock> systemVoiceCallClock();

// What the loop uses outside the voice area, all injectable.
struct VoiceCallPorts {
  VoiceCallRecognizer* recognizer = nullptr;
  VoiceCallSynth* synth = nullptr;
  VoiceCallClock* clock = nullptr;
  platform::Preferences* prefs = nullptr;
  std::optional<QString> chatId;
  QColor fallbackAccent = QColor(0xFF6750A4);
  // One chat turn: (text, system addition, onStream(reply so far, done)). Not awaited.
  std::function<void(const QString&, const QString&, std::function<void(const QString&, bool)>)> send;
  // Whether the effective mode is the online server with a host set.
  std::function<bool()> onlineServerReady;
  // One non-streamed generate request to the online server: (prompt, keep-alive s, limit ms,
  // done(response or none)). done may never run; the loop keeps its own time limit.
  std::function<void(const QString&, qint64, int, std::function<void(std::optional<QString>)>)> repunctuate;
  std::function<std::optional<QDateTime>()> lastChatActivity;
  // The newest assistant message's text, empty when it is not text or there is none.
  std::function<QString()> newestAssistantText;
  std::function<void()> onVoiceInput;
  std::function<void()> onVoiceOutput;
};

// One hands-free call: listen, answer commands, send the words as a chat turn, speak the
// reply, listen again. Holds the flags the views are drawn from. UI thread.
class VoiceCallLoop : public QObject {
  Q_OBJECT
 public:
  static constexpr int kArmDelayMs = 800;
  static constexpr int kPollMs = 100;
  static constexpr int kSilenceMs = 4000;

  explicit VoiceCallLoop(VoiceCallPorts ports, QObject* parent = nullptr);
  ~VoiceCallLoop() override;

  // The screen was shown: start timer, context, opening line.
  void open();
  // The page closed: nothing runs any more.
  void close();
  bool shown() const { return _shown; }
  // The back gesture is refused while the reply is awaited.
  bool canGoBack() const { return !_awaitingReply; }

  void tap();
  void process();

  VoiceCallState state() const;
  bool callActive() const { return _callActive; }
  bool awaitingReply() const { return _awaitingReply; }
  bool replyReady() const { return _replyReady; }
  bool finalResult() const { return _finalResult; }
  bool micListening() const { return _micListening; }
  bool openingPending() const { return _openingPending; }
  bool openingSpoken() const { return _openingSpoken; }
  bool micArmed() const { return _micArmed; }
  bool sendNowRequested() const { return _sendNowRequested; }
  const QString& heardText() const { return _heardText; }
  const QString& replyText() const { return _replyText; }
  const QString& captionText() const { return _captionText; }
  const QString& errorText() const { return _errorText; }
  VoiceCallNotice notice() const { return _notice; }
  const QString& noticeDetail() const { return _noticeDetail; }
  double soundLevel() const { return _soundLevel; }
  const std::optional<VoiceCallContext>& callContext() const { return _callContext; }
  bool isCharacterCall() const { return _callContext && _callContext->isCharacterCall(); }
  const QList<VoiceTranscriptTurn>& transcript() const { return _transcript; }
  QDateTime callStartedAt() const { return _callStartedAt; }
  // Seconds since the call opened, on the loop's clock.
  qint64 elapsedSeconds() const;

  QString speechTextFor(const QString& text) const;
  QString captionTextFor(const QString& text) const;
  QString buildSystemPrompt() const;

 Q_SIGNALS:
  void changed();

 private:
  void later(int ms, std::function<void()> run);
  void rebuild() { Q_EMIT changed(); }
  void resolveCallContext();
  void maybeSpeakOpening();
  void releaseOpening();
  void armMic();
  bool ensureSpeechInitialized();
  void listenPhase(int turn);
  void poll(int turn);
  void afterListening(int turn);
  void sendPhase(int turn);
  void onStream(const QString& soFar, bool done);
  // Cleans the reply so far into the caption and shows it; answers the milliseconds it took.
  qint64 refreshCaption();
  static constexpr int kCaptionIntervalMs = 150;
  void speakReply();
  void speechFailed();
  void applyResolvedVoice(const ResolvedVoice& voice);
  void setNotice(VoiceCallNotice notice, const QString& detail = {});
  QString pref(const QString& key, const QString& fallback) const;

  VoiceCallPorts _ports;
  bool _shown = false;
  bool _callActive = false;
  bool _awaitingReply = false;
  bool _replyReady = false;
  bool _finalResult = true;
  QString _heardText;
  QString _replyText;
  QString _captionText;
  QString _errorText;
  VoiceCallNotice _notice = VoiceCallNotice::none;
  QString _noticeDetail;
  bool _sendNowRequested = false;
  bool _micListening = false;
  std::optional<VoiceCallContext> _callContext;
  double _soundLevel = 0;
  bool _openingSpoken = false;
  bool _openingPending = false;
  bool _readyToArm = false;
  bool _micArmed = false;
  QList<VoiceTranscriptTurn> _transcript;
  bool _turnLogged = false;
  QDateTime _callStartedAt;

  int _turn = 0;  // each turn's polls and steps end once a newer turn began
  QString _previousWords;
  QDateTime _lastChange;
  bool _silence = false;
  int _streamTurn = 0;
  bool _captionPending = false;
  QString _captionSource;
};

}  // namespace corvelle::app
