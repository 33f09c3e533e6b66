#pragma once

// Offers one of four built-in skills when what the person types, copies or shares looks like
// its work: a web address, an e-mail, a reminder or a request to write a wiki. It only
// proposes; the composer launches. One instance for the process, UI thread only.

#include "skills/skill_validator.h"

#include <QDateTime>
#include <QHash>
#include <QList>
#include <QObject>
#include <QRegularExpression>
#include <QString>

#include <functional>
#include <optional>

namespace corvelle::app {

// The input of one evaluation.
struct SuggesterSignal {
  enum class Kind { textChange, clipboardSnapshot, shareIntent };
  Kind kind = Kind::textChange;
  std::optional<QString> text;
  std::optional<QString> url;  // shared text that is a web address, trimmed

  static SuggesterSignal textChange(QString text) { return {Kind::textChange, std::move(text), std::nullopt}; }
  static SuggesterSignal clipboardSnapshot(QString text) {
    return {Kind::clipboardSnapshot, std::move(text), std::nullopt};
  }
  // A text that, trimmed, begins with a web address becomes the url; any other the text.
  static SuggesterSignal shareIntent(const QString& shared);
};

struct Suggestion {
  QString skillId;
  QString label;                // shown after "Run skill: "
  std::optional<QString> icon;  // an icon name
  SkillParamValues params;
  int score = 0;
};

class SkillSuggester : public QObject {
  Q_OBJECT
 public:
  static constexpr qint64 kSnoozeSeconds = 30;
  // Longer texts are not evaluated: a suggestion is about what someone just typed or copied,
  // and the patterns run on the UI thread.
  static constexpr qsizetype kMaxEvaluatedChars = 256 * 1024;

  static SkillSuggester& instance();
  // Whether the preference "skill_suggester_enabled" lets it work (on when unset).
  static bool enabled();

  explicit SkillSuggester(QObject* parent = nullptr) : QObject(parent) {}

  // The best suggestion for the signal, none when nothing fits. Reads only the snooze map.
  std::optional<Suggestion> evaluate(const SuggesterSignal& signal) const;
  // Publishes a suggestion, or none to hide what is shown.
  void publish(const std::optional<Suggestion>& suggestion);
  // Hides the skill's offers for 30 seconds and publishes none.
  void dismiss(const QString& skillId);
  // The reminder skill for a text that reads as an imperative reminder; publishes nothing.
  std::optional<Suggestion> interceptOnSend(const QString& text) const;

  // The five patterns by name, compiled on first use (benchmarks time them).
  static QList<std::pair<QString, QRegularExpression>> namedPatterns();

  // The clock snoozes are measured on; the current time when unset.
  std::function<QDateTime()> clock;
  // Forgets every snooze (tests).
  void resetForTesting();

 Q_SIGNALS:
  // Listeners receive only what is published after they connect.
  void published(const std::optional<corvelle::app::Suggestion>& suggestion);

 private:
  QDateTime now() const { return clock ? clock() : QDateTime::currentDateTimeUtc(); }

  QHash<QString, QDateTime> _snoozedUntil;
};

}  // namespace corvelle::app
