#pragma once

#include "chat_turns/chat_turn.h"

#include <QElapsedTimer>
#include <QList>
#include <QString>
#include <QVariantMap>

#include <optional>

namespace corvelle::app {

// The display text of a back end's raw stop reason ("stop" → "EOS Token Found", …).
QString friendlyStopReason(const std::optional<QString>& raw);

// The figures one reply measured. A figure left empty is left out of the metadata: it is
// never taken over from an earlier reply.
struct ReplyFigures {
  std::optional<double> tokensPerSecond;
  std::optional<double> msPerToken;
  std::optional<qint64> ttftMs;
  std::optional<qint64> tokenCount;  // written only when above 0
  std::optional<qint64> totalTimeMs;
};

// The metadata map of an assistant reply: "thinking" and "response" when the text has a
// non-empty reasoning part, the figures, "stopReason" (the display text) when given, then
// `extra`. An empty map means no metadata.
QVariantMap replyMetadata(const QString& text, const ReplyFigures& figures = {},
                          const std::optional<QString>& stopReason = std::nullopt, const QVariantMap& extra = {});

// How a turn ended, for what the writer leaves in the chat.
enum class ReplyEnd { Completed, Stopped, Interrupted, Failed };

// The one writer of a reply into the open chat (session messages, newest first), shared by
// every back end so that they store the same thing on every path:
// - while streaming, the reply carries only "thinking"/"response" (plus `extra`);
// - at the end, one final message with the full metadata replaces it at its place;
// - a stop keeps the partial reply as last written and saves nothing; an interruption saves
//   the chat and hands the partial reply to the resume state; a failure keeps the user's
//   message and any partial reply (marked "failed" with the error), and saves the chat.
// A continued reply is written in place of the message it continues.
class ReplyWriter {
 public:
  // `priorText` is the text of the continued reply (empty for a new one).
  ReplyWriter(QString replyId, bool continuing, QString priorText = {});
  ~ReplyWriter();
  ReplyWriter(const ReplyWriter&) = delete;
  ReplyWriter& operator=(const ReplyWriter&) = delete;
  // Ends every reply still being written as stopped (its text so far, saved), for a quit
  // that cannot wait for a remote back end's next piece.
  static void stopAllForQuit();

  const QString& replyId() const { return _replyId; }
  bool continuing() const { return _continuing; }
  const QString& priorText() const { return _priorText; }
  // The text last written.
  const QString& text() const { return _text; }
  bool written() const { return _written; }

  // Puts the reply with interim metadata into the chat: a new reply at the head (replacing
  // an earlier copy), a continued one in place (nothing when it is gone).
  void writeStreaming(const QString& text, const QVariantMap& extra = {});
  // Adds one streamed piece: the reasoning and the answer grow at their ends, and the text
  // becomes "<think>reasoning</think>\nanswer" (the answer alone while there is no
  // reasoning). The text grows in place, so a piece costs its own length, not the reply's.
  // The chat shows the new text from the next writeStreamed() (or end) on.
  void addPiece(const QString& reasoning, const QString& answer);
  // Writes the text built by addPiece as writeStreaming(text(), extra) would.
  void writeStreamed(const QVariantMap& extra = {});
  // Lengths of the reasoning and of the answer (the continued text included) added so far.
  qsizetype reasoningLength() const { return _reasoningLength; }
  qsizetype answerLength() const { return _answerLength; }

  // Replaces the reply at its place by the final message (inserted at the head when it is
  // not there yet); `metadata` as from replyMetadata.
  void writeFinal(const QString& text, const QVariantMap& metadata);
  // Removes the reply from the chat (first match).
  void remove();

  // The end of a turn that did not complete. Interrupted: saves the chat and records the
  // partial reply for resuming (`backend` is the resume path: "online" or "offline", the
  // history a copy of the server history, empty for the local turn). Failed: marks the
  // partial reply or removes an empty one, keeps the user's message, saves the chat.
  // A stop: the partial reply stays as last written, its figures so far and the reason
  // "Stopped" in its metadata, and the chat is saved.
  void endStopped(const ReplyFigures& figures = {});
  void endInterrupted(const QString& backend, const QString& userText, const QVariantList& serverHistory = {});
  void endFailed(const QString& errorText);

 private:
  qsizetype indexOfReply() const;
  ChatMessage makeMessage(const QString& text, const QVariantMap& metadata) const;
  void put(ChatMessage message);
  // Drops the chat's reference to the text so that the next piece is appended in place;
  // restoreText() gives it back when the turn ends without another writeStreamed().
  void releaseText();
  void restoreText();

  QString _replyId;
  bool _continuing;
  QString _priorText;
  QString _text;
  bool _written = false;
  qsizetype _reasoningLength = 0;
  qsizetype _answerLength = 0;
  // Whether the text may hold a reasoning marker (they all start with "<"): without one the
  // split is known without reading the text.
  bool _mayHaveMarker = false;
  bool _textShared = false;
  bool _textReleased = false;
};

// The clock of one reply: start, first piece and their figures.
class ReplyClock {
 public:
  ReplyClock() { _clock.start(); }
  void piece() {
    if (!_firstPieceMs) _firstPieceMs = _clock.elapsed();
  }
  qint64 elapsedMs() const { return _clock.elapsed(); }
  std::optional<qint64> firstPieceMs() const { return _firstPieceMs; }

 private:
  QElapsedTimer _clock;
  std::optional<qint64> _firstPieceMs;
};

}  // namespace corvelle::app
