#pragma once

#include <QHash>
#include <QList>
#include <QMap>
#include <QString>

#include <functional>
#include <optional>

namespace corvelle::app {

// Stored by value name; the order is fixed.
enum class FeedbackType { helpful, notHelpful, tooLong, tooShort, incorrect, perfect, offensive };

QString feedbackTypeName(FeedbackType type);
// An unknown name reads as helpful.
FeedbackType feedbackTypeFromName(const QString& name);

struct MessageFeedback {
  QString messageId;
  QString chatId;
  FeedbackType type = FeedbackType::helpful;
  std::optional<QString> comment;
  QString timestamp;  // stored local ISO time
};

// Ratings of assistant replies (`message_feedback`, `total_helpful`, `total_not_helpful`).
// Process-wide. A stored `message_feedback` that cannot be read is kept aside rather than
// overwritten, and the stored totals are then left as they are.
class MessageFeedbackManager {
 public:
  static void initialize();
  static void recordFeedback(const QString& chatId, const QString& messageId, FeedbackType type);
  static std::optional<MessageFeedback> getFeedback(const QString& messageId);
  static void clearFeedbackForChat(const QString& chatId);
  // The chat's ratings, and putting them back as they were (after an undone deletion).
  static QList<MessageFeedback> feedbackForChat(const QString& chatId);
  static void restoreFeedback(const QList<MessageFeedback>& records);
  static qint64 totalHelpful();
  static qint64 totalNotHelpful();

  // Where a rating also goes (the personalisation counters); errors stay inside it.
  static void setFeedbackObserver(std::function<void(FeedbackType)> observer);
  static void resetForTesting();
};

// Emoji reactions of the open chat: message id → emoji → count (≥ 1), in first-use order.
class MessageReactions {
 public:
  using EmojiCounts = QList<QPair<QString, qint64>>;

  EmojiCounts getReactions(const QString& messageId) const;
  void addReaction(const QString& messageId, const QString& emoji);
  void removeReaction(const QString& messageId, const QString& emoji);
  void clear() { _reactions.clear(); }
  bool isEmpty() const { return _reactions.isEmpty(); }
  // Entries whose value is not an object are skipped.
  void fromJsonText(const QString& text, bool* ok = nullptr);
  QString toJsonText() const;

  static const QStringList& pickerEmoji();

 private:
  QList<QPair<QString, EmojiCounts>> _reactions;
};

namespace reactions {
// The open chat's reactions.
MessageReactions& chatReactions();
// Unreadable stored reactions are copied aside; when that copy fails they are locked: the
// chat's reactions are not saved over them in this run (false).
void loadReactions(const QString& chatUuid);
bool saveReactions(const QString& chatUuid);
void clearReactions(const QString& chatUuid);
// Preference key of a chat's stored reactions.
QString storageKey(const QString& chatUuid);
}  // namespace reactions

}  // namespace corvelle::app
