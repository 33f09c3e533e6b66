#pragma once

#include "chat_session/chat_message.h"
#include "cloud_providers/cloud_inference.h"

#include <QElapsedTimer>
#include <QVariantMap>

#include <functional>

namespace corvelle::app {

// The parts of one chat turn sent to a cloud provider that stand on their own: which
// attachments go, the request messages, how the reply and its figures are written into the
// open chat, and which user text the follow-up suggestions are paired with. The chat-turn
// pipeline supplies the system prompt, runs the stream and saves the chat.
namespace cloud_turn {

struct Attachments {
  QList<CloudMessageImage> images;  // newest first, each with its own type
  std::optional<CloudMessageAudio> audio;
};

// An attachment message is audio by its "mimeType" metadata or a file path ending in
// ".wav" or ".mp3".
bool isAudioAttachment(const ChatMessage& message);
// Walks the open chat from its newest message while messages carry a uri: images from
// "data:image/…," addresses or readable files (type from the address or the file's first
// bytes), and the newest readable audio file. Unreadable files are skipped.
Attachments collectAttachments(const QList<ChatMessage>& newestFirst);

// The system message (unless `useSystem` is false), the newest 30 text messages oldest
// first, then the trimmed prompt, or "<continue>" when continuing a reply.
QList<CloudJson> buildRequestMessages(const QString& systemPrompt, bool useSystem,
                                      const QList<ChatMessage>& newestFirst, const QString& userId,
                                      const QString& prompt, bool continuing);

// The user text the follow-up suggestions are paired with: this turn's prompt, or, when
// continuing a reply, the newest user text before it.
QString suggestionUserText(const QList<ChatMessage>& newestFirst, const QString& userId, const QString& prompt,
                           bool continuing, const QString& replyId);

// Whether the turn runs with tools: the switch is on, a tool is enabled and the chosen model's
// row says it calls tools.
bool useToolPath(bool toolsEnabled, int enabledToolCount, const std::optional<CloudModel>& model);

// Splits a reply into (thinking, answer); the pipeline's thinking splitter.
using ThinkingSplit = std::function<QPair<QString, QString>(const QString&)>;
// The person-facing text of a finish reason.
using StopReasonText = std::function<QString(const std::optional<QString>&)>;

// Collects the stream of one reply and writes it into the open chat's messages.
class ReplyWriter {
 public:
  ReplyWriter(QString replyId, QString authorId, QString startText, bool continuing, ThinkingSplit split);

  void add(const CloudInferenceItem& item);
  const QString& text() const { return _text; }
  qint64 tokenSum() const { return _tokens; }
  const std::optional<QString>& finishReason() const { return _finish; }
  bool stoppedForLength() const;

  // thinking/response when there is thinking, generatedImages when images came.
  QVariantMap streamingMetadata() const;
  // Adds the timing figures this reply measured, the token count, the total time and the
  // stop reason. Figures it did not measure are left out.
  QVariantMap finalMetadata(const StopReasonText& stopReason) const;
  // While streaming, a new reply goes to the head (replacing an older copy); a continued one,
  // and every reply at the end (`final`), is replaced in place, and nothing happens when it
  // is gone.
  void write(QList<ChatMessage>& newestFirst, const QVariantMap& metadata, bool final = false) const;

  std::optional<double> tokensPerSecond() const;
  std::optional<double> msPerToken() const;
  std::optional<qint64> timeToFirstTokenMs() const { return _firstTokenMs; }
  qint64 elapsedMs() const { return _clock.elapsed(); }

 private:
  QString _replyId;
  QString _authorId;
  QString _text;
  bool _continuing;
  ThinkingSplit _split;
  QElapsedTimer _clock;
  qint64 _tokens = 0;
  std::optional<QStringList> _images;
  std::optional<QString> _finish;
  std::optional<qint64> _firstTokenMs;
};

}  // namespace cloud_turn

}  // namespace corvelle::app
