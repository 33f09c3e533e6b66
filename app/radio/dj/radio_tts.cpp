/*
 * Speaks one utterance at a time through the platform synthesiser and keeps its failures away from
 * the radio. Each SystemTtsEngine::speak puts a Turn at the tail of a chain, waits for the one
 * before it and then runs speakOne. That starts the synthesiser and waits on a Waiter, which the
 * end signal, the time limit, a stop or the destructor completes. RadioTts sits on top and logs
 * errors from speaking instead of passing them on.
 */
#include "radio/dj/radio_tts.h"

#include "app_services/media.h"
#include "platform/callback_awaiter.h"

#include <QLocale>
#include <QPointer>
#include <QTimer>

#include <functional>
#include <optional>
#include <vector>

namespace corvelle::app {

// The end of the utterance being spoken: the synthesiser's end or error, the time limit or a
// stop, whichever comes first.
struct SystemTtsEngine::Waiter {
  bool done = false;
  std::optional<QString> error;
  std::function<void()> resume;
  void complete(std::optional<QString> why = std::nullopt) {
    if (done) return;
    done = true;
    // Stored before the resume below, because speakOne reads it as soon as it continues.
    error = std::move(why);
    if (auto r = std::move(resume)) r();
  }
};

// One place in the queue: the next utterance starts when this one has ended.
struct SystemTtsEngine::Turn {
  bool ended = false;
  std::vector<std::function<void()>> after;
  void end() {
    ended = true;
    auto waiting = std::move(after);
    for (auto& resume : waiting) resume();
  }
};

QString toString(SpeechKind kind) {
  switch (kind) {
    case SpeechKind::trackIntro:
      return QStringLiteral("SpeechKind.trackIntro");
  }
  return {};
}

SystemTtsEngine::SystemTtsEngine(std::chrono::milliseconds utteranceLimit, QObject* parent)
    : QObject(parent), _tail(std::make_shared<Turn>()), _limit(utteranceLimit) {
  // The first turn counts as ended, so the first utterance starts without waiting.
  _tail->ended = true;
}

SystemTtsEngine::~SystemTtsEngine() {
  // Set before the current utterance is completed: that completion lets the next one in the queue
  // go ahead, and it must find the flag and return unspoken.
  _closing = true;
  if (auto current = std::exchange(_current, nullptr)) current->complete();
}

QCoro::Task<bool> SystemTtsEngine::isAvailable() { co_return true; }

void SystemTtsEngine::configure() {
  if (_configured) return;
  _configured = true;
  _speech = new MediaSpeech(this);
  _speech->setLocale(QLocale(QStringLiteral("en_US")));
  _speech->setSpeechRate(0.5);
  _speech->setSpeechPitch(1.0);
  _speech->setVolume(1.0);
}

QCoro::Task<> SystemTtsEngine::speak(QString text) {
  if (text.trimmed().isEmpty()) co_return;
  auto previous = _tail;
  auto mine = std::make_shared<Turn>();
  // Becomes the tail before the first suspension, so a second call made meanwhile queues behind
  // this one and not beside it.
  _tail = mine;
  if (!previous->ended) {
    auto awaiter = platform::awaitCallback<bool>([previous](std::function<void(bool)> done) {
      if (previous->ended) return done(true);
      previous->after.push_back([done]() { done(true); });
    });
    co_await awaiter;
  }
  try {
    auto speaking = speakOne(std::move(text));
    co_await std::move(speaking);
  } catch (...) {
    // A failed utterance must end its turn too, or those queued behind it would wait forever.
    mine->end();
    throw;
  }
  mine->end();
}

QCoro::Task<> SystemTtsEngine::speakOne(QString text) {
  if (_closing) co_return;
  configure();
  auto waiter = std::make_shared<Waiter>();
  _current = waiter;
  // The engine may be destroyed while this coroutine is suspended, so members are touched
  // afterwards only through this guard.
  QPointer<SystemTtsEngine> self(this);
  const auto clear = [self, waiter]() {
    if (self && self->_current == waiter) self->_current.reset();
  };
  const QMetaObject::Connection ended =
      connect(_speech, &MediaSpeech::utteranceEnded, this, [waiter, clear](bool spoken) {
        waiter->complete(spoken ? std::nullopt : std::optional<QString>(QStringLiteral("the synthesiser failed")));
        clear();
      });
  auto* limit = new QTimer(this);
  limit->setSingleShot(true);
  connect(limit, &QTimer::timeout, this, [waiter, clear]() {
    // Completes without an error, so an utterance that runs into the limit counts as ended and the
    // queue moves on.
    waiter->complete();
    clear();
  });
  // A result of 0 is taken as a refusal: the waiter is completed with an error at once and the
  // timer is never started.
  if (_speech->speak(text) == 0) {
    waiter->complete(_speech->available() ? QStringLiteral("the synthesiser refused the text") : _speech->error());
    clear();
  } else {
    limit->start(_limit);
  }
  if (!waiter->done) {
    auto awaiter = platform::awaitCallback<bool>([waiter](std::function<void(bool)> done) {
      if (waiter->done) return done(true);
      waiter->resume = [done]() { done(true); };
    });
    co_await awaiter;
  }
  if (self) {
    disconnect(ended);
    limit->deleteLater();
  }
  if (waiter->error) throw RadioSpeechError(waiter->error->toStdString());
}

QCoro::Task<> SystemTtsEngine::stop() {
  if (_speech) _speech->stop();
  if (auto current = std::exchange(_current, nullptr)) current->complete();
  co_return;
}

QCoro::Task<> RadioTts::speak(QString text, SpeechKind) {
  if (text.trimmed().isEmpty() || !_system) co_return;
  // The routing table is empty: the system engine is the only candidate.
  try {
    auto checking = _system->isAvailable();
    if (!co_await std::move(checking)) co_return;
    auto speaking = _system->speak(std::move(text));
    co_await std::move(speaking);
  } catch (const std::exception& e) {
    // Logged and dropped, so that music goes on when speech fails.
    qWarning("radio speech: %s", e.what());
  } catch (...) {
    qWarning("radio speech failed");
  }
}

QCoro::Task<> RadioTts::stop() {
  if (!_system) co_return;
  try {
    auto stopping = _system->stop();
    co_await std::move(stopping);
  } catch (...) {
  }
}

}  // namespace corvelle::app
