#pragma once

#include <QColor>
#include <QPixmap>

namespace corvelle::app {

// A line-drawn light bulb in the given colour, 32 by 32 pixels: the mark of follow-up
// suggestions on their chips and on their settings row.
QPixmap lightbulbPixmap(const QColor& color);

}  // namespace corvelle::app
