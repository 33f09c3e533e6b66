// Built as the module libcorvelle_usage_charts.so; see usage_charts.h.
#include "usage/ui/usage_charts.h"

#include <QBarCategoryAxis>
#include <QBarSeries>
#include <QBarSet>
#include <QChart>
#include <QChartView>
#include <QCursor>
#include <QLinearGradient>
#include <QPieSeries>
#include <QPieSlice>
#include <QToolTip>
#include <QValueAxis>

using corvelle::app::DailyBarsChart;
using corvelle::app::ModelPieChart;

// C linkage keeps the exported name unmangled, so that it can be resolved by the text in
// kDailyBarsChartSymbol. The name and the parameters must stay in step with usage_charts.h.
extern "C" Q_DECL_EXPORT QWidget* corvelle_usage_daily_bars_chart(const DailyBarsChart& data, QWidget* parent) {
  auto* set = new QBarSet(QStringLiteral("calls"));
  for (double value : data.values) *set << value;
  QLinearGradient fill(0, 0, 0, 1);
  // In this mode 0 to 1 spans the box of the painted shape, not pixels, so the gradient scales
  // with the bar.
  fill.setCoordinateMode(QGradient::ObjectBoundingMode);
  QColor faded = data.primary;
  faded.setAlphaF(0.6);
  fill.setColorAt(0, faded);
  fill.setColorAt(1, data.primary);
  set->setBrush(fill);
  set->setPen(Qt::NoPen);
  // The handler outlives this call, and data belongs to the caller, so the texts are copied into
  // it.
  const QStringList tooltips = data.tooltips;
  // The parent is the connection's context object and therefore must not be null.
  QObject::connect(set, &QBarSet::hovered, parent, [tooltips](bool status, int index) {
    if (!status || index < 0 || index >= tooltips.size()) return QToolTip::hideText();
    QToolTip::showText(QCursor::pos(), tooltips[index]);
  });
  auto* series = new QBarSeries();
  series->append(set);
  series->setBarWidth(0.35);
  auto* chart = new QChart();
  chart->addSeries(series);
  chart->legend()->hide();
  chart->setBackgroundVisible(false);
  auto* x = new QBarCategoryAxis();
  x->append(data.categories);
  x->setGridLineVisible(false);
  auto* y = new QValueAxis();
  y->setRange(0, data.axisMaximum);
  y->setTickCount(6);
  y->setLabelFormat(QStringLiteral("%d"));
  QPen grid(Qt::lightGray);
  grid.setStyle(Qt::DashLine);
  y->setGridLinePen(grid);
  // An axis has to belong to the chart before a series can be attached to it.
  chart->addAxis(x, Qt::AlignBottom);
  chart->addAxis(y, Qt::AlignLeft);
  series->attachAxis(x);
  series->attachAxis(y);
  // The view takes ownership of the chart, which already owns the series and axes; the parent owns
  // the view.
  auto* view = new QChartView(chart, parent);
  view->setRenderHint(QPainter::Antialiasing);
  return view;
}

extern "C" Q_DECL_EXPORT QWidget* corvelle_usage_model_pie_chart(const ModelPieChart& data, QWidget* parent) {
  auto* series = new QPieSeries();
  series->setPieSize(1.0);
  // The hole is 35/65, about 54%, of the full diameter, which turns the pie into a ring.
  series->setHoleSize(35.0 / 65.0);
  for (const auto& s : data.slices) {
    auto* slice = series->append(s.model, s.value);
    slice->setColor(s.colour);
    slice->setBorderColor(Qt::white);
    slice->setBorderWidth(2);
    slice->setLabel(s.label);
    slice->setLabelVisible(s.labelVisible);
    slice->setLabelPosition(QPieSlice::LabelInsideNormal);
    slice->setLabelColor(Qt::white);
    QFont font = slice->labelFont();
    font.setBold(true);
    slice->setLabelFont(font);
  }
  auto* chart = new QChart();
  chart->addSeries(series);
  chart->legend()->hide();
  chart->setBackgroundVisible(false);
  auto* view = new QChartView(chart, parent);
  view->setRenderHint(QPainter::Antialiasing);
  return view;
}
