#pragma once

#include <QString>

namespace corvelle::app {

// Percentage widths and heights in quotes become 100 user units, which the SVG renderer can
// resolve; absolute and unquoted sizes stay.
QString normalizeSvgDimensions(const QString& svg);

// HTML that brings its own page: a style sheet, a doctype or an html element (any case).
bool isFullPageHtml(const QString& html);

// The HTML a preview may show: scripts, styles' imports, frames, objects, forms, event
// handlers and every remote or local reference are taken out, so a preview of model output
// runs nothing and loads nothing.
QString inertHtml(const QString& html);

}  // namespace corvelle::app
