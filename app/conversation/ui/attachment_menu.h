#pragma once

#include "chat_session/chat_message.h"
#include "conversation/attachment_context.h"

#include <QCoroTask>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <memory>

class QDialog;

namespace corvelle::app {

struct AttachmentMenuInputs {
  bool multimodal = false;
  bool voiceModeEnabled = false;
  bool audioCapable = false;
  std::shared_ptr<AttachmentContextManager> attachmentManager;
  std::function<void(const ChatAttachment&)> onAttachmentAdded;
  // A picked image or audio file as the person's message.
  std::function<void(const ChatMessage&)> onChatMessage;
  std::function<void(const QString&)> onSendPrompt;
  // A quick action's prompt becomes the template draft.
  std::function<void(const QString&)> onTemplateDraft;
  std::function<void()> onVoiceMode;
};

// Opens the attachment menu ("Add to Conversation") over `context`.
QDialog* showAttachmentMenu(QWidget* context, AttachmentMenuInputs inputs);

// What the document entry does with a picked file: its text in a preview, or an error dialog
// when it cannot be read.
QCoro::Task<> attachDocumentFile(QPointer<QWidget> context, QString path, AttachmentMenuInputs inputs);

// The address dialog of the page and video entries; resolves with the typed text, or none.
struct UrlDialogConfig {
  QString title;
  QString subtitle;
  QString fieldLabel;
  QString hint;
  QColor gradientStart;
  QColor gradientEnd;
  QColor accent;
  QStringList formatHints;
};
UrlDialogConfig webUrlDialogConfig();
UrlDialogConfig videoUrlDialogConfig();
QDialog* makeUrlInputDialog(QWidget* parent, const UrlDialogConfig& config);

// The preview of a fetched or read attachment with its quick actions and "Add to Chat".
QDialog* makeAttachmentPreview(QWidget* parent, const ChatAttachment& attachment, AttachmentMenuInputs inputs);

}  // namespace corvelle::app
