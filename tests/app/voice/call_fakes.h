/*
 * Lets a test drive a voice call by hand, with no audio and no real waiting. Each fake keeps the
 * callbacks the call gives it, and the test fires them: advance() runs due timers, say() delivers
 * words and finish() ends an utterance, all before the function returns. The public fields are
 * switches to set beforehand or records to read afterwards.
 */
#pragma once

// A clock whose time moves only when the test says, a recogniser the test feeds words into
// and a synthesiser that records what it was told.

#include "voice/voice_call_loop.h"

#include <QPointer>
#include <QTimeZone>

#include <algorithm>
#include <functional>
#include <vector>

namespace corvelle::test {

class FakeClock : public app::VoiceCallClock {
 public:
  QDateTime time = QDateTime(QDate(2026, 5, 1), QTime(12, 0), Qt::UTC);
  QDateTime now() override { return time; }
  void after(int ms, QObject* context, std::function<void()> run) override {
    // The due time counts from the fake present, so even a 0 ms timer waits for the next
    // advance().
    _timers.push_back({time.addMSecs(ms), _sequence++, QPointer<QObject>(context), std::move(run)});
  }
  // Moves time on, running every timer that falls due on the way, in order.
  void advance(int ms) {
    const QDateTime end = time.addMSecs(ms);
    for (;;) {
      // Searched afresh on each pass because a callback may add timers: in advance(1000), one due
      // at 300 that asks for 500 more also runs, at 800. Equal due times run in the order they
      // were asked for.
      auto next = std::min_element(_timers.begin(), _timers.end(), [](const Timer& a, const Timer& b) {
        return a.due != b.due ? a.due < b.due : a.sequence < b.sequence;
      });
      if (next == _timers.end() || next->due > end) break;
      // Taken out before it runs, since a callback that adds a timer may reallocate the vector and
      // leave the iterator dangling.
      Timer timer = std::move(*next);
      _timers.erase(next);
      // Time stands at the due moment during the callback, so delays started there count from it
      // and not from the end of the step.
      time = timer.due;
      // A timer whose context has been destroyed is dropped without running.
      if (timer.context) timer.run();
    }
    time = end;
  }

 private:
  struct Timer {
    QDateTime due;
    int sequence;
    QPointer<QObject> context;
    std::function<void()> run;
  };
  std::vector<Timer> _timers;
  int _sequence = 0;
};

class FakeRecognizer : public app::VoiceCallRecognizer {
 public:
  bool ready = true;
  bool listening = false;
  int listens = 0;
  int stops = 0;
  QString lastLocale;
  std::function<void(const QString&, bool)> onResult;
  std::function<void(double)> onLevel;
  std::function<void(const QString&)> onError;

  bool initialize(std::function<void(const QString&)> error) override {
    // The first handler stays, even when initialisation then reports failure; later calls do not
    // replace it.
    if (!onError) onError = std::move(error);
    return ready;
  }
  bool isListening() const override { return listening; }
  void stop() override {
    listening = false;
    ++stops;
  }
  void listen(const QString& locale, int, std::function<void(const QString&, bool)> result,
              std::function<void(double)> level) override {
    lastLocale = locale;
    listening = true;
    ++listens;
    onResult = std::move(result);
    onLevel = std::move(level);
  }
  void say(const QString& words, bool final) {
    // Cleared before the callback, so that a listen() started inside it is not undone afterwards.
    if (final) listening = false;
    if (onResult) onResult(words, final);
  }
};

class RecordingSynth : public app::VoiceCallSynth {
 public:
  QStringList spoken;
  QStringList log;  // "rate 0.5", "voice name/locale", "language en-US", "preferred"...
  QStringList languageList = {QStringLiteral("en-US")};
  int speakResult = 1;
  bool speaking = false;
  int stops = 0;

  QVariantList voices() override { return {}; }
  QStringList languages() override { return languageList; }
  void setLanguage(const QString& tag) override { log << QStringLiteral("language ") + tag; }
  void setRate(double rate) override { log << QStringLiteral("rate %1").arg(rate); }
  void setPitch(double pitch) override { log << QStringLiteral("pitch %1").arg(pitch); }
  void setVolume(double volume) override { log << QStringLiteral("volume %1").arg(volume); }
  void setVoice(const QString& name, const QString& locale) override {
    log << QStringLiteral("voice ") + name + QLatin1Char('/') + locale;
  }
  void applyPreferredVoice(platform::Preferences&) override { log << QStringLiteral("preferred"); }
  int speak(const QString& text) override {
    // Recorded even when speakResult makes the call refuse the text.
    spoken << text;
    speaking = speakResult == 1;
    return speakResult;
  }
  void stop() override {
    ++stops;
    speaking = false;
  }
  // The utterance ends (in an error when ok is false).
  void finish(bool ok = true) {
    speaking = false;
    // Runs a copy, so the handler may replace onComplete while it is running.
    if (auto done = onComplete) done(ok);
  }
};

}  // namespace corvelle::test
