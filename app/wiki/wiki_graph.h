#pragma once

#include "wiki/wiki_store.h"

#include <QLineF>
#include <QPointF>
#include <QSizeF>
#include <QString>
#include <QStringList>

#include <optional>
#include <utility>
#include <vector>

namespace corvelle::app {

// Node names in order with their points: the page titles, then each unresolved link target
// once, evenly on a circle (radius 0.35 of the smaller side) clockwise from the top.
using WikiGraphLayout = std::vector<std::pair<QString, QPointF>>;
WikiGraphLayout wikiGraphLayout(const QStringList& titles, const std::vector<WikiLink>& links, QSizeF size);

// The lines between the nodes of `layout`: a resolved link ends at the page its target names
// by slug (so "[[foo bar]]" meets "Foo Bar"), an unresolved one at its own stub node.
std::vector<QLineF> wikiGraphEdges(const WikiGraphLayout& layout, const QStringList& titles,
                                   const std::vector<WikiLink>& links);

// The node within 24 points of `point`, the nearest; on equal distances the later node.
std::optional<QString> wikiGraphNodeAt(const WikiGraphLayout& layout, QPointF point);

}  // namespace corvelle::app
