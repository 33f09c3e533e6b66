/*
 * Binds the call loop's ports to the app's own speech engines, chat sender and online server.
 * appVoiceCall builds the two speech adapters and the clock, then fills the ports with raw
 * pointers to them and with functions that mostly read session and message state when called. Each
 * adapter keeps a flag for the work it started itself, and that flag decides whether a stop or an
 * end report concerns this call. Chat turns and generate requests run detached and answer through
 * callbacks.
 */
#include "voice/voice_call_ports.h"

#include "app_services/media.h"
#include "chat_session/session_state.h"
#include "chat_turns/sender.h"
#include "conversation/composer_dictation.h"
#include "local_inference/inference_manager.h"
#include "local_inference/local_inference.h"
#include "platform/detach.h"
#include "platform/preferences.h"
#include "servers/server_http.h"
#include "telemetry/firebase_analytics_manager.h"
#include "voice/voice_services.h"
#include "voice/worker/tts_voice_apply.h"
#include "voice/worker/tts_voice_quality.h"

#include <nlohmann/json.hpp>

#include <stdexcept>

namespace corvelle::app {

namespace {

using ojson = nlohmann::ordered_json;

// Auto counts as online only while no local model is loaded: with a host set, Auto plus a loaded
// model gives false, and Online gives true either way. A host of blanks counts as none.
bool onlineServerReady() {
  const QString host = session().ollamaHost.value_or(QString()).trimmed();
  if (host.isEmpty() || !InferenceManager::instance().isInitialized()) return false;
  const InferenceMode mode = InferenceManager::instance().config().mode;
  return mode == InferenceMode::Online || (mode == InferenceMode::Auto && !LocalInference::instance().isModelLoaded());
}

HeaderMap serverHeaders() {
  HeaderMap headers;
  // With exceptions off, malformed JSON yields a discarded value that is not an object, so the
  // request goes out with the content type alone. Entries that are not strings are skipped.
  const ojson parsed = ojson::parse(session().hostHeadersJson.toStdString(), nullptr, false);
  if (parsed.is_object())
    for (const auto& [name, value] : parsed.items())
      if (value.is_string())
        headers.insert(QString::fromStdString(name), QString::fromStdString(value.get<std::string>()));
  headers.insert(QStringLiteral("Content-Type"), QStringLiteral("application/json"));
  return headers;
}

// The parameters are taken by value because the coroutine can outlive the caller's strings once it
// suspends.
QCoro::Task<> generateOnce(QString prompt, qint64 keepAlive, int limitMs,
                           std::function<void(std::optional<QString>)> done) {
  std::optional<QString> result;
  try {
    const QString host = session().ollamaHost.value_or(QString()).trimmed();
    const QUrl url(serverBase(host) + QStringLiteral("/api/generate"));
    // A host that gives no valid http or https address sends nothing and still reaches done, with
    // an empty result.
    if (url.isValid() && (url.scheme() == QLatin1String("http") || url.scheme() == QLatin1String("https"))) {
      const ojson body = {{"model", session().currentModelName.value_or(QString()).toStdString()},
                          {"prompt", prompt.toStdString()},
                          {"stream", false},
                          {"keep_alive", keepAlive}};
      auto requesting = serverRequest("POST", url, serverHeaders(), QByteArray::fromStdString(body.dump()),
                                      std::chrono::milliseconds(limitMs));
      const ServerResponse response = co_await std::move(requesting);
      if (response.status == 200) {
        const ojson reply = ojson::parse(response.body.toStdString(), nullptr, false);
        if (reply.is_object())
          if (const auto field = reply.find("response"); field != reply.end() && field->is_string())
            result = QString::fromStdString(field->get<std::string>());
      }
    }
  } catch (const std::exception&) {
    result.reset();
  }
  // Placed after the try so that a bad address, another status, an unreadable body and an
  // exception all report here as no result.
  if (done) done(result);
}

}  // namespace

RecognizerForCall::~RecognizerForCall() {
  *_alive = false;
  // Stops the recogniser only if this adapter has a session running, since the engine is not owned
  // here.
  if (_listening && _recognizer) _recognizer->stop();
}

// Ready means only that a recogniser exists; a microphone that cannot be opened shows up later, as
// the exception from listen().
bool RecognizerForCall::initialize(std::function<void(const QString&)>) { return _recognizer != nullptr; }

void RecognizerForCall::stop() {
  if (_recognizer && _listening) _recognizer->stop();
  _listening = false;
}

void RecognizerForCall::listen(const QString&, int pauseForMs, std::function<void(const QString&, bool)> onResult,
                               std::function<void(double)> onLevel) {
  if (!_recognizer) throw std::runtime_error("no speech recogniser");
  SpeechRecognizer::Options options;
  options.partialResults = true;
  options.pauseForMs = pauseForMs;
  // The recogniser may hold these callbacks longer than this adapter lives; a weak pointer lets
  // them notice that without prolonging anything.
  std::weak_ptr<bool> alive = _alive;
  // The ring and the waveform follow the microphone.
  if (onLevel)
    options.onSoundLevel = [alive, onLevel](double db) {
      if (!alive.expired()) onLevel(db);
    };
  // Set before the start, because a final result delivered inside listen() clears it and a later
  // assignment would wrongly turn it on again.
  _listening = true;
  const bool started = _recognizer->listen(options, [this, alive, onResult](const QString& words, bool final) {
    if (alive.expired()) return;
    // Cleared before the handler runs, so the handler sees the utterance as over and can start a
    // new one without its flag being overwritten.
    if (final) _listening = false;
    if (onResult) onResult(words, final);
  });
  if (!started) {
    _listening = false;
    throw std::runtime_error("the microphone could not be opened");
  }
}

SynthForCall::SynthForCall(MediaSpeech* speech, QObject* parent) : QObject(parent), _speech(speech) {
  if (!_speech) return;
  connect(_speech, &MediaSpeech::utteranceEnded, this, [this](bool spoken) {
    // Ends that arrive with nothing pending, such as after stop(), are dropped.
    if (!_pending) return;
    // Cleared first because the completion may call speak(), which sets it again for the next
    // utterance.
    _pending = false;
    // Runs a copy, so a handler that replaces onComplete does not destroy itself while running.
    if (auto done = onComplete) done(spoken);
  });
}

QVariantList SynthForCall::voices() { return _speech ? platformVoiceMaps(*_speech) : QVariantList(); }

QStringList SynthForCall::languages() {
  QStringList tags;
  if (_speech)
    for (const QLocale& locale : _speech->availableLocales())
      tags << locale.name().replace(QLatin1Char('_'), QLatin1Char('-'));
  return tags;
}

void SynthForCall::setLanguage(const QString& tag) {
  if (_speech) _speech->setLocale(QLocale(QString(tag).replace(QLatin1Char('-'), QLatin1Char('_'))));
}
// The call keeps the app's scales (rate 0..1, pitch 0.5..2).
void SynthForCall::setRate(double rate) {
  if (_speech) _speech->setSpeechRate(rate);
}
void SynthForCall::setPitch(double pitch) {
  if (_speech) _speech->setSpeechPitch(pitch);
}
void SynthForCall::setVolume(double volume) {
  if (_speech) _speech->setVolume(volume);
}
void SynthForCall::setVoice(const QString& name, const QString& locale) {
  if (_speech) _speech->setVoice(name, locale);
}
void SynthForCall::applyPreferredVoice(platform::Preferences& prefs) {
  if (_speech) app::applyPreferredVoice(*_speech, prefs);
}

int SynthForCall::speak(const QString& text) {
  if (!_speech || !_speech->available()) return 0;
  _pending = true;  // before: the end may be reported inside speak()
  if (_speech->speak(text) == 1) return 1;
  // A refused text gets no completion; the caller learns of it from the 0.
  _pending = false;
  return 0;
}

void SynthForCall::stop() {
  _pending = false;  // a stop ends the utterance without a completion
  if (_speech) _speech->stop();
}

std::unique_ptr<AppVoiceCall> appVoiceCall(const QColor& fallbackAccent) {
  auto call = std::make_unique<AppVoiceCall>();
  call->recognizer = std::make_unique<RecognizerForCall>(voiceServices().speech);
  call->synth = std::make_unique<SynthForCall>(voiceSynth());
  call->clock = systemVoiceCallClock();
  VoiceCallPorts& ports = call->ports;
  // The ports do not own these objects, so the returned AppVoiceCall must outlive the loop that
  // uses them.
  ports.recognizer = call->recognizer.get();
  ports.synth = call->synth.get();
  ports.clock = call->clock.get();
  ports.prefs = &platform::Preferences::instance();
  // Copied once: the call keeps this chat id even if the session moves to another chat.
  ports.chatId = session().currentChatUuid;
  ports.fallbackAccent = fallbackAccent;
  ports.send = [](const QString& text, const QString& addition, std::function<void(const QString&, bool)> onStream) {
    SendOptions options;
    options.addToSystem = addition;
    options.onStream = std::move(onStream);
    platform::detach(sender::send(text, TurnView{}, std::move(options)), "voice call turn");
  };
  ports.onlineServerReady = onlineServerReady;
  ports.repunctuate = [](const QString& prompt, qint64 keepAlive, int limitMs,
                         std::function<void(std::optional<QString>)> done) {
    platform::detach(generateOnce(prompt, keepAlive, limitMs, std::move(done)), "voice call punctuation");
  };
  ports.lastChatActivity = []() -> std::optional<QDateTime> {
    const auto& list = messages();
    // The list is read as newest first, so its first entry dates the last activity.
    if (list.isEmpty() || !list.first().createdAt.isValid()) return std::nullopt;
    return list.first().createdAt;
  };
  ports.newestAssistantText = []() -> QString {
    for (const ChatMessage& m : messages())
      if (m.authorId == assistant().id) return m.kind == ChatMessage::Kind::Text ? m.text : QString();
    return QString();
  };
  ports.onVoiceInput = []() { FirebaseAnalyticsManager::instance().logVoiceInputUsed(); };
  ports.onVoiceOutput = []() { FirebaseAnalyticsManager::instance().logVoiceOutputUsed(); };
  return call;
}

}  // namespace corvelle::app
