#pragma once

#include "memory/memory_fact.h"

#include <QCoroTask>
#include <QDateTime>
#include <QHash>
#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>

#include <exception>
#include <functional>
#include <optional>

namespace corvelle::app {

// One proposal of the model: a new fact, or with replacesId the update of a current one.
struct ExtractedCandidate {
  QString text;
  QStringList tags;
  double importance = 0.5;
  std::optional<QString> replacesId;
};

// What the model is given.
struct ExtractorPrompt {
  QString userText;
  QString assistantText;
  QStringList existingFacts;  // at most 10
  QStringList negatives;      // normalised texts not to propose again
};

struct ExtractionResult {
  bool skipped = false;
  std::optional<QString> error;
  QList<ExtractedCandidate> candidates;
  QList<MemoryFact> confirmations;
};

using FactSource = std::function<QCoro::Task<QList<ExtractedCandidate>>(ExtractorPrompt)>;

// Decides whether an exchange is worth a model call, asks the fact source, and sorts its
// proposals into new facts, replacements and confirmations of current facts. Keeps, for this
// run only, the texts the person discarded per chat and a back-off after failed calls.
class MemoryExtractor {
 public:
  static constexpr int kMaxExistingFacts = 10;
  static constexpr int kFailuresBeforeBackoff = 3;
  static constexpr int kBackoffSeconds = 300;
  static constexpr int kMaxTokens = 256;
  static constexpr double kTemperature = 0.2;

  static QCoro::Task<ExtractionResult> extract(QString chatId, FactSource source, QString assistantText,
                                               QString userText);
  static void markDiscarded(const QString& chatId, const QString& text);
  static void clearChatCache(const QString& chatId);

  // The model-facing texts, the same for every back end.
  static QString systemText();
  static QString buildUserMessage(const ExtractorPrompt& prompt);
  // The prompt of a one-shot local completion.
  static QString localPrompt(const ExtractorPrompt& prompt);
  // The proposals of a model reply; empty for anything unreadable.
  static QList<ExtractedCandidate> parseFacts(const QString& reply);

  // The person's own words of a sent text: the blocks the app brought in (a fetched page, an
  // attached file's context) and the lines naming attachments are left out.
  static QString ownWords(const QString& userText);
  // Why an exchange is not worth a model call, or none.
  static std::optional<QString> preFilter(const QString& userText);
  static QString norm(const QString& text);
  static bool looksSemanticallyRelated(const QString& a, const QString& b);
  enum class ConflictKind { novel, supersede, confirmation };
  struct ConflictOutcome {
    ConflictKind kind = ConflictKind::novel;
    std::optional<MemoryFact> fact;
  };
  static ConflictOutcome classify(const ExtractedCandidate& candidate, const QList<MemoryFact>& facts);

  static QSet<QString> negativesFor(const QString& chatId);
  static void setClockForTesting(std::function<QDateTime()> clock);
  static void resetForTesting();
};

}  // namespace corvelle::app
