#pragma once

#include <QString>
#include <QStringList>
#include <QWidget>

#include <optional>

namespace corvelle::app {

// The statistics of one finished reply, from its metadata.
struct ReplyStats {
  std::optional<double> tokensPerSecond;
  std::optional<qint64> tokenCount;
  std::optional<qint64> totalTimeMs;
  std::optional<QString> stopReason;
  std::optional<QString> runtimeLabel;
};

// The texts of the pills in their order ("12.50 tok/sec", "1 token", "2.35s",
// "Stop reason: …"), and the bulb's tooltip.
QStringList statPillTexts(const ReplyStats& stats);
QString statBulbTooltip(const ReplyStats& stats);

// The compact statistics line the message item shows under a reply in the desktop shell.
class DesktopStatPills : public QWidget {
  Q_OBJECT
 public:
  explicit DesktopStatPills(const ReplyStats& stats, QWidget* parent = nullptr);
};

}  // namespace corvelle::app
