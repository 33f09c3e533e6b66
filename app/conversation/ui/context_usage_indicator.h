#pragma once

#include "conversation/context_usage.h"

#include <QWidget>

#include <functional>

namespace corvelle::app {

// The ring that shows how full the context window is; a tap opens the breakdown.
class ContextUsageIndicator : public QWidget {
  Q_OBJECT
 public:
  explicit ContextUsageIndicator(QWidget* parent = nullptr);
  // The figures come from the turn pipeline; the column sets its source.
  void setStatsSource(std::function<ContextStats()> source);
  // Reads the figures again.
  void refresh();
  const ContextStats& stats() const { return _stats; }
  void setTrackColor(const QColor& color);
  // The details dialog.
  QWidget* showDetails();

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  std::function<ContextStats()> _source;
  ContextStats _stats;
  QColor _track = QColor(0xE6, 0xE0, 0xE9);
};

// Draws the ring: the track circle, then the arc from twelve o'clock clockwise.
void paintContextRing(QPainter* painter, const QRectF& box, double fraction, const QColor& fill, const QColor& track,
                      double strokeWidth);

}  // namespace corvelle::app
