#pragma once

#include <QColor>
#include <QList>
#include <QString>
#include <QStringList>

class QWidget;

namespace corvelle::app {

// The dashboard's two charts. They are drawn with Qt Charts, which brings its OpenGL
// libraries along; they live in a module of their own (libcorvelle_usage_charts.so beside the
// app library) that the dashboard loads when it first shows a chart, not at every start.

struct DailyBarsChart {
  QStringList categories;  // one a day, oldest first
  QList<double> values;
  QStringList tooltips;  // shown when a bar is hovered
  double axisMaximum = 0;
  QColor primary;
};

struct ModelPieChart {
  struct Slice {
    QString model;
    double value = 0;
    QColor colour;
    QString label;
    bool labelVisible = false;
  };
  QList<Slice> slices;
};

using DailyBarsChartFactory = QWidget* (*)(const DailyBarsChart& chart, QWidget* parent);
using ModelPieChartFactory = QWidget* (*)(const ModelPieChart& chart, QWidget* parent);

// The module's entry points, resolved by these names.
inline constexpr const char* kDailyBarsChartSymbol = "corvelle_usage_daily_bars_chart";
inline constexpr const char* kModelPieChartSymbol = "corvelle_usage_model_pie_chart";

}  // namespace corvelle::app
