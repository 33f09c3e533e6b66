/*
 * Runs a spoken conversation as a chain of timed steps on one object. process() starts a turn,
 * listenPhase() and poll() gather words, afterListening() handles spoken commands or passes the
 * words on, sendPhase() sends them, onStream() follows the reply and speakReply() voices it before
 * the next turn. The steps share a few flags, from which state() derives what the page shows, and
 * a turn number that makes polls and recognised words of an older turn drop out. open() must come
 * first, because process() does nothing until the call is shown. Time, speech, preferences and
 * chat are reached through the ports passed to the constructor.
 */
#include "voice/voice_call_loop.h"

#include "characters/character_manager.h"
#include "chat_turns/thinking_parser.h"
#include "platform/preferences.h"
#include "voice/worker/tts_voice_quality.h"
#include "voice/worker/voice_speech_text.h"

#include <QElapsedTimer>
#include <QPointer>
#include <QTimer>

#include <algorithm>
#include <cmath>
#include <exception>

namespace corvelle::app {

namespace {

class SystemClock : public VoiceCallClock {
 public:
  QDateTime now() override { return QDateTime::currentDateTimeUtc(); }
  void after(int ms, QObject* context, std::function<void()> run) override {
    // The context object ties the timer to its owner: Qt drops the callback if the context is
    // destroyed before the time is up.
    QTimer::singleShot(ms, context, std::move(run));
  }
};

// Goes in front of the recognised words, separated by a blank line, when afterListening() asks for
// punctuation.
const QString kPunctuationPrompt = QStringLiteral(
    "Add punctuation and syntax to the following sentence. You must not change order of words or a word in itself! "
    "You must not add any word or phrase or remove one! Do not change between formal and personal form, keep the "
    "original one!");

}  // namespace

std::unique_ptr<VoiceCallClock> systemVoiceCallClock() { return std::make_unique<SystemClock>(); }

QString toString(VoiceCallState state) {
  // Indexed by the enum's numeric value, so the order here must match the order of the
  // enumerators.
  static const char* names[] = {"idle", "listening", "thinking", "speaking"};
  return QStringLiteral("VoiceCallState.") + QLatin1String(names[static_cast<int>(state)]);
}

VoiceIndicatorState indicatorStateFor(VoiceCallState state) {
  switch (state) {
    case VoiceCallState::idle:
      return VoiceIndicatorState::idle;
    case VoiceCallState::listening:
      return VoiceIndicatorState::listening;
    case VoiceCallState::thinking:
      return VoiceIndicatorState::processing;
    case VoiceCallState::speaking:
      return VoiceIndicatorState::speaking;
  }
  // The switch has no default label, which lets a compiler warn about an unhandled enumerator;
  // this return covers a value outside the enum.
  return VoiceIndicatorState::idle;
}

// Only the three error notices that end in a colon use the detail; the others ignore it.
QString voiceCallNoticeText(VoiceCallNotice notice, const QString& detail) {
  switch (notice) {
    case VoiceCallNotice::none:
      return {};
    case VoiceCallNotice::initFailed:
      return QStringLiteral("Failed to initialize speech recognition");
    case VoiceCallNotice::initError:
      return QStringLiteral("Initialization error: ") + detail;
    case VoiceCallNotice::startError:
      return QStringLiteral("Error starting recognition: ") + detail;
    case VoiceCallNotice::recognitionError:
      return QStringLiteral("Recognition error: ") + detail;
    case VoiceCallNotice::noSpeech:
      return QStringLiteral("No speech detected. Tap the mic to try again.");
    case VoiceCallNotice::noResponse:
      return QStringLiteral("No response received");
    case VoiceCallNotice::speechError:
      return QStringLiteral("Text-to-speech error");
  }
  return {};
}

// Sets the notice, its detail and the derived text together so they cannot disagree. Passing none
// empties the text.
void VoiceCallLoop::setNotice(VoiceCallNotice notice, const QString& detail) {
  _notice = notice;
  _noticeDetail = detail;
  _errorText = voiceCallNoticeText(notice, detail);
}

VoiceCallLoop::VoiceCallLoop(VoiceCallPorts ports, QObject* parent) : QObject(parent), _ports(std::move(ports)) {}

VoiceCallLoop::~VoiceCallLoop() {
  // The completion handlers capture a bare this, so the synthesiser must not keep one after this
  // object is gone.
  if (_ports.synth) _ports.synth->onComplete = {};
}

// The order of the tests is the priority. An inactive call is idle whatever the other flags say,
// and an awaited reply wins over a ready one. While a reply is being voiced _replyReady is already
// false, and it is _finalResult, still true from the listening phase, that keeps the state at
// speaking until listenPhase() resets it.
VoiceCallState VoiceCallLoop::state() const {
  if (!_callActive) return VoiceCallState::idle;
  if (_awaitingReply) return VoiceCallState::thinking;
  if (_replyReady || _finalResult) return VoiceCallState::speaking;
  return VoiceCallState::listening;
}

// Delayed steps go through here so that none runs on a destroyed loop. The delay does not check
// whether the call is still shown or the turn is current; each callback, or the method it calls,
// has to do that.
void VoiceCallLoop::later(int ms, std::function<void()> run) {
  QPointer<VoiceCallLoop> self(this);
  _ports.clock->after(ms, this, [self, run = std::move(run)]() {
    if (self) run();
  });
}

QString VoiceCallLoop::pref(const QString& key, const QString& fallback) const {
  return _ports.prefs ? _ports.prefs->getString(key, fallback) : fallback;
}

QString VoiceCallLoop::speechTextFor(const QString& text) const {
  return voice_speech_text::cleanTextForSpeech(text, isCharacterCall());
}

// Character calls have a cleaner of their own for captions, so caption and spoken text may differ
// there.
QString VoiceCallLoop::captionTextFor(const QString& text) const {
  return isCharacterCall() ? voice_speech_text::cleanTextForCaption(text) : voice_speech_text::cleanTextForSpeech(text);
}

// Preferences and the conversation mode are read again for each message, so a change made during a
// call applies from the next one sent.
QString VoiceCallLoop::buildSystemPrompt() const {
  const bool limit = _ports.prefs ? _ports.prefs->getBool(QStringLiteral("voiceLimitLanguage"), true) : true;
  return voice_prompt::buildVoiceSystemPrompt(isCharacterCall(), limit, VoiceEnhancementManager::getModeSystemPrompt(),
                                              pref(QStringLiteral("voiceLanguage"), QStringLiteral("en_US")));
}

qint64 VoiceCallLoop::elapsedSeconds() const {
  // A clock set back during the call would give a negative difference; it is shown as 0.
  return _callStartedAt.isValid() ? std::max<qint64>(0, _callStartedAt.secsTo(_ports.clock->now())) : 0;
}

void VoiceCallLoop::open() {
  _shown = true;
  _callStartedAt = _ports.clock->now();
  // The microphone is armed once two things have happened, in either order: this delay has passed
  // and the opening line is finished or skipped. If the opening is still pending here,
  // releaseOpening() arms it later; if the opening ended first, this callback does.
  later(kArmDelayMs, [this]() {
    if (!_shown) return;
    _readyToArm = true;
    if (!_openingPending) armMic();
  });
  resolveCallContext();
}

void VoiceCallLoop::close() {
  if (!_shown) return;
  _shown = false;
  _callActive = false;
  _micListening = false;
  // Makes every pending poll, listening or sending step of the current turn stale.
  ++_turn;
  if (_ports.recognizer && _ports.recognizer->isListening()) _ports.recognizer->stop();
  if (_ports.synth) {
    // Cleared before stop() so that stopping cannot run a completion that would carry the call on.
    _ports.synth->onComplete = {};
    _ports.synth->stop();
  }
}

void VoiceCallLoop::resolveCallContext() {
  // Set before anything else so that the arming delay cannot open the microphone ahead of a
  // character's opening line.
  _openingPending = _ports.chatId && !_ports.chatId->isEmpty() && CharacterManager::boundCharacterId(*_ports.chatId);
  QList<TtsVoiceOption> voices;
  try {
    if (_ports.synth) voices = parseVoices(_ports.synth->voices());
  } catch (const std::exception&) {
    // Without a voice list the context is still built, from an empty one, and the call goes on.
    voices.clear();
  }
  if (!_shown) return;
  _callContext = VoiceCallContext::fromChat(voices, _ports.chatId, _ports.fallbackAccent,
                                            pref(QStringLiteral("voiceLanguage"), QStringLiteral("en_US")));
  rebuild();
  maybeSpeakOpening();
}

// Speaks the newest assistant message when a character call opens, at most once. Each path that
// does not leave speech running has to end in releaseOpening(), or the microphone would never be
// armed. The call is not active yet, so state() stays idle while the opening is heard.
void VoiceCallLoop::maybeSpeakOpening() {
  if (_openingSpoken || !isCharacterCall()) return releaseOpening();
  const std::optional<QDateTime> last =
      _ports.chatId && _ports.lastChatActivity ? _ports.lastChatActivity() : std::nullopt;
  if (!voice_opening::shouldSpeakOpening(last, _ports.clock->now())) return releaseOpening();
  const QString visible =
      ThinkingParser::removeThinking(_ports.newestAssistantText ? _ports.newestAssistantText() : QString());
  if (visible.trimmed().isEmpty()) return releaseOpening();
  _openingSpoken = true;
  const QString caption = captionTextFor(visible);
  const QString speech = speechTextFor(visible);
  _captionText = caption;
  _transcript.append({caption, false});
  rebuild();
  // The caption and transcript entry are kept even if cleaning leaves nothing to say aloud.
  if (speech.trimmed().isEmpty() || !_ports.synth) return releaseOpening();
  try {
    applyResolvedVoice(_callContext->voice);
    _ports.synth->onComplete = [this](bool) {
      _ports.synth->onComplete = {};
      if (_shown) releaseOpening();
    };
    // speak() returns 1 when the text is accepted. For any other result the handler is removed and
    // the opening released here instead.
    if (_ports.synth->speak(speech) != 1) {
      _ports.synth->onComplete = {};
      releaseOpening();
    }
  } catch (const std::exception&) {
    releaseOpening();
  }
}

void VoiceCallLoop::releaseOpening() {
  _openingPending = false;
  if (_readyToArm) armMic();
}

// Acts once per loop; later turns call process() directly.
void VoiceCallLoop::armMic() {
  if (_micArmed) return;
  _micArmed = true;
  process();
}

// Needs a synthesiser; callers check for one first. Only a failing setVoice() is absorbed here,
// while errors from the rate or pitch reach the caller's own handler.
void VoiceCallLoop::applyResolvedVoice(const ResolvedVoice& voice) {
  _ports.synth->setRate(voice.rate);
  _ports.synth->setPitch(voice.pitch);
  if (voice.name && !voice.name->isEmpty()) {
    try {
      QString locale = voice.locale;
      // Turns a locale such as en_US into en-US on a local copy.
      _ports.synth->setVoice(*voice.name, locale.replace(QLatin1Char('_'), QLatin1Char('-')));
    } catch (const std::exception&) {
      // The synthesiser's current voice speaks.
    }
  }
}

bool VoiceCallLoop::ensureSpeechInitialized() {
  try {
    // Thrown inside the try so that a missing recogniser is reported through the same initError
    // notice as a failing one.
    if (!_ports.recognizer) throw std::runtime_error("no speech recogniser");
    QPointer<VoiceCallLoop> self(this);
    // The recogniser can report an error long after this call returns, hence the guarded pointer
    // and the check that the call is still shown. Clearing _micListening makes the next poll()
    // leave its loop.
    const bool ready = _ports.recognizer->initialize([self](const QString& message) {
      if (!self || !self->_shown) return;
      self->setNotice(VoiceCallNotice::recognitionError, message);
      self->_callActive = false;
      self->_micListening = false;
      self->rebuild();
    });
    if (ready) return true;
    if (_shown) {
      setNotice(VoiceCallNotice::initFailed);
      rebuild();
    }
    return false;
  } catch (const std::exception& e) {
    if (_shown) {
      setNotice(VoiceCallNotice::initError, QString::fromUtf8(e.what()));
      rebuild();
    }
    return false;
  }
}

void VoiceCallLoop::process() {
  if (!_shown) return;
  // The new number cuts off whatever is left of the previous turn; the steps below carry it along
  // and compare it with _turn.
  const int turn = ++_turn;
  setNotice(VoiceCallNotice::none);
  _turnLogged = false;
  if (!ensureSpeechInitialized()) return;
  if (_ports.recognizer->isListening()) {
    _ports.recognizer->stop();
    // A recogniser that was still running gets 300 ms to wind down before it is asked to listen
    // again.
    later(300, [this, turn]() { listenPhase(turn); });
    return;
  }
  listenPhase(turn);
}

void VoiceCallLoop::listenPhase(int turn) {
  if (turn != _turn || !_shown) return;
  _callActive = true;
  // Must be reset here, or state() would report speaking instead of listening.
  _finalResult = false;
  _micListening = true;
  setNotice(VoiceCallNotice::none);
  _captionText.clear();
  rebuild();
  _previousWords.clear();
  _heardText.clear();
  QPointer<VoiceCallLoop> self(this);
  try {
    _ports.recognizer->listen(
        pref(QStringLiteral("voiceLanguage"), QStringLiteral("en-US")), kSilenceMs,
        [self, turn](const QString& words, bool final) {
          // Drops words that arrive after a newer turn began, after the call ended, or after a tap
          // or poll() closed the listening phase.
          if (!self || turn != self->_turn || !self->_callActive || !self->_micListening) return;
          if (final && !words.isEmpty() && self->_ports.onVoiceInput) self->_ports.onVoiceInput();
          self->_finalResult = final;
          self->_heardText = words;
          self->setNotice(VoiceCallNotice::none);
          self->rebuild();
        },
        [self](double level) {
          if (!self || !self->_shown || !self->_micListening) return;
          // Maps -50 to 0 and 0 to 1, clamping outside that range: -20 becomes 0.6. A level that
          // is not finite counts as 0.
          self->_soundLevel = std::isfinite(level) ? std::clamp((level + 50.0) / 50.0, 0.0, 1.0) : 0.0;
          self->rebuild();
        });
  } catch (const std::exception& e) {
    setNotice(VoiceCallNotice::startError, QString::fromUtf8(e.what()));
    _callActive = false;
    _micListening = false;
    rebuild();
    return;
  }
  _lastChange = _ports.clock->now();
  _silence = false;
  later(kPollMs, [this, turn]() { poll(turn); });
}

void VoiceCallLoop::poll(int turn) {
  if (turn != _turn) return;
  const QDateTime now = _ports.clock->now();
  // Silence is measured from the last change in the words, not from the start of the turn. Before
  // the first word it runs from the moment listenPhase() started the recogniser.
  if (_heardText != _previousWords) _lastChange = now;
  _silence = _lastChange.msecsTo(now) >= kSilenceMs;
  _previousWords = _heardText;
  // Polling goes on only while nothing has ended the phase: no final result, no tap or error, no
  // silence. close() needs no test here because it changes _turn.
  if (!_finalResult && _callActive && _micListening && !_silence) {
    later(kPollMs, [this, turn]() { poll(turn); });
    return;
  }
  afterListening(turn);
}

void VoiceCallLoop::afterListening(int turn) {
  _micListening = false;
  _soundLevel = 0;
  // Reached without a final result, or after silence. Silence discards the words heard. The turn
  // then ends idle unless a tap asked to send, in which case it goes on with the words that are
  // left.
  if (!_finalResult || _silence) {
    _finalResult = true;
    try {
      _ports.recognizer->stop();
    } catch (const std::exception&) {
    }
    if (_silence) {
      _heardText.clear();
      rebuild();
    }
    if (!_sendNowRequested) {
      _callActive = false;
      rebuild();
      return;
    }
    _sendNowRequested = false;
    rebuild();
  }
  if (_heardText.isEmpty()) {
    if (_shown) {
      _callActive = false;
      setNotice(VoiceCallNotice::noSpeech);
      rebuild();
    }
    return;
  }
  // A command that stops the call or has a response to speak is dealt with here and never reaches
  // the chat.
  if (const auto result = VoiceEnhancementManager::processVoiceCommand(_heardText); result && result->handled) {
    if (result->shouldStop) {
      _callActive = false;
      _micListening = false;
      if (_ports.synth) {
        _ports.synth->onComplete = {};
        _ports.synth->stop();
      }
      rebuild();
      return;
    }
    if (result->response) {
      QString speech = *result->response;
      QString caption = speech;
      // "repeat" gives the stored reply as streamed: it is spoken as a reply is.
      if (result->repeatsReply) {
        const QString visible = ThinkingParser::removeThinking(speech);
        speech = speechTextFor(visible);
        caption = captionTextFor(visible);
      }
      _replyText = caption;
      _captionText = caption;
      rebuild();
      if (!_ports.synth) {
        _callActive = false;
        rebuild();
        return;
      }
      auto* prefs = _ports.prefs;
      _ports.synth->setRate(prefs ? prefs->getDouble(QStringLiteral("ttsSpeechRate"), 0.5) : 0.5);
      _ports.synth->setPitch(prefs ? prefs->getDouble(QStringLiteral("ttsPitch"), 1.0) : 1.0);
      _ports.synth->setVolume(prefs ? prefs->getDouble(QStringLiteral("ttsVolume"), 0.8) : 0.8);
      const bool again = result->shouldContinueListening;
      _ports.synth->onComplete = [this, again](bool) {
        _ports.synth->onComplete = {};
        _callActive = false;
        rebuild();
        if (again) later(500, [this]() { process(); });
      };
      if (speech.trimmed().isEmpty() || _ports.synth->speak(speech) != 1) {
        // Nothing will be spoken, so the completion is run by hand to end the turn and, if asked,
        // listen again. It is moved out first because it clears the synthesiser's handler while it
        // runs. If speak() already ran it, it is empty and is not run twice.
        auto done = std::move(_ports.synth->onComplete);
        if (done) done(false);
      }
      return;
    }
    if (!result->shouldContinueListening) {
      _callActive = false;
      rebuild();
      return;
    }
  }
  _replyText.clear();
  // From here state() is thinking, and tap() does nothing until the reply is complete.
  _awaitingReply = true;
  rebuild();
  const bool punctuate = _ports.prefs ? _ports.prefs->getBool(QStringLiteral("aiPunctuation"), true) : true;
  if (!punctuate || !_ports.repunctuate || !_ports.onlineServerReady || !_ports.onlineServerReady()) {
    sendPhase(turn);
    return;
  }
  const double multiplier = _ports.prefs ? _ports.prefs->getDouble(QStringLiteral("timeoutMultiplier"), 1.0) : 1.0;
  // Ten seconds times the multiplier, rounded to whole seconds: 1.25 gives 12.5, rounded to 13, so
  // 13000 ms. The clamp keeps the limit between 1 and 300 seconds, and a multiplier that is not
  // finite counts as 1.
  const int limitMs =
      int(std::lround(10.0 * (std::isfinite(multiplier) ? std::clamp(multiplier, 0.1, 30.0) : 1.0))) * 1000;
  bool ok = false;
  qint64 keepAlive = pref(QStringLiteral("keepAlive"), QStringLiteral("300")).toLongLong(&ok);
  // Text that is not a whole number falls back to 300.
  if (!ok) keepAlive = 300;
  // Shared by the time limit and the answer below. Whichever comes first clears it and sends the
  // message; the other then finds it false and does nothing, so the message goes out once.
  auto pending = std::make_shared<bool>(true);
  QPointer<VoiceCallLoop> self(this);
  later(limitMs, [this, pending, turn]() {
    if (!*pending) return;
    *pending = false;
    sendPhase(turn);
  });
  _ports.repunctuate(kPunctuationPrompt + QStringLiteral("\n\n") + _heardText, keepAlive, limitMs,
                     [self, pending, turn](std::optional<QString> response) {
                       if (!self || !*pending) return;
                       *pending = false;
                       // Without an answer the words are sent as they were heard.
                       if (response && self->_shown) {
                         self->_heardText = *response;
                         self->rebuild();
                       }
                       self->sendPhase(turn);
                     });
}

void VoiceCallLoop::sendPhase(int turn) {
  if (!_shown || turn != _turn || !_ports.send) return;
  // Marks which stream may still update the call. onStream() sets it to 0 when the reply is
  // complete, so that later pieces no longer match.
  _streamTurn = turn;
  // A caption timer left from an earlier stream returns without clearing this flag, so it is reset
  // for the new one.
  _captionPending = false;
  QPointer<VoiceCallLoop> self(this);
  _ports.send(_heardText, buildSystemPrompt(), [self, turn](const QString& soFar, bool done) {
    if (self && turn == self->_streamTurn) self->onStream(soFar, done);
  });
}

void VoiceCallLoop::onStream(const QString& soFar, bool done) {
  if (!_shown) return;
  _replyText = soFar;
  if (!done) {
    // Each piece carries the whole reply so far: cleaning all of it again for every piece is
    // quadratic on a long reply, so while it streams the caption catches up now and then.
    if (_captionPending) return;
    const qint64 cost = refreshCaption();
    _captionPending = true;
    const int turn = _streamTurn;
    // The pause is four times what the last refresh took, so that refreshing stays a small share
    // of the time. It is never below kCaptionIntervalMs nor above two seconds: a refresh of 600 ms
    // would ask for 2400 and gets 2000.
    later(int(std::clamp<qint64>(cost * 4, kCaptionIntervalMs, 2000)), [this, turn]() {
      if (turn != _streamTurn || !_awaitingReply) return;
      _captionPending = false;
      // Pieces that arrived during the pause were only stored. If there were some, this refreshes
      // the caption and starts another pause; otherwise the next piece does.
      if (_captionSource != _replyText) onStream(_replyText, false);
    });
    return;
  }
  const QString visible = ThinkingParser::removeThinking(soFar);
  // Done whether or not a pause is running, so the caption ends on the complete reply.
  refreshCaption();
  _streamTurn = 0;
  _awaitingReply = false;
  _replyReady = true;
  // A reply that holds nothing beyond its thinking part counts as no response.
  if (visible.trimmed().isEmpty()) {
    _heardText.clear();
    _callActive = false;
    _replyReady = false;
    setNotice(VoiceCallNotice::noResponse);
    rebuild();
    return;
  }
  if (!_turnLogged) {
    _turnLogged = true;
    _transcript.append({_heardText, true});
    _transcript.append({captionTextFor(visible), false});
  }
  later(1000, [this]() { speakReply(); });
}

// Returns the milliseconds spent, the redraw included, from which onStream() sets its pace.
qint64 VoiceCallLoop::refreshCaption() {
  QElapsedTimer spent;
  spent.start();
  _captionSource = _replyText;
  _captionText = captionTextFor(ThinkingParser::removeThinking(_replyText));
  rebuild();
  return spent.elapsed();
}

void VoiceCallLoop::speakReply() {
  if (!_shown) return;
  QString language = pref(QStringLiteral("voiceLanguage"), QStringLiteral("en_US"));
  language.replace(QLatin1Char('_'), QLatin1Char('-'));
  const QStringList languages = _ports.synth ? _ports.synth->languages() : QStringList();
  // Without a synthesiser the list is empty, so this branch also protects the calls below. The
  // reply stays on screen as a caption for two seconds and listening starts again without speech.
  if (!languages.contains(language)) {
    later(2000, [this]() {
      _callActive = false;
      _replyReady = false;
      rebuild();
      process();
    });
    return;
  }
  try {
    _ports.synth->setLanguage(language);
    // A character call speaks with the voice resolved for its character, other calls with the one
    // from the preferences.
    if (isCharacterCall()) {
      applyResolvedVoice(_callContext->voice);
      _ports.synth->setVolume(_ports.prefs ? _ports.prefs->getDouble(QStringLiteral("ttsVolume"), 0.8) : 0.8);
    } else if (_ports.prefs) {
      _ports.synth->applyPreferredVoice(*_ports.prefs);
    }
    _ports.synth->onComplete = [this](bool ok) {
      _ports.synth->onComplete = {};
      if (!ok) return speechFailed();
      _callActive = false;
      _replyReady = false;
      rebuild();
      later(500, [this]() {
        // The preference is read when the delay is over, so switching voice mode off during the
        // reply still prevents the next turn.
        if (_ports.prefs && _ports.prefs->getBool(QStringLiteral("voiceModeEnabled"), false)) process();
      });
    };
    const QString speech = speechTextFor(ThinkingParser::removeThinking(_replyText));
    // The reply is stored as received, thinking part included, which is why a repeat strips and
    // cleans it again in afterListening().
    VoiceEnhancementManager::addExchange(_heardText, _replyText);
    // Cleared before speaking so that tap() can cut the speech off; with the flag set, tap()
    // ignores an active call.
    _replyReady = false;
    rebuild();
    if (_ports.synth->speak(speech) != 1) throw std::runtime_error("the synthesiser refused the text");
    if (_ports.onVoiceOutput) _ports.onVoiceOutput();
  } catch (const std::exception&) {
    // Removed first so that a late completion cannot report the same failure again.
    if (_ports.synth) _ports.synth->onComplete = {};
    speechFailed();
  }
}

void VoiceCallLoop::speechFailed() {
  setNotice(VoiceCallNotice::speechError);
  rebuild();
  // Leaves the notice up for two seconds; process() then clears it and starts a new turn, whether
  // or not voice mode is enabled.
  later(2000, [this]() {
    _callActive = false;
    _replyReady = false;
    rebuild();
    process();
  });
}

// While listening or speaking, a tap cuts the phase short; when idle, it starts a turn. It does
// nothing while a reply is awaited, or is ready but not yet being spoken in an active call.
void VoiceCallLoop::tap() {
  if (_callActive && !_awaitingReply && !_replyReady) {
    // Read by afterListening(), which the next poll() reaches because the flags below end its
    // loop. Words the recogniser delivers after this point are dropped, so what was heard before
    // the tap is sent.
    _sendNowRequested = true;
    _callActive = false;
    _micListening = false;
    _replyReady = false;
    if (_ports.recognizer && _ports.recognizer->isListening()) _ports.recognizer->stop();
    if (_ports.synth) {
      // A tap that cuts speech off leaves the call idle: no completion starts a turn.
      _ports.synth->onComplete = {};
      _ports.synth->stop();
    }
    rebuild();
    return;
  }
  if (!_callActive && !_awaitingReply) {
    if (_ports.synth) {
      // An opening line may still be playing; it is silenced without its completion, and process()
      // starts the turn in place of armMic().
      _ports.synth->onComplete = {};
      _ports.synth->stop();
    }
    process();
  }
}

}  // namespace corvelle::app
