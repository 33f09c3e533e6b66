#pragma once

#include <QColor>
#include <QList>
#include <QString>
#include <QWidget>

namespace corvelle::app {

// A line of values in the middle 85 % of its height, the area under it lightly filled and a
// dot on the last point; "No data" without values.
class UsageSparkline : public QWidget {
  Q_OBJECT
 public:
  explicit UsageSparkline(QList<double> values, int height = 56, QWidget* parent = nullptr);
  const QList<double>& values() const { return _values; }
  // Point i of n in a box of this size (the values' own min and max).
  static QList<QPointF> points(const QList<double>& values, double width, double height);
  QSize sizeHint() const override { return {200, _height}; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QList<double> _values;
  int _height;
};

struct ProviderSegment {
  QString label;
  double value = 0.0;  // dollars
  QColor color;
};

// One bar with rounded ends shared among the segments by their part of the total, and a
// wrapping legend of the segments above 0.
class ProviderDistributionBar : public QWidget {
  Q_OBJECT
 public:
  explicit ProviderDistributionBar(QList<ProviderSegment> segments, int height = 24, QWidget* parent = nullptr);
  static QColor getProviderColor(const QString& providerId);
  // The bar's part of each segment, in thousandths; 0 below a 1 % share.
  static QList<int> flexes(const QList<ProviderSegment>& segments);
  // "<label> <share>%" per legend entry.
  QStringList legendTexts() const;
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;
  QSize sizeHint() const override { return {300, heightForWidth(300)}; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  double total() const;
  QList<QRectF> legendBoxes(int width) const;
  QList<ProviderSegment> _segments;
  int _height;
};

}  // namespace corvelle::app
