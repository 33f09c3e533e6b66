#include "shell/stat_pills.h"

#include "l10n/localization.h"
#include "shell/shell_icons.h"
#include "shell/shell_texts.h"
#include "shell/themes/app_theme.h"

#include <QHBoxLayout>
#include <QLabel>

namespace corvelle::app {

QStringList statPillTexts(const ReplyStats& stats) {
  QStringList pills;
  if (stats.tokensPerSecond) pills << QString::number(*stats.tokensPerSecond, 'f', 2) + QStringLiteral(" tok/sec");
  if (stats.tokenCount)
    pills << (*stats.tokenCount == 1 ? AppLocalizations::current().shellStatOneToken()
                                     : AppLocalizations::current().shellStatTokens(QString::number(*stats.tokenCount)));
  if (stats.totalTimeMs) pills << QString::number(*stats.totalTimeMs / 1000.0, 'f', 2) + QStringLiteral("s");
  if (stats.stopReason && !stats.stopReason->isEmpty())
    pills << AppLocalizations::current().shellStatStopReason(*stats.stopReason);
  return pills;
}

QString statBulbTooltip(const ReplyStats& stats) {
  return stats.runtimeLabel ? *stats.runtimeLabel : shellTexts().generatedOnDevice;
}

DesktopStatPills::DesktopStatPills(const ReplyStats& stats, QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("desktopStatPills"));
  const auto& s = AppTheme::current().scheme;
  const QColor muted = secondaryTextColor(AppTheme::current());
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 10, 0, 0);
  row->setSpacing(8);
  auto* bulb = new QLabel(this);
  bulb->setObjectName(QStringLiteral("statBulb"));
  bulb->setPixmap(shellPixmap(ShellIcon::Bulb, withAlpha(s.onSurface, 120), 14, devicePixelRatioF()));
  bulb->setToolTip(statBulbTooltip(stats));
  row->addWidget(bulb);
  const QStringList texts = statPillTexts(stats);
  const ShellIcon icons[] = {ShellIcon::Speed, ShellIcon::Tag, ShellIcon::Clock};
  auto iconFor = [&](int i) -> std::optional<ShellIcon> {
    // Skip the icons of absent values, so each pill keeps its own icon.
    const bool present[] = {stats.tokensPerSecond.has_value(), stats.tokenCount.has_value(),
                            stats.totalTimeMs.has_value()};
    int seen = 0;
    for (int k = 0; k < 3; ++k) {
      if (!present[k]) continue;
      if (seen++ == i) return icons[k];
    }
    return std::nullopt;
  };
  for (int i = 0; i < texts.size(); ++i) {
    auto* pill = new QWidget(this);
    pill->setObjectName(QStringLiteral("statPill"));
    pill->setAttribute(Qt::WA_StyledBackground, true);
    pill->setStyleSheet(
        QStringLiteral("#statPill{border:1px solid %1;background:%2;border-radius:9px;}")
            .arg(cssColor(withAlpha(s.outlineVariant, 160).rgba()), cssColor(withAlpha(s.onSurface, 8).rgba())));
    auto* pillRow = new QHBoxLayout(pill);
    pillRow->setContentsMargins(7, 2, 8, 2);
    pillRow->setSpacing(4);
    if (auto icon = iconFor(i)) {
      auto* iconLabel = new QLabel(pill);
      iconLabel->setPixmap(shellPixmap(*icon, muted, 12, devicePixelRatioF()));
      pillRow->addWidget(iconLabel);
    }
    auto* text = new QLabel(texts[i], pill);
    text->setObjectName(QStringLiteral("statPillText"));
    text->setProperty("textStyle", QStringLiteral("bodySmall"));
    text->setStyleSheet(QStringLiteral("color:%1;").arg(cssColor(muted.rgba())));
    pillRow->addWidget(text);
    row->addWidget(pill);
  }
  row->addStretch();
}

}  // namespace corvelle::app
