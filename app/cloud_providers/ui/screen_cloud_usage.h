#pragma once

#include <QDate>
#include <QWidget>

#include <nlohmann/json.hpp>

class QLabel;
class QStackedWidget;
class QWidget;

namespace corvelle::app {

// What cloud chat has cost and used: today, the last seven days, the split between
// providers, the most used models and a day-by-day history, read from the usage log.
class CloudUsageDashboardScreen : public QWidget {
  Q_OBJECT
 public:
  explicit CloudUsageDashboardScreen(QWidget* parent = nullptr);

  bool isLoading() const { return _loading; }
  // Runs the five queries; a failure shows the error state (first load) or a banner above
  // the kept content (refresh), both with Retry.
  void _loadData();

  static QString formatCost(double value, int decimals = 4);
  static QString _formatTokens(qint64 value);
  static QString _formatDate(const QString& day, const QDate& today = QDate::currentDate());
  static QString displayName(const QString& providerId);
  static QString weekdayLabel(const QString& day);

 private:
  void rebuild();
  QWidget* buildToday(QWidget* parent);
  QWidget* buildTrend(QWidget* parent);
  QWidget* buildDistribution(QWidget* parent);
  QWidget* buildModels(QWidget* parent);
  QWidget* buildHistory(QWidget* parent);

  bool _loading = true;
  bool _loaded = false;
  nlohmann::ordered_json _today = nlohmann::ordered_json::object();
  nlohmann::ordered_json _daily = nlohmann::ordered_json::array();
  nlohmann::ordered_json _models = nlohmann::ordered_json::array();
  nlohmann::ordered_json _weekly = nlohmann::ordered_json::array();
  nlohmann::ordered_json _providers = nlohmann::ordered_json::array();

  QStackedWidget* _body = nullptr;
  QWidget* _content = nullptr;
  QWidget* _refreshBanner = nullptr;
};

}  // namespace corvelle::app
