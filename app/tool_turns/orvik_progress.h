#pragma once

// The state of the persona tool turn that runs now, for the progress strip: one value for the
// whole process, none between turns. The chat turn pipeline writes it; the strip reads it.
// UI thread only.

#include <QDateTime>
#include <QObject>
#include <QString>

#include <optional>

namespace corvelle::app {

struct OrvikTurnProgress {
  QString status;
  int step = 1;  // from 1
  QDateTime startedAt;
  bool stopping = false;

  OrvikTurnProgress copyWith(std::optional<QString> status = std::nullopt, std::optional<int> step = std::nullopt,
                             std::optional<bool> stopping = std::nullopt) const;
  bool operator==(const OrvikTurnProgress&) const = default;
};

class OrvikProgress : public QObject {
  Q_OBJECT
 public:
  static OrvikProgress& instance();

  const std::optional<OrvikTurnProgress>& value() const { return _value; }
  // Listeners hear every change.
  void set(std::optional<OrvikTurnProgress> value);

 Q_SIGNALS:
  void changed();

 private:
  std::optional<OrvikTurnProgress> _value;
};

inline OrvikProgress& orvikProgress() { return OrvikProgress::instance(); }

}  // namespace corvelle::app
