/*
 * Keeps one snapshot of a reply that was cut off mid-stream and routes its continuation to the
 * back end that was producing it. Saving fills the whole snapshot and raises the pending flag;
 * clearing empties both together, so old values never mix with a later interruption. The coroutine
 * at the end works only from its arguments: it neither reads nor clears the snapshot.
 */
#include "chat_turns/stream_resume_manager.h"

#include "chat_turns/local_turn.h"
#include "chat_turns/online_server_turn.h"

namespace corvelle::app {

StreamResumeManager& StreamResumeManager::instance() {
  static StreamResumeManager manager;
  return manager;
}

void StreamResumeManager::saveInterruptedStream(const QVariantList& history, const QString& messageId,
                                                const QString& partialText, const QString& userMessage,
                                                const QString& backend) {
  _history = history;
  _messageId = messageId;
  _partial = partialText;
  _userMessage = userMessage;
  _backend = backend;
  _interruptedAt = QDateTime::currentDateTime();
  _pending = true;
}

void StreamResumeManager::clearResumeState() {
  _history.reset();
  _messageId.reset();
  _partial.reset();
  _userMessage.reset();
  _backend.reset();
  _interruptedAt.reset();
  _pending = false;
}

bool StreamResumeManager::shouldAutoResumeAt(const QDateTime& now) const {
  if (!_pending || !_interruptedAt) return false;
  // The division drops the remainder: 299 seconds give 4 and still qualify, 300 give 5 and do not.
  return _interruptedAt->secsTo(now) / 60 < 5;
}

bool StreamResumeManager::shouldAutoResume() const { return shouldAutoResumeAt(QDateTime::currentDateTime()); }

std::optional<QVariantMap> StreamResumeManager::getResumeRequest() const {
  // Only the partial text and the history are required, and an empty partial text still counts as
  // present. The other values fall back to empty ones, and the back end to "online".
  if (!_pending || !_partial || !_history) return std::nullopt;
  return QVariantMap{{QStringLiteral("partialResponse"), *_partial},
                     {QStringLiteral("messageId"), _messageId.value_or(QString())},
                     {QStringLiteral("originalUserMessage"), _userMessage.value_or(QString())},
                     {QStringLiteral("conversationHistory"), *_history},
                     {QStringLiteral("interruptedAt"), _interruptedAt.value_or(QDateTime())},
                     {QStringLiteral("backend"), _backend.value_or(QStringLiteral("online"))}};
}

namespace sender {

QCoro::Task<QString> resumeStreamingResponse(TurnView view, QVariantList history, QString messageId,
                                             QString userMessage, QString partialText, QString backend) {
  // The reply continues where it was streaming, whatever the mode is now.
  if (backend == QLatin1String("offline")) {
    // The local path takes neither the history nor the user message. Any name other than "offline"
    // falls through to the server.
    auto resuming = local_turn::resumeOffline(std::move(view), std::move(messageId), std::move(partialText));
    co_return co_await std::move(resuming);
  }
  auto resuming = online_server_turn::resumeOnline(std::move(view), std::move(history), std::move(messageId),
                                                   std::move(userMessage), std::move(partialText));
  co_return co_await std::move(resuming);
}

}  // namespace sender

}  // namespace corvelle::app
