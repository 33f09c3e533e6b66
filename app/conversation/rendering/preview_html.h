#pragma once

#include <QString>

namespace corvelle::app {

// Percentage widths and heights in quotes become 100 user units, which the SVG renderer can
// resolve; absolute and unquoted sizes stay.
QString normalizeSvgDimensions(const QString& svg);

// HTML that brings its own page: a style sheet, a doctype or an html element (any case).
bool isFullPageHtml(const QString& html);

// Elements nested deeper than `maxDepth` lose their tags (start and end alike) and keep their
// text, so a drawing or page nests no deeper than that. Linear in the markup.
QString capElementDepth(const QString& markup, int maxDepth);

// The HTML a preview may show: scripts, styles' imports, frames, objects, forms, event
// handlers and every remote or local reference are taken out, so a preview of model output
// runs nothing and loads nothing. Elements nest at most as deep as any reply may.
QString inertHtml(const QString& html);

}  // namespace corvelle::app
