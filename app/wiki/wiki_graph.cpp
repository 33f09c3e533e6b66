/*
 * Places a wiki's pages and its missing link targets on a circle, turns the links into line
 * segments between those points, and finds the node under a given point. The functions keep no
 * state and share just the layout: wikiGraphLayout makes it and the other two read it, so edges
 * and hits must come from the layout that is drawn. A node's name is its key and is compared
 * exactly.
 */
#include "wiki/wiki_graph.h"

#include <QHash>
#include <QLineF>
#include <QSet>

#include <algorithm>
#include <cmath>
#include <numbers>

namespace corvelle::app {

WikiGraphLayout wikiGraphLayout(const QStringList& titles, const std::vector<WikiLink>& links, QSizeF size) {
  QStringList nodes;
  QSet<QString> seen;
  for (const QString& t : titles)
    if (!seen.contains(t)) {
      seen.insert(t);
      nodes << t;
    }
  for (const WikiLink& l : links)
    if (!l.resolved && !seen.contains(l.to)) {
      seen.insert(l.to);
      nodes << l.to;
    }
  WikiGraphLayout out;
  const double r = 0.35 * std::min(size.width(), size.height());
  const double n = double(nodes.size());
  for (qsizetype i = 0; i < nodes.size(); ++i) {
    // Four nodes get -π/2, 0, π/2 and π: top, right, bottom and left, as y grows downwards. With
    // no nodes the loop does not run, so n is never a zero divisor.
    const double theta = double(i) * 2 * std::numbers::pi / n - std::numbers::pi / 2;
    out.emplace_back(nodes[i],
                     QPointF(size.width() / 2 + r * std::cos(theta), size.height() / 2 + r * std::sin(theta)));
  }
  return out;
}

std::vector<QLineF> wikiGraphEdges(const WikiGraphLayout& layout, const QStringList& titles,
                                   const std::vector<WikiLink>& links) {
  const QSet<QString> pages(titles.begin(), titles.end());
  QHash<QString, QPointF> byName;
  QHash<QString, QPointF> pageBySlug;
  for (const auto& [name, at] : layout) {
    byName.insert(name, at);
    // Stubs stay out of this map. Of pages sharing a slug, the last in the layout is kept.
    if (pages.contains(name)) pageBySlug.insert(WikiStore::slug(name), at);
  }
  std::vector<QLineF> out;
  out.reserve(links.size());
  for (const WikiLink& l : links) {
    const auto from = byName.constFind(l.from);
    if (from == byName.constEnd()) continue;
    // A resolved link goes to the page it reached (by file, so "C" and "C++" stay apart);
    // the slug is only for links made without that.
    const bool reached = l.resolved && !l.toTitle.isEmpty() && pages.contains(l.toTitle);
    const auto to = reached      ? byName.constFind(l.toTitle)
                    : l.resolved ? pageBySlug.constFind(WikiStore::slug(l.to))
                                 : byName.constFind(l.to);
    // The end iterator must belong to the hash that was searched, so this repeats the choice made
    // above.
    if (to == (l.resolved && !reached ? pageBySlug.constEnd() : byName.constEnd())) continue;
    out.emplace_back(*from, *to);
  }
  return out;
}

std::optional<QString> wikiGraphNodeAt(const WikiGraphLayout& layout, QPointF point) {
  std::optional<QString> best;
  // Starting at the limit lets one comparison test both reach and nearness.
  double bestDistance = 24;
  for (const auto& [name, at] : layout) {
    const double d = QLineF(at, point).length();
    if (d <= bestDistance) {
      best = name;
      bestDistance = d;
    }
  }
  return best;
}

}  // namespace corvelle::app
