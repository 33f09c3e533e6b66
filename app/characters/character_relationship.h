#pragma once

#include <QDateTime>
#include <QString>
#include <QStringList>

#include <QCoroTask>

#include <functional>
#include <optional>

namespace corvelle::app {

// The story so far of one character chat, written by the local model.
struct RelationshipSummary {
  QString text;
  qint64 turnsSummarized = 0;
  QDateTime updatedAt;
};

// One note per chat under "chat_<id>_relationship".
class CharacterRelationshipStore {
 public:
  static QString prefsKey(const QString& chatId);
  static std::optional<RelationshipSummary> load(const QString& chatId);
  static bool save(const QString& chatId, const RelationshipSummary& summary);
};

// Asks a model for a new note. The model call is the chat turn's one-shot summarising call,
// handed in because that lives above this area; it fails (throws) when no local model can
// answer. Reasoning is stripped by the caller's parser: it gives the answer without it, or
// none when the text is all reasoning.
class CharacterRelationshipSummarizer {
 public:
  static constexpr int kMaxChars = 400;
  using SummariseCall = std::function<QCoro::Task<QString>(QString prompt)>;
  using ReasoningStripper = std::function<std::optional<QString>(const QString& text)>;

  static QString buildPrompt(const QString& characterName, const QStringList& transcript, const QString& userName);
  static QString trimToLimit(const QString& text, const ReasoningStripper& stripReasoning);
  static QCoro::Task<std::optional<RelationshipSummary>> generate(qint64 assistantCount, QString characterName,
                                                                  QStringList transcript, QString userName,
                                                                  SummariseCall call, ReasoningStripper stripReasoning);
};

// The first `limit` UTF-16 units of `text`, one fewer when the cut would split a surrogate pair.
QString cutAtCodePoint(const QString& text, qsizetype limit);

}  // namespace corvelle::app
