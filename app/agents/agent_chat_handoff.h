#pragma once

#include <QObject>
#include <QString>

#include <optional>
#include <stdexcept>

namespace corvelle::app {

// The chat list could not be written; `what()` says why. Nothing was handed over.
class ChatHandoffError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The chat that an agent task, the character chat launcher or a mini app hands to the main
// chat screen to open: a value that says when it changes. The main screen takes it (setting
// it back to none), so each hand-off is opened once. Process-wide, UI thread only.
class AgentChatHandoff : public QObject {
  Q_OBJECT
 public:
  static AgentChatHandoff& instance();

  std::optional<QString> pendingOpenChatUuid() const { return _pendingOpenChatUuid; }
  // Emits `pendingOpenChatUuidChanged` when the value differs from the one held.
  void setPendingOpenChatUuid(std::optional<QString> uuid);

  // Puts an exchange into the stored chats and answers the chat's uuid. With the uuid of a
  // stored chat whose messages can be read, the assistant's text is added to that chat in
  // place (it does not move); otherwise a new chat opens the list with the system prompt, the
  // user's text and the assistant's text. `model` is an agent model reference; the chat keeps
  // the model's own name, as the model picker stores it (none: the `model` preference).
  // Throws ChatHandoffError when the store does not take the change.
  static QString sendToChat(const QString& assistantText, const std::optional<QString>& chatId, const QString& userText,
                            const std::optional<QString>& model = std::nullopt);

 Q_SIGNALS:
  void pendingOpenChatUuidChanged();

 private:
  AgentChatHandoff() = default;
  std::optional<QString> _pendingOpenChatUuid;
};

}  // namespace corvelle::app
