#pragma once

#include "characters/character_card.h"

#include <QImage>
#include <QWidget>

#include <optional>

class QVariantAnimation;

namespace corvelle::app {

// The animated figure that floats over a character's chat: it bobs gently at rest and
// livelier while a reply is generated, and lets the mouse through to what lies below.
class CharacterMascot : public QWidget {
 public:
  static constexpr int kSize = 96;
  static constexpr int kCycleMs = 4000;
  static constexpr int kFadeMs = 260;

  explicit CharacterMascot(QWidget* parent = nullptr);
  void setCard(const CharacterCard& card);
  void setActive(bool active);
  bool active() const { return _active; }
  bool animating() const;

  // The picture for a state: an asset sprite, else the avatar (asset or existing file), else none.
  static QImage imageFor(const CharacterCard& card, bool active);
  // Offsets of the bob at phase t (0..1): vertical pixels and turn in radians.
  static QPointF motion(qreal t, bool active);

 protected:
  void paintEvent(QPaintEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  void drawPicture(QPainter& p, const QImage& image, qreal opacity) const;

  std::optional<CharacterCard> _card;
  bool _active = false;
  QImage _current;
  QImage _previous;
  QVariantAnimation* _bob;
  QVariantAnimation* _fade;
};

}  // namespace corvelle::app
