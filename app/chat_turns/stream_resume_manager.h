#pragma once

#include "chat_turns/chat_turn.h"

#include <QCoroTask>
#include <QDateTime>
#include <QString>
#include <QVariantList>
#include <QVariantMap>

#include <optional>

namespace corvelle::app {

// Remembers one reply cut off when the app left the foreground, and which back end was
// streaming it, so that it is continued on the same path. Process-wide, UI thread only.
class StreamResumeManager {
 public:
  static StreamResumeManager& instance();

  // `backend` is "online" or "offline"; a later call overwrites an earlier one.
  void saveInterruptedStream(const QVariantList& history, const QString& messageId, const QString& partialText,
                             const QString& userMessage, const QString& backend);
  void clearResumeState();
  // Pending and fewer than 5 whole minutes old.
  bool shouldAutoResume() const;
  bool shouldAutoResumeAt(const QDateTime& now) const;
  // "partialResponse", "messageId", "originalUserMessage", "conversationHistory",
  // "interruptedAt", "backend"; none unless pending with a partial text and a history.
  std::optional<QVariantMap> getResumeRequest() const;

  bool hasInterruptedStream() const { return _pending; }
  const std::optional<QString>& backend() const { return _backend; }
  // Set when a turn was started as a resume; the completion steps log "chat_resumed" once.
  void markResumeRunning(bool running) { _resumeRunning = running; }
  bool resumeRunning() const { return _resumeRunning; }
  void setInterruptedAtForTesting(const QDateTime& at) { _interruptedAt = at; }

 private:
  StreamResumeManager() = default;
  std::optional<QString> _partial;
  std::optional<QString> _messageId;
  std::optional<QString> _userMessage;
  std::optional<QVariantList> _history;
  std::optional<QDateTime> _interruptedAt;
  std::optional<QString> _backend;
  bool _pending = false;
  bool _resumeRunning = false;
};

namespace sender {
// Continues the pending reply on the back end that was streaming it: the online server with
// its history, or the local model from the reply's last 200 characters. Returns the whole
// reply, or an empty text when nothing was resumed.
QCoro::Task<QString> resumeStreamingResponse(TurnView view, QVariantList history, QString messageId,
                                             QString userMessage, QString partialText, QString backend);
}  // namespace sender

}  // namespace corvelle::app
