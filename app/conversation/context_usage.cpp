/*
 * Works out how full the open chat's context window is and turns the figures into a colour, an
 * icon, a tooltip and a notice. currentContextStats reads the shared session, builds a list of
 * role and content maps, hands it to ContextManager and has the returned map read into a
 * ContextStats. The functions that present the figures take them as arguments and clamp a
 * percentage to 0 to 100 before comparing or showing it.
 */
#include "conversation/context_usage.h"

#include "chat_session/session_state.h"
#include "chat_turns/context_manager.h"
#include "chat_turns/sender.h"
#include "conversation/attachment_context.h"
#include "l10n/gen/app_localizations.h"
#include "personas/persona_manager.h"
#include "platform/preferences.h"

#include <algorithm>
#include <cmath>

namespace corvelle::app {

namespace {

// Goes through double, so a fraction is cut toward zero (12.9 gives 12) and a missing key gives 0.
qint64 intMember(const QVariantMap& m, const char* key) {
  return static_cast<qint64>(safeDouble(m.value(QLatin1String(key))));
}

// The test is on the exact quotient, not on the rounded text: 10000 gives 10K, while 10040 is
// 10.04 and gives 10.0K.
QString scaled(qint64 n, double divisor, QChar suffix) {
  const double x = static_cast<double>(n) / divisor;
  if (x == std::floor(x)) return QString::number(static_cast<qint64>(x)) + suffix;
  return QString::number(x, 'f', 1) + suffix;
}

// NaN is caught first because std::clamp would hand it back, and std::llround in contextTooltip
// has no defined result for it.
double clampPercentage(double p) { return std::isnan(p) ? 0 : std::clamp(p, 0.0, 100.0); }

}  // namespace

ContextStats currentContextStats() {
  auto& s = session();
  QList<QVariantMap> list;
  const bool useSystem = !s.sharedPrefs || s.sharedPrefs->getBool(QStringLiteral("useSystem"), true);
  if (useSystem)
    list << QVariantMap{
        {QStringLiteral("role"), QStringLiteral("system")},
        {QStringLiteral("content"), sender::buildSystemPrompt(std::nullopt, PersonaManager::getSystemPrompt())}};
  const auto& chat = messages();
  for (auto it = chat.crbegin(); it != chat.crend(); ++it) {
    if (it->kind != ChatMessage::Kind::Text) continue;
    list << QVariantMap{
        {QStringLiteral("role"), it->authorId == user().id ? QStringLiteral("user") : QStringLiteral("assistant")},
        {QStringLiteral("content"), it->text}};
  }
  qint64 extra = s.extraContextTokens;
  // Each attachment is rounded down by itself: sizes of 7 and 3 add 1 and 0 tokens.
  if (s.attachmentContext)
    for (const auto& a : s.attachmentContext->attachments()) extra += a.content.size() / 4;
  return contextStatsFromMap(ContextManager::getContextStats(list, extra));
}

// A missing key reads as 0 and overwrites the struct's default, so reserved becomes 0, not 1024.
// The overhead alone stays unset when its key is absent.
ContextStats contextStatsFromMap(const QVariantMap& m) {
  ContextStats s;
  s.limit = intMember(m, "limit");
  s.used = intMember(m, "used");
  s.available = intMember(m, "available");
  s.reserved = intMember(m, "reserved");
  s.percentage = safeDouble(m.value(QStringLiteral("percentage")));
  s.messageCount = intMember(m, "messageCount");
  if (m.contains(QStringLiteral("systemTokenOverhead"))) s.systemTokenOverhead = intMember(m, "systemTokenOverhead");
  return s;
}

ContextLevel contextLevel(double percentage) {
  const double p = clampPercentage(percentage);
  if (p > 95) return ContextLevel::Red;
  if (p > 80) return ContextLevel::Orange;
  if (p > 50) return ContextLevel::Amber;
  return ContextLevel::Green;
}

QString contextLevelColor(ContextLevel level) {
  switch (level) {
    case ContextLevel::Red:
      return QStringLiteral("#F44336");
    case ContextLevel::Orange:
      return QStringLiteral("#FF9800");
    case ContextLevel::Amber:
      return QStringLiteral("#FFC107");
    case ContextLevel::Green:
      return QStringLiteral("#4CAF50");
  }
  return {};
}

QString contextLevelIcon(ContextLevel level) {
  switch (level) {
    case ContextLevel::Red:
      return QStringLiteral("warning");
    case ContextLevel::Orange:
      return QStringLiteral("info");
    // Amber and green share this icon, so the colour alone tells them apart.
    default:
      return QStringLiteral("memory");
  }
}

QString formatTokenCount(qint64 n) {
  if (n >= 1000000) return scaled(n, 1000000.0, QLatin1Char('M'));
  if (n >= 10000) return scaled(n, 1000.0, QLatin1Char('K'));
  return QString::number(n);
}

// Decides by the stored type, not by what QVariant could convert: the string "12" gives 0, and so
// does an invalid value.
double safeDouble(const QVariant& value) {
  switch (value.typeId()) {
    case QMetaType::Double:
    case QMetaType::Float:
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Short:
    case QMetaType::UShort:
      return value.toDouble();
    default:
      return 0;
  }
}

QString contextTooltip(const ContextStats& s) {
  const double p = clampPercentage(s.percentage);
  const auto& l = AppLocalizations::current();
  const QString used = formatTokenCount(s.used);
  // A window smaller than the reply's reserve leaves nothing "available": the window itself is
  // the total then, never a negative count.
  const QString available = formatTokenCount(s.available > 0 ? s.available : std::max<qint64>(0, s.limit));
  // Rounded for display only: 80.4 shows as 80 here, while contextLevel sees the unrounded figure
  // and answers orange.
  const QString percent = QString::number(std::llround(p));
  if (s.systemTokenOverhead.value_or(0) >= 1) return l.columnContextTooltipWithAttachments(used, available, percent);
  return l.columnContextTooltip(used, available, percent);
}

// The warnings are for windows under 32000 tokens: with a limit of 8000, 81 percent gives
// Approaching and 96 gives LimitReached. From 32000 up, a high percentage gives no notice, and one
// below 20 gives LargeWindow.
ContextNotice contextNotice(const ContextStats& s) {
  const double p = clampPercentage(s.percentage);
  if (p > 80 && s.limit < 32000) return p > 95 ? ContextNotice::LimitReached : ContextNotice::Approaching;
  if (s.limit >= 32000 && p < 20) return ContextNotice::LargeWindow;
  return ContextNotice::None;
}

QString contextNoticeText(ContextNotice notice, const ContextStats& s) {
  switch (notice) {
    case ContextNotice::LimitReached:
      return AppLocalizations::current().columnContextLimitReached();
    case ContextNotice::Approaching:
      return AppLocalizations::current().columnContextApproaching();
    case ContextNotice::LargeWindow:
      return AppLocalizations::current().columnContextLargeWindow(formatTokenCount(s.limit));
    case ContextNotice::None:
      break;
  }
  return {};
}

}  // namespace corvelle::app
