#pragma once

#include "wiki/wiki_graph.h"
#include "wiki/wiki_store.h"

#include <QSet>
#include <QStringList>
#include <QWidget>

#include <functional>
#include <vector>

namespace corvelle::app {

// The drawing area of the wiki graph: dots on a circle and lines between linked pages. The
// wheel zooms (0.5× to 3×) and a drag pans; a click is mapped back into the area's own
// coordinates before the hit test, so zoom and pan never change which dot is hit.
class WikiGraphCanvas : public QWidget {
  Q_OBJECT
 public:
  WikiGraphCanvas(QStringList titles, std::vector<WikiLink> links, QWidget* parent = nullptr);

  std::function<void(const QString& node)> onTap;
  double zoom() const { return _zoom; }
  QPointF pan() const { return _pan; }
  void setView(double zoom, QPointF pan);
  // The point of the area under a widget position.
  QPointF toCanvas(QPointF widgetPoint) const;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void wheelEvent(QWheelEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  // The layout and its lines for the current size, worked out once rather than on every paint.
  void ensureLayout();

  QStringList _titles;
  QSet<QString> _pageNames;
  std::vector<WikiLink> _links;
  QSize _laidOutFor;
  WikiGraphLayout _layout;
  std::vector<QLineF> _edges;
  double _zoom = 1;
  QPointF _pan;
  QPointF _pressAt;
  QPointF _panAtPress;
  bool _dragged = false;
};

// The graph with its legend, or "Nothing to graph yet" for a wiki without pages.
class WikiGraphView : public QWidget {
  Q_OBJECT
 public:
  WikiGraphView(const std::vector<WikiPage>& pages, std::vector<WikiLink> links, QWidget* parent = nullptr);
  WikiGraphCanvas* canvas() const { return _canvas; }
  std::function<void(const QString& node)> onTap;

 private:
  WikiGraphCanvas* _canvas = nullptr;
};

}  // namespace corvelle::app
