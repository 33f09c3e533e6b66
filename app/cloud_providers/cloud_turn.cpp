#include "cloud_providers/cloud_turn.h"

#include "cloud_providers/image_mime.h"

#include <QFile>

namespace corvelle::app::cloud_turn {

namespace {
QString uriOf(const ChatMessage& message) { return message.imageUri; }
bool hasText(const ChatMessage& message) { return message.kind == ChatMessage::Kind::Text; }
}  // namespace

bool isAudioAttachment(const ChatMessage& message) {
  if (message.metadata.value(QStringLiteral("mimeType")).toString().startsWith(QLatin1String("audio/"))) return true;
  const QString uri = uriOf(message).toLower();
  if (uri.isEmpty() || uri.startsWith(QLatin1String("data:"))) return false;
  return uri.endsWith(QLatin1String(".wav")) || uri.endsWith(QLatin1String(".mp3"));
}

Attachments collectAttachments(const QList<ChatMessage>& newestFirst) {
  Attachments found;
  for (const auto& message : newestFirst) {
    const QString uri = uriOf(message);
    if (uri.isEmpty()) break;
    if (isAudioAttachment(message)) {
      if (found.audio || uri.startsWith(QLatin1String("data:"))) continue;
      QFile file(uri);
      if (!file.open(QIODevice::ReadOnly)) continue;
      const QString subtype =
          uri.toLower().endsWith(QLatin1String(".mp3")) ? QStringLiteral("mp3") : QStringLiteral("wav");
      found.audio =
          CloudMessageAudio{QString::fromLatin1(file.readAll().toBase64()), QStringLiteral("audio/") + subtype};
      continue;
    }
    if (uri.startsWith(QLatin1String("data:image/")) && uri.contains(QLatin1Char(','))) {
      const QString data = uri.mid(uri.indexOf(QLatin1Char(',')) + 1);
      // The address names the type; bytes that say otherwise win, since they are what is sent.
      const QString sniffed = imageMimeTypeOfBase64(data);
      const QString named = imageMimeTypeFromDataUri(uri).value_or(sniffed);
      found.images.append({data, sniffed == QLatin1String("image/png") ? named : sniffed});
      continue;
    }
    if (uri.startsWith(QLatin1String("data:"))) continue;
    QFile file(uri);
    if (!file.open(QIODevice::ReadOnly)) continue;
    const QByteArray bytes = file.readAll();
    found.images.append({QString::fromLatin1(bytes.toBase64()), imageMimeTypeFromBytes(bytes)});
  }
  return found;
}

QList<CloudJson> buildRequestMessages(const QString& systemPrompt, bool useSystem,
                                      const QList<ChatMessage>& newestFirst, const QString& userId,
                                      const QString& prompt, bool continuing) {
  QList<CloudJson> messages;
  if (useSystem) messages.append(CloudJson{{"role", "system"}, {"content", systemPrompt.toStdString()}});
  QList<const ChatMessage*> history;
  for (const auto& message : newestFirst) {
    if (!hasText(message)) continue;
    history.append(&message);
    if (history.size() == 30) break;
  }
  for (auto it = history.crbegin(); it != history.crend(); ++it) {
    const ChatMessage& message = **it;
    messages.append(CloudJson{{"role", message.authorId == userId ? "user" : "assistant"},
                              {"content", message.text.toStdString()}});
  }
  const QString last = continuing ? QStringLiteral("<continue>") : prompt.trimmed();
  messages.append(CloudJson{{"role", "user"}, {"content", last.toStdString()}});
  return messages;
}

QString suggestionUserText(const QList<ChatMessage>& newestFirst, const QString& userId, const QString& prompt,
                           bool continuing, const QString& replyId) {
  if (!continuing) return prompt.trimmed();
  bool pastReply = false;
  for (const auto& message : newestFirst) {
    if (message.id == replyId) {
      pastReply = true;
      continue;
    }
    if (pastReply && hasText(message) && message.authorId == userId) return message.text;
  }
  return QString();
}

bool useToolPath(bool toolsEnabled, int enabledToolCount, const std::optional<CloudModel>& model) {
  return toolsEnabled && enabledToolCount >= 1 && model && model->supportsToolCalling;
}

ReplyWriter::ReplyWriter(QString replyId, QString authorId, QString startText, bool continuing, ThinkingSplit split)
    : _replyId(std::move(replyId)),
      _authorId(std::move(authorId)),
      _text(std::move(startText)),
      _continuing(continuing),
      _split(std::move(split)) {
  _clock.start();
}

void ReplyWriter::add(const CloudInferenceItem& item) {
  if (!_firstTokenMs) _firstTokenMs = _clock.elapsed();
  _text += item.content;
  _tokens += item.tokenCount;
  if (item.imageDataUrls) _images = item.imageDataUrls;
  if (item.finishReason) _finish = item.finishReason;
}

bool ReplyWriter::stoppedForLength() const {
  return _finish == QLatin1String("length") || _finish == QLatin1String("max_tokens");
}

QVariantMap ReplyWriter::streamingMetadata() const {
  QVariantMap metadata;
  const auto [thinking, response] = _split ? _split(_text) : QPair<QString, QString>{QString(), _text};
  if (!thinking.isEmpty()) {
    metadata.insert(QStringLiteral("thinking"), thinking);
    metadata.insert(QStringLiteral("response"), response);
  }
  if (_images) metadata.insert(QStringLiteral("generatedImages"), *_images);
  return metadata;
}

std::optional<double> ReplyWriter::tokensPerSecond() const {
  const qint64 elapsed = _clock.elapsed();
  if (elapsed <= 0 || _tokens <= 0) return std::nullopt;
  return double(_tokens) / (double(elapsed) / 1000.0);
}

std::optional<double> ReplyWriter::msPerToken() const {
  const qint64 elapsed = _clock.elapsed();
  if (elapsed <= 0 || _tokens <= 0) return std::nullopt;
  return double(elapsed) / double(_tokens);
}

QVariantMap ReplyWriter::finalMetadata(const StopReasonText& stopReason) const {
  QVariantMap metadata = streamingMetadata();
  if (const auto perToken = msPerToken()) metadata.insert(QStringLiteral("msPerToken"), *perToken);
  if (const auto speed = tokensPerSecond()) metadata.insert(QStringLiteral("tokensPerSecond"), *speed);
  if (_firstTokenMs) metadata.insert(QStringLiteral("ttftMs"), *_firstTokenMs);
  if (_tokens > 0) metadata.insert(QStringLiteral("tokenCount"), _tokens);
  metadata.insert(QStringLiteral("totalTimeMs"), _clock.elapsed());
  metadata.insert(QStringLiteral("stopReason"), stopReason ? stopReason(_finish) : _finish.value_or(QString()));
  return metadata;
}

void ReplyWriter::write(QList<ChatMessage>& newestFirst, const QVariantMap& metadata, bool final) const {
  const bool inPlace = _continuing || final;
  ChatMessage reply;
  reply.id = _replyId;
  reply.authorId = _authorId;
  reply.createdAt = QDateTime::currentDateTime();
  reply.text = _text;
  reply.metadata = metadata;
  for (qsizetype i = 0; i < newestFirst.size(); ++i) {
    if (newestFirst[i].id != _replyId) continue;
    if (inPlace) {
      reply.createdAt = newestFirst[i].createdAt;
      newestFirst[i] = reply;
      return;
    }
    newestFirst.removeAt(i);
    break;
  }
  if (!inPlace) newestFirst.prepend(reply);
}

}  // namespace corvelle::app::cloud_turn
