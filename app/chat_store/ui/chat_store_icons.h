#pragma once

#include <QIcon>

namespace corvelle::app {

// A magnifier drawn in the palette's text colour, for the search fields.
QIcon searchFieldIcon(const QColor& color);
// A four-pointed sparkle, for asking the model.
QIcon sparkleIcon(const QColor& color);

}  // namespace corvelle::app
