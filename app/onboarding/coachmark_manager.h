#pragma once

#include <QList>
#include <QString>

#include <optional>

namespace corvelle::app {

// A one-time tip. `icon` is a name that the screens map to an icon; `level` is 1 to 3.
struct CoachmarkData {
  QString id;
  QString title;
  QString text;
  QString icon;
  int level = 1;
};

// The catalogue of tips, their texts from the message catalogue, and whether each is still
// due (TutorialManager keeps the flags). UI thread only.
class CoachmarkManager {
 public:
  static CoachmarkManager& instance();

  // Every tip in catalogue order.
  QList<CoachmarkData> definitions() const;
  bool shouldShow(const QString& id) const;
  std::optional<CoachmarkData> getCoachmarkData(const QString& id) const;
  void markAsShown(const QString& id);

 private:
  CoachmarkManager() = default;
};

// The tips' analytics events.
class TutorialAnalytics {
 public:
  static TutorialAnalytics& instance();
  void logCoachmarkShown(const QString& id);
  void logCoachmarkDismissed(const QString& id);

 private:
  TutorialAnalytics() = default;
};

}  // namespace corvelle::app
