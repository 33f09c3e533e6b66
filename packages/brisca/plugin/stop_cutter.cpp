#include "stop_cutter.h"

#include <QTextBoundaryFinder>

#include <algorithm>

namespace corvelle::brisca {

QStringList defaultStopSequences() {
  return {QStringLiteral("<end_of_turn>"), QStringLiteral("<|im_end|>"), QStringLiteral("<|eot_id|>"),
          QStringLiteral("<|end|>"), QStringLiteral("<EOT>")};
}

qsizetype graphemeCount(const QString& text) {
  if (text.isEmpty()) return 0;
  QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
  qsizetype count = 0;
  while (finder.toNextBoundary() > 0) ++count;
  return count;
}

namespace {

// Where the first stop string (in list order) starts in `text`, looking only where one can
// start that ends at or after `newFrom`; -1 when none.
qsizetype firstStop(const QString& text, qsizetype newFrom, const QStringList& stops) {
  for (const QString& stop : stops) {
    if (stop.isEmpty()) continue;
    const qsizetype from = std::max<qsizetype>(0, newFrom - stop.size() + 1);
    const qsizetype at = text.indexOf(stop, from);
    if (at >= 0) return at;
  }
  return -1;
}

}  // namespace

bool appendUntilStop(QString& output, const QString& piece, const QStringList& stops) {
  const qsizetype before = output.size();
  output += piece;
  const qsizetype at = firstStop(output, before, stops);
  if (at >= 0) output.truncate(at);
  return at >= 0;
}

StopCutter::StopCutter(QStringList stops) : _stops(std::move(stops)) {
  for (const QString& stop : _stops) _holdBack = std::max(_holdBack, graphemeCount(stop));
}

QString StopCutter::add(const QString& piece) {
  if (_stopped || piece.isEmpty()) return {};
  const qsizetype before = _pending.size();
  _pending += piece;
  // What waits never holds a whole stop string, so only one that reaches into the new piece can be met.
  const qsizetype at = firstStop(_pending, before, _stops);
  if (at >= 0) {
    _stopped = true;
    QString out = _pending.left(at);
    _pending.clear();
    return out;
  }
  if (_holdBack == 0) return std::exchange(_pending, {});
  // Walk back over the last hold-back characters; only what lies before them may go.
  QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, _pending);
  finder.toEnd();
  for (qsizetype i = 0; i < _holdBack; ++i) {
    if (finder.toPreviousBoundary() <= 0) return {};
  }
  const qsizetype cut = finder.position();
  QString out = _pending.left(cut);
  _pending.remove(0, cut);
  return out;
}

}  // namespace corvelle::brisca
