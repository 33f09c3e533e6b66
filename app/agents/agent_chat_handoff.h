#pragma once

#include <QObject>
#include <QString>

#include <optional>

namespace corvelle::app {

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

 Q_SIGNALS:
  void pendingOpenChatUuidChanged();

 private:
  AgentChatHandoff() = default;
  std::optional<QString> _pendingOpenChatUuid;
};

}  // namespace corvelle::app
