#pragma once

#include "memory/memory_fact.h"

#include <QCoroTask>
#include <QDateTime>
#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

namespace corvelle::app {

// The memory block of a turn's system prompt: the three facts of the chat's scope that best
// match the turn (word score mixed with vector similarity, weighted by importance), or a short
// summary when the model looks facts up with its own tools.
class MemoryRetrieval {
 public:
  static constexpr int kMaxQueryUnits = 2000;
  static constexpr int kTopCount = 3;
  static constexpr double kMinScore = 0.1;

  static QCoro::Task<std::optional<QString>> contextFor(std::optional<QString> scopeId,
                                                        std::optional<QStringList> tagAllowlist,
                                                        std::optional<QString> recentText, QString query,
                                                        bool forceEnabled = false, bool summaryOnly = false);

  // The pieces, for the tests.
  static QList<MemoryFact> applyScope(const QList<MemoryFact>& facts, const std::optional<QString>& scopeId,
                                      const std::optional<QStringList>& tagAllowlist);
  // Query and recent text, cut to kMaxQueryUnits without splitting a surrogate pair.
  static QString composeQuery(const QString& query, const std::optional<QString>& recentText);
  static QStringList tokenize(const QString& text);
  static double bm25(const QStringList& searchTokens, const QStringList& factTokens);
  static double cosine(const QVector<double>& a, const QVector<double>& b);
  // Scores in the facts' order; empty when the search text has no usable word.
  static QList<double> scoreAll(const QStringList& searchTokens, const std::optional<QVector<double>>& queryVector,
                                const QList<MemoryFact>& facts);
  static QString ageLabel(const MemoryFact& fact, const QDateTime& now);
  static QString summaryBlock(const QList<MemoryFact>& facts);
  static QString heading() { return QStringLiteral("## What I remember about you"); }
};

}  // namespace corvelle::app
