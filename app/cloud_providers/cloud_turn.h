#pragma once

#include "chat_session/chat_message.h"
#include "cloud_providers/cloud_inference.h"

#include <optional>

namespace corvelle::app {

// The parts of one chat turn sent to a cloud provider that stand on their own: which
// attachments go and the request messages. The chat-turn pipeline supplies the system prompt,
// runs the stream, writes the reply through its one reply writer and saves the chat.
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

// Whether the turn runs with tools: the switch is on, a tool is enabled and the chosen model's
// row says it calls tools.
bool useToolPath(bool toolsEnabled, int enabledToolCount, const std::optional<CloudModel>& model);

}  // namespace cloud_turn

}  // namespace corvelle::app
