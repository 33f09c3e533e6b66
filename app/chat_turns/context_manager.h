#pragma once

#include <QList>
#include <QString>
#include <QVariantMap>

#include <optional>

namespace corvelle::app {

// Context window sizes and token estimates without a tokenizer. Stateless: every call reads
// the preferences and the session afresh.
class ContextManager {
 public:
  static constexpr qint64 kReserved = 1024;

  static qint64 getContextLimit();
  // ⌈characters ÷ 4⌉ (UTF-16 code units).
  static qint64 estimateTokens(const QString& text);
  // Each message's "content" estimated and rounded on its own.
  static qint64 estimateMessagesTokens(const QList<QVariantMap>& messages);
  // "limit", "used", "available", "reserved", "percentage", "messageCount", "isOverLimit",
  // "systemTokenOverhead".
  static QVariantMap getContextStats(const QList<QVariantMap>& messages, qint64 systemTokenOverhead);

  // The size a model name hints at, by its parameter count read as a whole number
  // ("32b" is 32 billion, never "2b"); none without a count.
  static std::optional<qint64> sizeHintForModel(const QString& modelName);
  static qint64 localContextLimit();
  static qint64 onlineServerContextLimit();
  static qint64 cloudContextLimit();
};

}  // namespace corvelle::app
