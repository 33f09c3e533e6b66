/*
 * Paints a character's picture with an endless bob and a short cross-fade between its resting and
 * active pictures. setCard() and setActive() choose the images, two animations supply the bob's
 * phase and the fade's progress, and each of their ticks asks for a repaint. paintEvent() then
 * places the painter by motion() and lets drawPicture() draw one or both images.
 */
#include "characters/ui/character_mascot.h"

#include "characters/character_manager.h"
#include "characters/ui/character_avatar.h"

#include <QPainter>
#include <QPainterPath>
#include <QVariantAnimation>

#include <cmath>

namespace corvelle::app {

CharacterMascot::CharacterMascot(QWidget* parent)
    : QWidget(parent), _bob(new QVariantAnimation(this)), _fade(new QVariantAnimation(this)) {
  setObjectName(QStringLiteral("characterMascot"));
  setFixedSize(kSize, kSize);
  setAttribute(Qt::WA_TransparentForMouseEvents);
  setAttribute(Qt::WA_TranslucentBackground);
  _bob->setStartValue(0.0);
  _bob->setEndValue(1.0);
  _bob->setDuration(kCycleMs);
  // Loops without end; showEvent() and hideEvent() start and stop it, so a hidden mascot causes no
  // repaints from the bob.
  _bob->setLoopCount(-1);
  connect(_bob, &QVariantAnimation::valueChanged, this, [this]() { update(); });
  _fade->setStartValue(0.0);
  _fade->setEndValue(1.0);
  _fade->setDuration(kFadeMs);
  connect(_fade, &QVariantAnimation::valueChanged, this, [this]() { update(); });
}

void CharacterMascot::setCard(const CharacterCard& card) {
  _card = card;
  _current = imageFor(card, _active);
  // A new card replaces the old picture at once, so nothing of the former character is left to
  // fade out.
  _previous = QImage();
  update();
}

void CharacterMascot::setActive(bool active) {
  if (active == _active) return;
  _active = active;
  if (!_card) return;
  _previous = _current;
  _current = imageFor(*_card, active);
  // start() does nothing on a running animation, so stopping first makes a change in mid-fade
  // begin again from 0.
  _fade->stop();
  _fade->start();
}

bool CharacterMascot::animating() const { return _bob->state() == QAbstractAnimation::Running; }

QImage CharacterMascot::imageFor(const CharacterCard& card, bool active) {
  std::optional<QString> sprite;
  if (card.capabilities) {
    // A card without an active sprite keeps its idle one in both states.
    sprite =
        active && card.capabilities->mascotActive ? card.capabilities->mascotActive : card.capabilities->mascotIdle;
  }
  if (sprite && CharacterManager::isAssetPath(*sprite)) return CharacterImages::load(*sprite);
  if (card.avatarPath) return CharacterImages::load(*card.avatarPath);
  return QImage();
}

// The turn uses half the angle, so it leans one way and is back at zero when the phase wraps,
// without a jump. Active at t = 0.25 gives 5 pixels down and about 0.025 radians; at t = 0.5 it
// gives no offset and the full 0.035.
QPointF CharacterMascot::motion(qreal t, bool active) {
  const qreal a = 2 * M_PI * t;
  return QPointF(std::sin(a) * (active ? 5.0 : 2.5), std::sin(a / 2) * (active ? 0.035 : 0.015));
}

void CharacterMascot::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  _bob->start();
}

void CharacterMascot::hideEvent(QHideEvent* event) {
  _bob->stop();
  QWidget::hideEvent(event);
}

void CharacterMascot::drawPicture(QPainter& p, const QImage& image, qreal opacity) const {
  if (image.isNull() || opacity <= 0) return;
  p.setOpacity(0.95 * opacity);
  const QRectF box(0, 0, kSize, kSize);
  const bool sprite = _card && _card->capabilities && _card->capabilities->mascotIdle;
  if (sprite) {
    // Sprites are shown whole: one of 200 x 100 is drawn 96 x 48, centred in the box.
    QSizeF fitted = QSizeF(image.size()).scaled(box.size(), Qt::KeepAspectRatio);
    p.drawImage(QRectF(box.center() - QPointF(fitted.width() / 2, fitted.height() / 2), fitted), image);
    return;
  }
  // A round picture with a soft shadow below it.
  const QRectF circle = box.adjusted(8, 6, -8, -10);
  p.setPen(Qt::NoPen);
  // Seven faint ellipses, each with alpha int(12.75) = 12, overlap most near the middle, which
  // softens the shadow's edge.
  for (int i = 7; i >= 1; --i) {
    p.setBrush(QColor(0, 0, 0, int(0.35 * 255 / 7)));
    p.drawEllipse(circle.translated(0, 4).adjusted(-i, -i, i, i));
  }
  QPainterPath clip;
  clip.addEllipse(circle);
  // The clip must not outlast this call: during a fade the same painter draws a second picture,
  // whose shadow lies outside the circle.
  p.save();
  p.setClipPath(clip);
  const QSizeF cover = QSizeF(image.size()).scaled(circle.size(), Qt::KeepAspectRatioByExpanding);
  p.drawImage(QRectF(circle.center() - QPointF(cover.width() / 2, cover.height() / 2), cover), image);
  p.restore();
}

void CharacterMascot::paintEvent(QPaintEvent*) {
  if (!_card) return;
  QPainter p(this);
  p.setRenderHints(QPainter::Antialiasing | QPainter::SmoothPixmapTransform);
  const QPointF move = motion(_bob->currentValue().toReal(), _active);
  // Moves the origin to the centre before turning, so the figure rotates about its middle. In the
  // point from motion(), x is the vertical offset and y the turn.
  p.translate(kSize / 2.0, kSize / 2.0 + move.x());
  p.rotate(qRadiansToDegrees(move.y()));
  p.translate(-kSize / 2.0, -kSize / 2.0);
  // Outside a fade the current picture is drawn in full and _previous is left out.
  const qreal fade = _fade->state() == QAbstractAnimation::Running ? _fade->currentValue().toReal() : 1.0;
  if (fade < 1.0) drawPicture(p, _previous, 1.0 - fade);
  drawPicture(p, _current, fade);
}

}  // namespace corvelle::app
