/*
 * Builds the text and metadata of one assistant reply and keeps its copy in the session's message
 * list current. Streamed pieces grow the text in addPiece(), writeStreamed() shows it, and
 * writeFinal() or one of the end methods closes the reply. The message is looked up by id on every
 * write, because the list can change between pieces. Between writes the chat may give up its
 * reference to the text so that it can grow in place, which is why the end methods restore it
 * first.
 */
#include "chat_turns/reply_writer.h"

#include "chat_session/session_state.h"
#include "chat_store/stored_chats.h"
#include "chat_turns/stream_resume_manager.h"
#include "chat_turns/thinking_parser.h"
#include "telemetry/firebase_analytics_manager.h"

namespace corvelle::app {

// A missing or empty reason counts as a normal end, and a reason not listed here is passed through
// unchanged.
QString friendlyStopReason(const std::optional<QString>& raw) {
  if (!raw || raw->isEmpty()) return QStringLiteral("EOS Token Found");
  const QString& r = *raw;
  if (r == QLatin1String("stop") || r == QLatin1String("eos") || r == QLatin1String("end_turn") ||
      r == QLatin1String("stop_sequence"))
    return QStringLiteral("EOS Token Found");
  if (r == QLatin1String("length") || r == QLatin1String("max_tokens")) return QStringLiteral("Length limit reached");
  if (r == QLatin1String("tool_calls") || r == QLatin1String("tool_use")) return QStringLiteral("Tool call");
  if (r == QLatin1String("content_filter")) return QStringLiteral("Content filtered");
  if (r == QLatin1String("stopped")) return QStringLiteral("Stopped");
  return r;
}

QVariantMap replyMetadata(const QString& text, const ReplyFigures& figures, const std::optional<QString>& stopReason,
                          const QVariantMap& extra) {
  QVariantMap metadata;
  const ParsedMessage parsed = ThinkingParser::parse(text);
  if (parsed.hasThinking()) {
    metadata.insert(QStringLiteral("thinking"), *parsed.thinking);
    metadata.insert(QStringLiteral("response"), parsed.content);
  }
  if (figures.tokensPerSecond) metadata.insert(QStringLiteral("tokensPerSecond"), *figures.tokensPerSecond);
  if (figures.msPerToken) metadata.insert(QStringLiteral("msPerToken"), *figures.msPerToken);
  if (figures.ttftMs) metadata.insert(QStringLiteral("ttftMs"), *figures.ttftMs);
  if (figures.tokenCount && *figures.tokenCount > 0) metadata.insert(QStringLiteral("tokenCount"), *figures.tokenCount);
  if (figures.totalTimeMs) metadata.insert(QStringLiteral("totalTimeMs"), *figures.totalTimeMs);
  if (stopReason) metadata.insert(QStringLiteral("stopReason"), *stopReason);
  // Inserted last, so a key in `extra` replaces a figure or reasoning part of the same name.
  for (auto it = extra.cbegin(); it != extra.cend(); ++it) metadata.insert(it.key(), it.value());
  return metadata;
}

namespace {
// The writers of replies in flight, for a quit.
QList<ReplyWriter*>& liveReplyWriters() {
  // Holds plain pointers without ownership; each writer adds itself when constructed and leaves in
  // its destructor.
  static QList<ReplyWriter*> writers;
  return writers;
}
}  // namespace

// The text of a continued reply counts wholly as answer, so new answer pieces follow it directly.
// Members are initialised in declaration order: `_priorText` must stay declared before the members
// that read it here, as the parameter has been moved from by then.
ReplyWriter::ReplyWriter(QString replyId, bool continuing, QString priorText)
    : _replyId(std::move(replyId)),
      _continuing(continuing),
      _priorText(std::move(priorText)),
      _text(_priorText),
      _answerLength(_priorText.size()),
      _mayHaveMarker(_priorText.contains(QLatin1Char('<'))) {
  liveReplyWriters().append(this);
}

ReplyWriter::~ReplyWriter() { liveReplyWriters().removeOne(this); }

void ReplyWriter::stopAllForQuit() {
  // Walks a copy, so a writer that leaves the list meanwhile cannot upset the loop. Writers that
  // have put nothing into the chat are skipped.
  for (ReplyWriter* writer : QList<ReplyWriter*>(liveReplyWriters()))
    if (writer->written()) writer->endStopped({});
}

qsizetype ReplyWriter::indexOfReply() const {
  const auto& list = messages();
  for (qsizetype i = 0; i < list.size(); ++i) {
    if (list[i].id == _replyId) return i;
  }
  return -1;
}

ChatMessage ReplyWriter::makeMessage(const QString& text, const QVariantMap& metadata) const {
  ChatMessage message;
  message.kind = ChatMessage::Kind::Text;
  message.id = _replyId;
  message.authorId = assistant().id;
  message.createdAt = QDateTime::currentDateTime();
  message.text = text;
  message.metadata = metadata;
  return message;
}

// A continued reply stays where it is, and nothing is written if it is gone. A new reply belongs
// at the head: if another message got above it, it is taken out and put back in front. The first
// creation time is kept in each case, so streaming does not shift it.
void ReplyWriter::put(ChatMessage message) {
  auto& list = messages();
  const qsizetype at = indexOfReply();
  if (_continuing) {
    if (at < 0) return;
    message.createdAt = list[at].createdAt;
    list[at] = std::move(message);
    _written = true;
    return;
  }
  if (at == 0) {
    message.createdAt = list[0].createdAt;
    list[0] = std::move(message);
  } else {
    if (at > 0) {
      message.createdAt = list[at].createdAt;
      list.removeAt(at);
    }
    list.prepend(std::move(message));
  }
  _written = true;
}

void ReplyWriter::writeStreaming(const QString& text, const QVariantMap& extra) {
  _textReleased = false;
  _text = text;
  _mayHaveMarker = text.contains(QLatin1Char('<'));
  _textShared = false;
  put(makeMessage(text, replyMetadata(text, {}, std::nullopt, extra)));
}

// After writeStreamed() the chat message and `_text` share one buffer, and appending to a shared
// QString copies all of it. Clearing the message's reference avoids that. The pointer comparison
// leaves the message alone when its text has been replaced since; after a release it stays blank
// until the next write or restoreText().
void ReplyWriter::releaseText() {
  if (!_textShared) return;
  _textShared = false;
  const qsizetype at = indexOfReply();
  if (at < 0) return;
  auto& message = messages()[at];
  if (message.text.constData() != _text.constData()) return;
  message.text = QString();
  _textReleased = true;
}

void ReplyWriter::restoreText() {
  if (!_textReleased) return;
  _textReleased = false;
  const qsizetype at = indexOfReply();
  // Filled only if still blank, so a text set by someone else survives. `_text` also brings the
  // pieces added since the last write.
  if (at >= 0 && messages()[at].text.isEmpty()) messages()[at].text = _text;
}

void ReplyWriter::addPiece(const QString& reasoning, const QString& answer) {
  if (reasoning.isEmpty() && answer.isEmpty()) return;
  // Has to come before any change to `_text`, since the buffers are compared and the append needs
  // sole ownership.
  releaseText();
  static const QLatin1String open("<think>");
  static const QLatin1String close("</think>");
  if (!reasoning.isEmpty()) {
    _mayHaveMarker = true;
    if (_answerLength == 0) {
      // "<think>reasoning</think>": the new reasoning goes before the closing marker.
      if (_reasoningLength == 0) {
        _text = open;
      } else {
        // Takes off the 8 characters of the closing marker, which is added again below:
        // "<think>ab</think>" plus "c" becomes "<think>abc</think>".
        _text.chop(close.size());
      }
      _text += reasoning;
      _text += close;
    } else if (_reasoningLength == 0) {
      // Reasoning after the answer began: rare, so the text is built again.
      _text = open + reasoning + close + QLatin1Char('\n') + _text;
    } else {
      // The answer has begun, so the closing marker is no longer at the end. With reasoning "ab"
      // the position is 7 + 2 = 9, right before that marker.
      _text.insert(open.size() + _reasoningLength, reasoning);
    }
    _reasoningLength += reasoning.size();
  }
  if (!answer.isEmpty()) {
    if (!_mayHaveMarker && answer.contains(QLatin1Char('<'))) _mayHaveMarker = true;
    // Only the first answer piece gets the line break, which `_answerLength` does not count.
    if (_answerLength == 0 && _reasoningLength > 0) _text += QLatin1Char('\n');
    _text += answer;
    _answerLength += answer.size();
  }
}

void ReplyWriter::writeStreamed(const QVariantMap& extra) {
  // Without a marker there is no reasoning to split off and nothing to read.
  QVariantMap metadata = _mayHaveMarker ? replyMetadata(_text, {}, std::nullopt, extra) : extra;
  _textReleased = false;
  put(makeMessage(_text, metadata));
  _textShared = true;
}

// Unlike put(), this leaves a new reply at its present position even when a newer message stands
// above it. It does not save the chat.
void ReplyWriter::writeFinal(const QString& text, const QVariantMap& metadata) {
  _text = text;
  _textShared = false;
  _textReleased = false;
  ChatMessage message = makeMessage(text, metadata);
  auto& list = messages();
  const qsizetype at = indexOfReply();
  if (at >= 0) {
    message.createdAt = list[at].createdAt;
    list[at] = message;
  } else {
    list.prepend(message);
  }
  _written = true;
}

void ReplyWriter::remove() {
  _textReleased = false;
  const qsizetype at = indexOfReply();
  if (at >= 0) messages().removeAt(at);
}

void ReplyWriter::endStopped(const ReplyFigures& figures) {
  restoreText();
  const qsizetype at = indexOfReply();
  if (at < 0 || _text.trimmed().isEmpty()) return;
  // Starts from the metadata already shown, so `extra` keys from streaming stay and only keys of
  // the same name are replaced.
  QVariantMap metadata = messages()[at].metadata;
  const QVariantMap own = replyMetadata(_text, figures, friendlyStopReason(QStringLiteral("stopped")));
  for (auto it = own.cbegin(); it != own.cend(); ++it) metadata.insert(it.key(), it.value());
  messages()[at].metadata = metadata;
  // Stored now: opening another chat loads it without saving this one first.
  if (session().currentChatUuid) saveChat(*session().currentChatUuid);
}

void ReplyWriter::endInterrupted(const QString& backend, const QString& userText, const QVariantList& serverHistory) {
  restoreText();
  if (session().currentChatUuid) saveChat(*session().currentChatUuid);
  // The text comes from `_text` and not from the chat, so it is recorded even if the message is
  // gone.
  StreamResumeManager::instance().saveInterruptedStream(serverHistory, _replyId, _text, userText, backend);
  FirebaseAnalyticsManager::instance().logChatInterrupted(backend, _text.size());
}

void ReplyWriter::endFailed(const QString& errorText) {
  restoreText();
  const qsizetype at = indexOfReply();
  if (at >= 0) {
    // A blank new reply is removed, but a continued one was in the chat before this turn and is
    // kept and marked.
    if (_text.trimmed().isEmpty() && !_continuing) {
      messages().removeAt(at);
    } else {
      // The reply stays as far as it came, marked so that the view and a reload tell it apart.
      QVariantMap metadata = replyMetadata(_text);
      metadata.insert(QStringLiteral("failed"), true);
      metadata.insert(QStringLiteral("error"), errorText);
      messages()[at].metadata = metadata;
    }
  }
  if (session().currentChatUuid) saveChat(*session().currentChatUuid);
}

}  // namespace corvelle::app
