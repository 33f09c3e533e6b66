#pragma once

#include "radio/music/radio_track.h"

#include <QCoroTask>
#include <QDateTime>
#include <QList>
#include <QString>

#include <chrono>
#include <functional>
#include <optional>
#include <stdexcept>

namespace corvelle::app {

enum class RadioMood { energetic, upbeat, chill, melancholy, dark, neutral };
// The value's name, as the prompt prints it.
QString moodName(RadioMood mood);
// "RadioMood." and the name.
QString toString(RadioMood mood);

// The model's pick: the candidate's id and its intro (possibly empty).
struct DjPick {
  QString trackId;
  QString intro;
  bool operator==(const DjPick&) const = default;
};

enum class DjFrequency { quiet, moderate, aggressive };
QString frequencyName(DjFrequency frequency);
// "DjFrequency." and the name.
QString toString(DjFrequency frequency);
// A stored name; anything else (missing included) reads as moderate.
DjFrequency djFrequencyFromName(const QString& name);

// The host settings in force for one pick.
struct DjRuntimeConfig {
  bool enabled = false;
  DjFrequency frequency = DjFrequency::moderate;
};

// Whether the host speaks before the next track.
class DjGate {
 public:
  explicit DjGate(DjFrequency frequency) : _frequency(frequency) {}
  // `queuedCount`: the tracks the station has queued so far.
  bool shouldFire(int queuedCount) const;
  DjFrequency frequency() const { return _frequency; }

 private:
  DjFrequency _frequency;
};

enum class BudgetMode { normal, soft, hard };
// "BudgetMode." and the name.
QString toString(BudgetMode mode);

// Turns the cost of the previous pick into how much model work the next may take.
class DjBudget {
 public:
  static constexpr int kFailureLimit = 3;
  static BudgetMode mode(std::chrono::milliseconds previousPick, int consecutiveFailures,
                         std::chrono::microseconds trackLength);
};

// The pick prompt, verbatim; at most 8 recent tracks are expected.
QString buildPickPrompt(const QList<RadioTrack>& candidates, RadioMood mood, const QDateTime& time,
                        const QList<RadioTrack>& recent, bool withIntro, const std::optional<QString>& weather);
// Null when the reply holds no usable pick among the candidates.
std::optional<DjPick> parsePickReply(const QString& reply, const QList<RadioTrack>& candidates);
// The first complete JSON object in the text; braces inside strings do not count.
std::optional<QString> _extractJsonObject(const QString& text);
// "HH:mm" of the local time.
QString _clock(const QDateTime& time);

// The active back end has nothing to answer with; the message is the catalogue's.
class DjModelUnavailable : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One prompt in, the model's visible reply out.
using DjModelCall = std::function<QCoro::Task<QString>(QString prompt)>;

// The prompt as the only, user-role message to the back end of the effective inference mode:
// the loaded local model, the active cloud provider, or the active online server (OpenAI
// compatible or Ollama) with the selected model. At most 512 tokens at temperature 0.6;
// reasoning blocks are removed. Throws DjModelUnavailable, or the back end's own error.
QCoro::Task<QString> djModelCall(QString prompt);

// Thrown by callWithTimeLimit when the call did not answer in time.
class DjModelTimeout : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// `call(prompt)`, or DjModelTimeout after `limit`. A call left behind runs on until it ends and
// its answer is dropped.
QCoro::Task<QString> callWithTimeLimit(DjModelCall call, QString prompt, std::chrono::milliseconds limit);

}  // namespace corvelle::app
