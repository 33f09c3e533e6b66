#pragma once

#include <QByteArray>
#include <QByteArrayView>

namespace corvelle::app {

// Cuts an event-stream body (server-sent events, or any body of "\n"-ended lines) into lines
// as its bytes arrive, in pieces cut anywhere. "\n" ends a line and a "\r" before it is
// dropped. A line is handed over whole; the unfinished end of a piece waits for the next
// one. A piece costs its own length: nothing already read is scanned or moved again.
// The one line reader of the cloud providers, the servers and the MCP transports.
class EventStreamLines {
 public:
  // The longest line a reader of a peer's stream takes; a longer one is a peer sending
  // without end.
  static constexpr qsizetype kMaxLineBytes = qsizetype(8) << 20;

  // Calls `onLine(QByteArrayView line)` for each line this piece completes, in order. The
  // view lives for the call only.
  template <typename OnLine>
  void feed(QByteArrayView piece, OnLine&& onLine) {
    qsizetype start = 0;
    if (!_pending.isEmpty()) {
      const qsizetype cut = piece.indexOf('\n');
      if (cut < 0) {
        _pending.append(piece);
        return;
      }
      _pending.append(piece.first(cut));
      pass(QByteArrayView(_pending), onLine);
      _pending.clear();
      start = cut + 1;
    }
    for (qsizetype cut = piece.indexOf('\n', start); cut >= 0; cut = piece.indexOf('\n', start)) {
      pass(piece.sliced(start, cut - start), onLine);
      start = cut + 1;
    }
    if (start < piece.size()) _pending.append(piece.sliced(start));
  }

  // The same, one line at a time: the next line that `piece` completes from `offset` on,
  // with `offset` moved past it. False once the piece has no further line end; its rest is
  // then kept for the next piece and the piece is used up. The line lives until the next call.
  bool next(QByteArrayView piece, qsizetype& offset, QByteArrayView& line) {
    const qsizetype cut = offset < piece.size() ? piece.indexOf('\n', offset) : -1;
    if (cut < 0) {
      if (offset < piece.size()) _pending.append(piece.sliced(offset));
      offset = piece.size();
      return false;
    }
    if (_pending.isEmpty()) {
      line = piece.sliced(offset, cut - offset);
    } else {
      _joined.swap(_pending);
      _pending.clear();
      _joined.append(piece.sliced(offset, cut - offset));
      line = _joined;
    }
    offset = cut + 1;
    if (line.endsWith('\r')) line.chop(1);
    return true;
  }

  // What came after the last line end: the last line of a body that did not end it.
  QByteArrayView rest() const { return _pending; }
  qsizetype restSize() const { return _pending.size(); }
  void clear() { _pending.clear(); }

 private:
  template <typename OnLine>
  static void pass(QByteArrayView line, OnLine& onLine) {
    if (line.endsWith('\r')) line.chop(1);
    onLine(line);
  }

  QByteArray _pending;
  QByteArray _joined;  // a line cut across pieces, while next() hands it out
};

}  // namespace corvelle::app
