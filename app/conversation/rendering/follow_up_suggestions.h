#pragma once

#include <QCoroTask>
#include <QObject>
#include <QString>
#include <QStringList>

namespace corvelle::app {

// The follow-up suggestions offered under the newest reply of the open chat. A finished turn
// asks for them; a chip's press clears them and sends its text.
class ChatSuggestionManager : public QObject {
  Q_OBJECT
 public:
  static ChatSuggestionManager& instance();

  const QStringList& currentSuggestions() const { return _current; }
  bool hasSuggestions() const { return !_current.isEmpty(); }
  // The reply the current suggestions were made for: chips go only under that reply, never
  // under the newest reply of a chat opened since.
  const QString& replyText() const { return _reply; }
  void clear();

  // Up to three suggestions for (reply, user text), published as the current ones; none
  // when "showFollowUpSuggestions" is not on.
  QCoro::Task<> generateSuggestions(QString reply, QString userText);

 Q_SIGNALS:
  void changed();

 private:
  void publish(QStringList suggestions, QString reply);

  QStringList _current;
  QString _reply;
};

// The suggestions that the reply's shape calls for, at most three, in the current language:
// a reply with code asks about the code, one with a list about its first point, the rest
// fills with general follow-ups.
QStringList patternSuggestions(const QString& reply, const QString& userText);

}  // namespace corvelle::app
