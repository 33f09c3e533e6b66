#pragma once

#include <QIcon>
#include <QPixmap>

#include <functional>

namespace corvelle::app {

// Draws the icon at `size` logical pixels for a device pixel ratio.
using IconPainter = std::function<QPixmap(qreal dpr)>;

// An icon of `size` logical pixels drawn only when it is painted, at the ratio of the screen it
// is painted on (1 or 2), and kept once drawn. A button that is never shown never draws its
// icon, and a screen at ratio 1 never pays for the sharp copy.
QIcon drawnIcon(IconPainter paint, int size);

}  // namespace corvelle::app
