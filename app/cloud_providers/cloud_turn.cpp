/*
 * Turns an open chat into the pieces of a provider request: recent attachments as base64 with a
 * MIME type, and the text history as role and content objects. Both walks expect the messages
 * newest first, but one stops at the first message without a uri while the other passes over
 * non-text messages and reverses what it keeps. No state is held between calls; the files named by
 * the messages are the only outside input.
 */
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
  // A data address holds content rather than a path, so its ending says nothing about the type and
  // only the metadata can mark it as audio.
  if (uri.isEmpty() || uri.startsWith(QLatin1String("data:"))) return false;
  return uri.endsWith(QLatin1String(".wav")) || uri.endsWith(QLatin1String(".mp3"));
}

Attachments collectAttachments(const QList<ChatMessage>& newestFirst) {
  Attachments found;
  for (const auto& message : newestFirst) {
    const QString uri = uriOf(message);
    // Ends the walk at the first message without a uri. For image B, image A, a text, then an
    // older image, only B and A are collected.
    if (uri.isEmpty()) break;
    if (isAudioAttachment(message)) {
      if (found.audio || uri.startsWith(QLatin1String("data:"))) continue;
      QFile file(uri);
      // An audio file that cannot be opened leaves the slot empty, so the next older one can still
      // fill it.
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
      // A sniffed "image/png" lets the address decide, while any other sniffed type overrides it.
      // An address naming WebP stays WebP if the bytes sniff as PNG, but becomes JPEG if they
      // sniff as JPEG.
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
    // Only text messages count towards the 30, so attachments do not push text out of the history.
    // The pointers refer into the caller's list, which outlives them.
    history.append(&message);
    if (history.size() == 30) break;
  }
  for (auto it = history.crbegin(); it != history.crend(); ++it) {
    const ChatMessage& message = **it;
    // Any author other than the given user is sent as the assistant.
    messages.append(CloudJson{{"role", message.authorId == userId ? "user" : "assistant"},
                              {"content", message.text.toStdString()}});
  }
  const QString last = continuing ? QStringLiteral("<continue>") : prompt.trimmed();
  messages.append(CloudJson{{"role", "user"}, {"content", last.toStdString()}});
  return messages;
}

bool useToolPath(bool toolsEnabled, int enabledToolCount, const std::optional<CloudModel>& model) {
  // The model is tested before it is dereferenced, so having no model chosen simply means no
  // tools.
  return toolsEnabled && enabledToolCount >= 1 && model && model->supportsToolCalling;
}

}  // namespace corvelle::app::cloud_turn
