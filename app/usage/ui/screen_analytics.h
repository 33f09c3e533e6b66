#pragma once

#include <QCoroTask>
#include <QList>
#include <QPair>
#include <QVariant>
#include <QWidget>

class QButtonGroup;
class QStackedWidget;
class QVBoxLayout;

namespace corvelle::app {

// The local usage dashboard: totals, calls per day over 7, 30 or 90 days, what the same
// tokens would have cost on cloud APIs, and calls per model. It only reads the usage log,
// except for clearing it on request.
class ScreenAnalytics : public QWidget {
  Q_OBJECT
 public:
  explicit ScreenAnalytics(QWidget* parent = nullptr);

  int period() const { return _period; }
  void setPeriod(int days);
  // Reads every figure again and rebuilds the body.
  void _loadAnalytics();

  // The value axis top: the smallest integer not below 1.2 × the largest day count.
  static int axisMaximum(qint64 largestDayCount);

 private:
  QCoro::Task<> clearData();
  void rebuild();
  QWidget* buildStatCards();
  QWidget* buildDailyCard();
  QWidget* buildCostCard();
  QWidget* buildModelCard();

  int _period = 7;
  bool _loading = true;
  qint64 _totalTokens = 0;
  qint64 _totalCalls = 0;
  double _averageSpeed = 0.0;
  QList<QPair<QString, qint64>> _modelUsage;
  QList<QPair<QString, qint64>> _dailyUsage;
  double _moneySaved = 0.0;
  QList<QPair<QString, QVariant>> _costComparison;

  QStackedWidget* _body;
  QWidget* _content = nullptr;
};

}  // namespace corvelle::app
