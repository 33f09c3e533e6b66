#pragma once

#include <QDateTime>
#include <QString>
#include <QVariantMap>

namespace corvelle::app {

// An author of chat messages: the person or the assistant.
struct ChatUser {
  QString id;
};

// One message of the open chat.
struct ChatMessage {
  enum class Kind { Text, Image, File };

  Kind kind = Kind::Text;
  QString id;
  QString authorId;
  QDateTime createdAt;
  QString text;          // the text, or the image's name for image messages
  QString imageUri;      // image messages only: a "data:image/png;base64," URL or a file path
  qint64 imageSize = 0;  // image messages only: the image's byte size
  // File messages (an attached audio file) use text for the name, imageUri for the path,
  // imageSize for the byte size and this for the MIME type.
  QString mimeType;
  // thinking, response, tool used, tool result, timing figures, stop reason, runtime label
  QVariantMap metadata;
};

}  // namespace corvelle::app
