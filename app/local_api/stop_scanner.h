#pragma once

#include <QString>
#include <QStringList>

namespace corvelle::app::local_api {

// Cuts generated text at the first stop string while it streams: text that may still
// turn out to begin a stop string is held back until the next piece decides it.
class StopScanner {
 public:
  // Empty stop strings are ignored.
  explicit StopScanner(const QStringList& stops);

  // The text that can go out now. Once a stop string has appeared: the text before it,
  // then nothing.
  QString feed(const QString& piece);
  // At the end of the generation: what was held back.
  QString finish();
  bool stopped() const { return _stopped; }

 private:
  QStringList _stops;
  QString _held;
  bool _stopped = false;
};

}  // namespace corvelle::app::local_api
