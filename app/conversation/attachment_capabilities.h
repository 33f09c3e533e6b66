#pragma once

#include "conversation/attachment_context.h"

#include <QCoroTask>
#include <QString>

#include <optional>

namespace corvelle::app {

// Whether images may be attached: a loaded local model takes them, else the session's flag.
bool isCurrentModelMultimodalSync();
// Whether audio files may be attached: offline with a local model that takes audio, or cloud
// with a selected model marked as taking audio. False on any error.
QCoro::Task<bool> audioAttachCapable();

// The largest audio file that may be attached (15 MiB).
inline constexpr qint64 kMaxAudioAttachmentBytes = 15LL * 1024 * 1024;
inline bool audioFileAccepted(qint64 bytes) { return bytes <= kMaxAudioAttachmentBytes; }

// The prompt of a preview's quick action ("summarize", "analyze", "keypoints",
// "questions") for an attachment of that kind; empty for another key.
QString quickActionPrompt(const QString& key, AttachmentType type);
// "Summarize prompt ready - press send!" and so on.
QString quickActionReadyText(const QString& key);
// The content of a video attachment: the description and the video's references.
QString videoAttachmentContent(const QString& description, const QString& videoId, const QString& thumbnailUrl);

// A picked document's text. Plain-text kinds are read as UTF-8; other kinds fail with
// "Unsupported file type: " and the extension.
struct DocumentText {
  QString text;
  std::optional<QString> error;
};
DocumentText readTextDocument(const QString& path);

}  // namespace corvelle::app
