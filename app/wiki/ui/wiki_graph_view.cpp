/*
 * Draws a wiki's pages and links as a graph that can be zoomed, panned and clicked, with a legend
 * below. The view hands the page titles and links to the canvas, and a click on a dot travels back
 * through the canvas's onTap to the view's own. Dots and lines are kept in unzoomed coordinates:
 * painting applies pan and zoom to them, and toCanvas undoes both for the hit test. The layout is
 * cached for one widget size, so painting and clicking both ask for it first.
 */
#include "wiki/ui/wiki_graph_view.h"

#include "l10n/localization.h"
#include "wiki/wiki_graph.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QVBoxLayout>
#include <QWheelEvent>

#include <algorithm>

namespace corvelle::app {

// _pageNames is filled from the member _titles, because the parameter has been moved from by then;
// this needs _titles to be declared before _pageNames.
WikiGraphCanvas::WikiGraphCanvas(QStringList titles, std::vector<WikiLink> links, QWidget* parent)
    : QWidget(parent),
      _titles(std::move(titles)),
      _pageNames(_titles.begin(), _titles.end()),
      _links(std::move(links)) {
  setObjectName(QStringLiteral("wiki-graph-canvas"));
  setMinimumSize(200, 200);
}

// Wheel and drag both change the view through here, so the zoom limits hold for each and a repaint
// follows.
void WikiGraphCanvas::setView(double zoom, QPointF pan) {
  _zoom = std::clamp(zoom, 0.5, 3.0);
  _pan = pan;
  update();
}

// Inverts widget = canvas * zoom + pan. With zoom 2 and pan (40, 0), widget point (140, 100) is
// canvas point (50, 50).
QPointF WikiGraphCanvas::toCanvas(QPointF widgetPoint) const { return (widgetPoint - _pan) / _zoom; }

void WikiGraphCanvas::ensureLayout() {
  // Titles and links are fixed at construction, so a new size is the only reason to lay out again.
  if (_laidOutFor == size() && !_layout.empty()) return;
  _laidOutFor = size();
  _layout = wikiGraphLayout(_titles, _links, QSizeF(size()));
  _edges = wikiGraphEdges(_layout, _titles, _links);
}

void WikiGraphCanvas::paintEvent(QPaintEvent*) {
  ensureLayout();
  const WikiGraphLayout& layout = _layout;
  if (layout.empty()) return;
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  // Translating before scaling keeps the pan in widget pixels; the other order would multiply it
  // by the zoom and no longer match toCanvas.
  p.translate(_pan);
  p.scale(_zoom, _zoom);
  const QPalette& pal = palette();
  const QColor pageColour = pal.color(QPalette::Highlight);
  const QColor stubColour = pal.color(QPalette::Mid);
  // Between text and background, so the lines show on light and dark themes alike.
  const QColor ink = pal.color(QPalette::WindowText);
  const QColor paper = pal.color(QPalette::Window);
  const QColor lineColour =
      QColor::fromRgbF(paper.redF() * 0.6f + ink.redF() * 0.4f, paper.greenF() * 0.6f + ink.greenF() * 0.4f,
                       paper.blueF() * 0.6f + ink.blueF() * 0.4f);
  const QColor labelColour = pal.color(QPalette::WindowText);
  p.setPen(QPen(lineColour, 1.2));
  // Lines go first so that the dots cover their ends.
  p.drawLines(_edges.data(), int(_edges.size()));
  QFont font = p.font();
  font.setPointSizeF(11);
  p.setFont(font);
  const QFontMetricsF metrics(font);
  for (const auto& [name, at] : layout) {
    // The layout also holds link targets that have no page; they get the smaller, muted dot.
    const bool page = _pageNames.contains(name);
    const double radius = page ? 7 : 5;
    p.setPen(Qt::NoPen);
    p.setBrush(page ? pageColour : stubColour);
    p.drawEllipse(at, radius, radius);
    const QString label = metrics.elidedText(name, Qt::ElideRight, 110);
    const double w = metrics.horizontalAdvance(label);
    p.setPen(labelColour);
    // The label starts 10 units below the centre, clear of the largest radius of 7, and the extra
    // unit of width leaves room for rounding.
    p.drawText(QRectF(at.x() - w / 2, at.y() + 10, w + 1, metrics.height()), Qt::AlignHCenter | Qt::AlignTop, label);
  }
}

void WikiGraphCanvas::wheelEvent(QWheelEvent* event) {
  const double factor = event->angleDelta().y() > 0 ? 1.15 : 1 / 1.15;
  // The limit is applied before the pan is worked out; otherwise the graph would drift when the
  // wheel turns at either limit.
  const double zoom = std::clamp(_zoom * factor, 0.5, 3.0);
  // Keep the point under the pointer where it is.
  const QPointF at = event->position();
  // At zoom 1 without pan, a step in over x = 100 gives zoom 1.15 and pan 100 - 115 = -15, and
  // canvas x 100 still lies at widget x 100.
  const QPointF canvasPoint = toCanvas(at);
  setView(zoom, at - canvasPoint * zoom);
  event->accept();
}

void WikiGraphCanvas::mousePressEvent(QMouseEvent* event) {
  _pressAt = event->position();
  _panAtPress = _pan;
  _dragged = false;
}

void WikiGraphCanvas::mouseMoveEvent(QMouseEvent* event) {
  if (!(event->buttons() & Qt::LeftButton)) return;
  const QPointF delta = event->position() - _pressAt;
  // Less than 4 pixels of movement, x and y added, still counts as a click: (2, 1) does not drag,
  // (2, 2) does. Once a drag has begun, moving back does not end it.
  if (!_dragged && delta.manhattanLength() < 4) return;
  _dragged = true;
  // The pan is taken from its value at the press plus the whole distance, so small steps add up to
  // no error.
  setView(_zoom, _panAtPress + delta);
}

void WikiGraphCanvas::mouseReleaseEvent(QMouseEvent* event) {
  if (_dragged || event->button() != Qt::LeftButton) return;
  // A click may arrive before the current size has been painted, so the layout is made sure of
  // here too.
  ensureLayout();
  if (const auto hit = wikiGraphNodeAt(_layout, toCanvas(event->position())); hit && onTap) onTap(*hit);
}

namespace {

QWidget* legendDot(const QColor& colour, QWidget* parent) {
  auto* dot = new QLabel(parent);
  dot->setFixedSize(10, 10);
  dot->setStyleSheet(QStringLiteral("background: %1; border-radius: 5px;").arg(colour.name()));
  return dot;
}

}  // namespace

WikiGraphView::WikiGraphView(const std::vector<WikiPage>& pages, std::vector<WikiLink> links, QWidget* parent)
    : QWidget(parent) {
  const auto& l = AppLocalizations::current();
  auto* column = new QVBoxLayout(this);
  // Without pages no canvas is made and canvas() stays null, which callers must allow for.
  if (pages.empty()) {
    auto* empty = new QLabel(l.wikiNothingToGraph(), this);
    empty->setObjectName(QStringLiteral("empty"));
    empty->setAlignment(Qt::AlignCenter);
    column->addWidget(empty);
    return;
  }
  QStringList titles;
  for (const WikiPage& p : pages) titles << p.title;
  _canvas = new WikiGraphCanvas(titles, std::move(links), this);
  // onTap is looked up at each click, so it can be set after the view has been built.
  _canvas->onTap = [this](const QString& node) {
    if (onTap) onTap(node);
  };
  column->addWidget(_canvas, 1);
  auto* legend = new QHBoxLayout();
  legend->setContentsMargins(12, 12, 12, 12);
  legend->addStretch(1);
  // The legend must use the same palette roles as paintEvent: Highlight for written pages, Mid for
  // the others.
  legend->addWidget(legendDot(palette().color(QPalette::Highlight), this));
  legend->addSpacing(6);
  legend->addWidget(new QLabel(l.wikiPages(), this));
  legend->addSpacing(20);
  legend->addWidget(legendDot(palette().color(QPalette::Mid), this));
  legend->addSpacing(6);
  legend->addWidget(new QLabel(l.wikiNotWrittenYet(), this));
  legend->addStretch(1);
  column->addLayout(legend);
}

}  // namespace corvelle::app
