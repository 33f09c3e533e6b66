/*
 * Collects streamed pieces in _held and releases what no stop string can still claim; after the
 * last piece, finish() hands out the rest unless a stop was found.
 */
#include "local_api/stop_scanner.h"

#include <algorithm>
#include <utility>

namespace corvelle::app::local_api {

StopScanner::StopScanner(const QStringList& stops) {
  for (const QString& stop : stops) {
    if (!stop.isEmpty()) _stops.append(stop);
  }
}

QString StopScanner::feed(const QString& piece) {
  if (_stopped) return {};
  _held += piece;
  qsizetype at = -1;
  for (const QString& stop : _stops) {
    const qsizetype found = _held.indexOf(stop);
    // The earliest match wins, whatever the order of the list.
    if (found >= 0 && (at < 0 || found < at)) at = found;
  }
  if (at >= 0) {
    _stopped = true;
    const QString out = _held.left(at);
    _held.clear();
    return out;
  }
  // Hold back the longest tail that a stop string begins with.
  qsizetype keep = 0;
  for (const QString& stop : _stops) {
    // Whole matches are ruled out by now, so k stays below the stop's length. With "END" and a
    // held "abcE", "abc" leaves and "E" waits.
    for (qsizetype k = std::min(stop.size() - 1, _held.size()); k > keep; --k) {
      if (QStringView(_held).right(k) == QStringView(stop).left(k)) {
        keep = k;
        break;
      }
    }
  }
  qsizetype cut = _held.size() - keep;
  // A surrogate pair leaves whole or not at all.
  if (cut > 0 && _held.at(cut - 1).isHighSurrogate()) --cut;
  const QString out = _held.left(cut);
  _held.remove(0, cut);
  return out;
}

QString StopScanner::finish() {
  if (_stopped) return {};
  return std::exchange(_held, QString());
}

}  // namespace corvelle::app::local_api
