#pragma once

#include "onboarding/tutorial_manager.h"

#include <QPainterPath>
#include <QRectF>
#include <QSizeF>

#include <optional>

namespace corvelle::app {

// Where a walkthrough's tooltip card stands over the window, and the hole the dimmed layer
// leaves around the step's target. Everything is in the overlay's own coordinates, which
// cover the whole window.
namespace walkthrough_geometry {

inline constexpr double kSpotlightMargin = 8;
inline constexpr double kCornerRadius = 12;
inline constexpr double kCardGap = 16;
// The centred card is placed as if 320 wide; it may grow to 360.
inline constexpr double kCentredCardWidth = 320;
inline constexpr double kCardMaxWidth = 360;

// Distances of the card from the window's edges; none leaves that edge free.
struct TooltipAnchor {
  std::optional<double> left;
  std::optional<double> right;
  std::optional<double> top;
  std::optional<double> bottom;
  bool operator==(const TooltipAnchor&) const = default;
};

// The target's box widened by the margin on every side; none without a box.
std::optional<QRectF> spotlightRect(const std::optional<QRectF>& targetBox);

// The anchor for a step's position around the widened target (none: centred, whatever the
// position says) in a window of `window`.
TooltipAnchor calculateTooltipPosition(WalkthroughPosition position, const std::optional<QRectF>& target,
                                       QSizeF window);

// The card's rectangle for an anchor and the card's own size: two horizontal anchors (above
// and below a target) stretch it up to the widest card and centre it on the target between
// them, and it is kept inside the window. In a right-to-left layout the
// whole placement is mirrored: the target is taken from the mirrored side and the card lands on
// the mirrored place.
QRectF placeTooltipCard(WalkthroughPosition position, const std::optional<QRectF>& target, QSizeF window,
                        QSizeF cardSize, bool rightToLeft);

// The dimmed area: the whole `size` less the rounded hole (everything when there is none).
QPainterPath dimmedArea(QSizeF size, const std::optional<QRectF>& hole);
// The hole's outline, with its rounded corners.
QPainterPath holeOutline(const QRectF& hole);

}  // namespace walkthrough_geometry

}  // namespace corvelle::app
