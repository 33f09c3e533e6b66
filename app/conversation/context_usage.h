#pragma once

#include <QString>
#include <QVariant>
#include <QVariantMap>

#include <optional>

namespace corvelle::app {

// The figures of the context window that the indicator shows.
struct ContextStats {
  qint64 limit = 0;
  qint64 used = 0;
  qint64 available = 0;
  qint64 reserved = 1024;
  double percentage = 0;
  qint64 messageCount = 0;
  std::optional<qint64> systemTokenOverhead;
};

// The open chat's figures: the system prompt (when "useSystem" is on) and the chat's text
// messages oldest first, with the pending attachments and the last message's extra context
// counted as extra tokens; from the turn pipeline's context manager.
ContextStats currentContextStats();

// Reads the statistics map of the turn pipeline; a percentage that is not a number is 0.
ContextStats contextStatsFromMap(const QVariantMap& stats);

enum class ContextLevel { Green, Amber, Orange, Red };
// Each bound is exclusive: 80 is amber, just above 80 orange.
ContextLevel contextLevel(double percentage);
// The level's colour (CSS) and ring icon name.
QString contextLevelColor(ContextLevel level);
QString contextLevelIcon(ContextLevel level);

// 9999, 10K, 10.0K, 12.3K, 1.5M.
QString formatTokenCount(qint64 n);
// A floating value as is, an integer converted, anything else 0.
double safeDouble(const QVariant& value);
QString contextTooltip(const ContextStats& stats);

// The dialog's notice: none, the two warnings, or the large-window note.
enum class ContextNotice { None, LimitReached, Approaching, LargeWindow };
ContextNotice contextNotice(const ContextStats& stats);
QString contextNoticeText(ContextNotice notice, const ContextStats& stats);

}  // namespace corvelle::app
