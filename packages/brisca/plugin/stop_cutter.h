#pragma once

#include <QString>
#include <QStringList>

namespace corvelle::brisca {

// The stop strings a reply is cut at, tried in this order.
QStringList defaultStopSequences();

// Characters here are user-perceived characters (grapheme clusters), so an emoji made of
// several code points is held back or sent whole.
qsizetype graphemeCount(const QString& text);

// A streamed reply cut at the first stop string. What could still be the start of a stop
// string (the last hold-back characters) waits for the next piece.
class StopCutter {
 public:
  explicit StopCutter(QStringList stops);

  // The hold-back: the character count of the longest stop string.
  qsizetype holdBack() const { return _holdBack; }
  // Adds a piece; answers the text that may be sent now. After a stop string it answers the
  // text before it, and stopped() is true.
  QString add(const QString& piece);
  bool stopped() const { return _stopped; }
  // What waits, given up at the end of the reply.
  QString takePending() { return std::exchange(_pending, {}); }

 private:
  QStringList _stops;
  qsizetype _holdBack = 0;
  QString _pending;
  bool _stopped = false;
};

// Appends `piece` to `output` and cuts it before the first stop string (in list order) that
// now occurs in it; `output` never holds one before. Answers whether one occurred.
bool appendUntilStop(QString& output, const QString& piece, const QStringList& stops);

}  // namespace corvelle::brisca
