#pragma once

#include "local_inference/inference_config.h"

#include <QCoroTask>
#include <QObject>
#include <QString>
#include <QStringList>

#include <chrono>

namespace corvelle::app {

// Time limits of the model path; one process-wide record so tests can shorten them.
struct SuggestionLimits {
  std::chrono::milliseconds overall{10000};  // the whole model path
  std::chrono::milliseconds request{8000};   // one local or online-server request
};
SuggestionLimits& suggestionLimits();

// The follow-up questions offered under the newest reply after a finished turn: asked of
// the model of the current mode, else taken from fixed English keyword tables. One
// process-wide list, UI thread only; when two calls overlap the last to finish wins.
class ChatSuggestionManager : public QObject {
  Q_OBJECT
 public:
  static constexpr int kCount = 3;

  static ChatSuggestionManager& instance();

  const QStringList& currentSuggestions() const { return _current; }
  bool hasSuggestions() const { return !_current.isEmpty(); }
  // The reply the current suggestions were made for: chips go only under that reply, never
  // under the newest reply of a chat opened since.
  const QString& replyText() const { return _reply; }
  void clear();

  // Up to three suggestions for (reply, user text), stored as the current ones and returned;
  // none while "showFollowUpSuggestions" is not true. Never fails: every error of the model
  // path ends in the keyword tables.
  QCoro::Task<QStringList> generateSuggestions(QString reply, QString userText);

  // The model path alone, for an effective mode; empty when it has nothing. Never fails.
  static QCoro::Task<QStringList> generateLLMSuggestions(InferenceMode mode, QString reply, QString userText);

  // The pieces, public for tests.
  static QString buildSuggestionPrompt(const QString& reply, const QString& userText);
  static QStringList parseSuggestionResponse(const QString& answer);
  static bool isFilteredQuestion(const QString& line);
  static QStringList patternBasedSuggestions(const QString& reply, const QString& userText);
  static bool isGreetingOrIntroduction(const QString& reply, const QString& userText);
  static QStringList extractKeyTopics(const QString& reply);
  static bool isCommonWord(const QString& word);

 Q_SIGNALS:
  void changed();

 private:
  void publish(QStringList suggestions, QString reply);

  QStringList _current;
  QString _reply;
};

}  // namespace corvelle::app
