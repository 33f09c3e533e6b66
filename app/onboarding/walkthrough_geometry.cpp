/*
 * Computes where a walkthrough card stands and which area is dimmed around its target. Card
 * placement runs in stages: a position becomes distances from the window's edges, these become a
 * rectangle clamped to the window, the opposite side is tried if the target is covered, and
 * right-to-left layouts mirror the input and the result. Nothing is stored between calls; results
 * depend only on the arguments.
 */
#include "onboarding/walkthrough_geometry.h"

#include <algorithm>

namespace corvelle::app::walkthrough_geometry {

std::optional<QRectF> spotlightRect(const std::optional<QRectF>& targetBox) {
  // A box without area counts as no target, so no spotlight is drawn around an invisible item.
  if (!targetBox || targetBox->isEmpty()) return std::nullopt;
  return targetBox->adjusted(-kSpotlightMargin, -kSpotlightMargin, kSpotlightMargin, kSpotlightMargin);
}

TooltipAnchor calculateTooltipPosition(WalkthroughPosition position, const std::optional<QRectF>& target,
                                       QSizeF window) {
  const double w = window.width();
  const double h = window.height();
  const TooltipAnchor centred{(w - kCentredCardWidth) / 2, std::nullopt, 0.3 * h, std::nullopt};
  if (!target) return centred;
  const QRectF& r = *target;
  switch (position) {
    case WalkthroughPosition::Above:
      // The bottom distance is measured up from the window's lower edge: with height 800 and a
      // target top of 500 it is 316, so the card ends at 484, 16 above the target.
      return {kCardGap, kCardGap, std::nullopt, h - r.top() + kCardGap};
    case WalkthroughPosition::Below:
      return {kCardGap, kCardGap, r.bottom() + kCardGap, std::nullopt};
    case WalkthroughPosition::Left:
      return {std::nullopt, w - r.left() + kCardGap, r.top(), std::nullopt};
    case WalkthroughPosition::Right:
      return {r.right() + kCardGap, std::nullopt, r.top(), std::nullopt};
    case WalkthroughPosition::Center:
      return centred;
  }
  return centred;
}

namespace {

QRectF mirrored(const QRectF& r, double width) { return QRectF(width - r.right(), r.top(), r.width(), r.height()); }

QRectF placeLeftToRight(WalkthroughPosition position, const std::optional<QRectF>& target, QSizeF window,
                        QSizeF cardSize) {
  const TooltipAnchor a = calculateTooltipPosition(position, target, window);
  double width = std::min(cardSize.width(), kCardMaxWidth);
  // A window 300 wide leaves 268 between the margins; one 1000 wide leaves 968, cut to 360.
  if (a.left && a.right) width = std::min(kCardMaxWidth, window.width() - *a.left - *a.right);
  width = std::max(0.0, width);
  const double height = cardSize.height();
  double x = a.left ? *a.left : window.width() - *a.right - width;
  // Between the two margins the card stands under or over its target, centred on it: at the
  // margin it could be a window's width away from what it points at.
  if (a.left && a.right && target)
    x = std::clamp(target->center().x() - width / 2, *a.left, std::max(*a.left, window.width() - *a.right - width));
  // Each anchor sets either top or bottom, so the dereference of bottom is valid whenever top is
  // absent.
  double y = a.top ? *a.top : window.height() - *a.bottom - height;
  // A card that would leave the window is pulled back in, so its buttons stay reachable.
  x = std::clamp(x, 0.0, std::max(0.0, window.width() - width));
  // The inner max keeps the clamp's bounds in order; a card taller than the window starts at 0 and
  // overflows downwards.
  y = std::clamp(y, 0.0, std::max(0.0, window.height() - height));
  return QRectF(x, y, width, height);
}

WalkthroughPosition opposite(WalkthroughPosition position) {
  switch (position) {
    case WalkthroughPosition::Above:
      return WalkthroughPosition::Below;
    case WalkthroughPosition::Below:
      return WalkthroughPosition::Above;
    case WalkthroughPosition::Left:
      return WalkthroughPosition::Right;
    case WalkthroughPosition::Right:
      return WalkthroughPosition::Left;
    case WalkthroughPosition::Center:
      break;
  }
  return position;
}

// A card pulled back into the window may cover the very target it points at (one at an
// edge): it then goes to the other side, when it fits there.
QRectF placeBeside(WalkthroughPosition position, const std::optional<QRectF>& target, QSizeF window, QSizeF cardSize) {
  const QRectF card = placeLeftToRight(position, target, window, cardSize);
  if (!target || position == WalkthroughPosition::Center || !card.intersects(*target)) return card;
  const QRectF other = placeLeftToRight(opposite(position), target, window, cardSize);
  // If both sides overlap the target, the requested side wins.
  return other.intersects(*target) ? card : other;
}

}  // namespace

QRectF placeTooltipCard(WalkthroughPosition position, const std::optional<QRectF>& target, QSizeF window,
                        QSizeF cardSize, bool rightToLeft) {
  if (!rightToLeft) return placeBeside(position, target, window, cardSize);
  // Mirroring twice restores the original side, so the left-to-right code serves both layouts. In
  // a window 1000 wide, a target from 100 to 300 is placed against as 700 to 900, and a card asked
  // for on its left ends up right of the real target.
  std::optional<QRectF> flipped;
  if (target) flipped = mirrored(*target, window.width());
  return mirrored(placeBeside(position, flipped, window, cardSize), window.width());
}

QPainterPath dimmedArea(QSizeF size, const std::optional<QRectF>& hole) {
  QPainterPath all;
  all.addRect(QRectF(QPointF(0, 0), size));
  if (!hole) return all;
  return all.subtracted(holeOutline(*hole));
}

QPainterPath holeOutline(const QRectF& hole) {
  QPainterPath path;
  path.addRoundedRect(hole, kCornerRadius, kCornerRadius);
  return path;
}

}  // namespace corvelle::app::walkthrough_geometry
