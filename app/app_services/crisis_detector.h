#pragma once

#include <QObject>
#include <QString>

#include <optional>

namespace corvelle::app {

// Marks that a message matched one of the crisis phrases.
struct CrisisMatch {};

// An on-device test of a message for phrases that point to thoughts of suicide or
// self-harm. It sends nothing, logs nothing and never changes or stops the message.
class CrisisDetector {
 public:
  // A match when the text, lower-cased with straight apostrophes and single spaces,
  // contains any rule's phrase; none for a blank text.
  static std::optional<CrisisMatch> match(const QString& text);
  // The name of the first matching rule (for tests and diagnostics), or an empty text.
  static QString matchingRule(const QString& text);
  static QString normalise(const QString& text);
};

// The banner's notifier: holds the current match (or none) for the whole run; the chat
// column shows the banner while it holds one. UI thread only.
class CrisisNotice : public QObject {
  Q_OBJECT
 public:
  static CrisisNotice& instance();
  const std::optional<CrisisMatch>& value() const { return _value; }
  bool isRaised() const { return _value.has_value(); }
  void set(std::optional<CrisisMatch> value);

 Q_SIGNALS:
  void changed();

 private:
  CrisisNotice() = default;
  std::optional<CrisisMatch> _value;
};

}  // namespace corvelle::app
