/*
 * Draws the pieces of the voice call page and its sheets and turns call states, modes and notices
 * into texts. A caller passes state, accent and level to the set() methods; the ring, the state
 * label and the control bar compare them with the last values and redraw only on a change. The
 * ring's shapes come from voiceRingGeometry(), which depends on its arguments alone, and the icons
 * from voiceGlyph(), so the widgets hold little drawing logic. The transcript, mode list and
 * first-use dialog read their texts and colours once, when built; the last two store the user's
 * answer before they close.
 */
#include "voice/ui/voice_views.h"

#include "characters/character_manager.h"
#include "l10n/localization.h"
#include "platform/preferences.h"
#include "voice/worker/voice_speech_text.h"
#include "widgets/copied_bubble.h"

#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QEvent>
#include <QFile>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace corvelle::app {

namespace {

constexpr double kPi = 3.14159265358979323846;

// Replaces the colour's alpha instead of multiplying it. The clamp keeps the value in the range
// that setAlphaF() accepts.
QColor withAlpha(QColor color, double alpha) {
  color.setAlphaF(std::clamp(alpha, 0.0, 1.0));
  return color;
}

// Gives the form used in style sheets and rich text, with alpha as a fraction: white at half alpha
// becomes rgba(255,255,255,0.500). A plain %4, unlike %L4, writes a decimal point in every locale,
// which the style parser needs.
QString cssColor(const QColor& c) {
  return QStringLiteral("rgba(%1,%2,%3,%4)").arg(c.red()).arg(c.green()).arg(c.blue()).arg(c.alphaF(), 0, 'f', 3);
}

platform::Preferences* store() { return &platform::Preferences::instance(); }

QLabel* glyphLabel(VoiceGlyph glyph, const QColor& color, int size, QWidget* parent) {
  auto* label = new QLabel(parent);
  // The pixel ratio is taken from the parent, since the label has only just been created; without
  // a parent it is 1.0.
  label->setPixmap(voiceGlyph(glyph, color, size, parent ? parent->devicePixelRatioF() : 1.0));
  label->setFixedSize(size, size);
  return label;
}

// A line of text that can be copied by right-click or the menu key.
class CopyableLabel : public QLabel {
 public:
  using QLabel::QLabel;

 protected:
  // Replaces QLabel's own menu, so copying takes the whole text and not just the selected part.
  void contextMenuEvent(QContextMenuEvent* event) override {
    QMenu menu(this);
    const auto& l = AppLocalizations::current();
    // Capturing the localization by reference works because the action is triggered inside exec(),
    // while this method is still running.
    menu.addAction(l.voiceTranscriptCopy(), this, [this, &l]() {
      QApplication::clipboard()->setText(text());
      showCopiedBubble(this, l.voiceTranscriptCopied());
    });
    menu.exec(event->reason() == QContextMenuEvent::Keyboard ? mapToGlobal(rect().center()) : event->globalPos());
  }
};

}  // namespace

// Works in the ring's own square, from 0 to `size`, and takes t as the phase of one cycle from 0
// to 1. Each state fills only its own fields: circles for idle and speaking, strokes for
// listening, the arc for thinking. The painter draws whatever is present.
VoiceRingGeometry voiceRingGeometry(VoiceCallState state, double size, double t, double level) {
  VoiceRingGeometry g;
  g.centre = QPointF(size / 2, size / 2);
  g.radius = size / 2 - 6;
  // A level that is not a finite number counts as silence; clamp alone would let a NaN through
  // into the coordinates.
  const double lv = std::clamp(std::isfinite(level) ? level : 0.0, 0.0, 1.0);
  switch (state) {
    case VoiceCallState::idle:
      g.strokeWidth = 2.0;
      g.circles = {{g.radius, 0.2}};
      break;
    case VoiceCallState::listening:
      g.strokeWidth = 2.5;
      // The 28 strokes start on the ring and point outwards. The factor 3 gives three bulges
      // around the circle, and adding 2 pi t moves them on by one full wave per cycle, so the loop
      // has no jump. At level 0 each stroke is 3 long; at level 1 they vary from 3 to 17.
      for (int i = 0; i < 28; ++i) {
        const double theta = double(i) / 28 * 2 * kPi;
        const double outer = g.radius + 3 + lv * 14 * (0.5 + 0.5 * std::sin(3 * theta + 2 * kPi * t));
        const QPointF dir(std::cos(theta), std::sin(theta));
        g.strokes << QLineF(g.centre + dir * g.radius, g.centre + dir * outer);
      }
      break;
    case VoiceCallState::thinking:
      g.strokeWidth = 3.0;
      // The arc starts one full turn further on over a cycle and spans 0.85 pi, which is 153
      // degrees. arcStart stays empty in the other states, and paintEvent() uses that to skip the
      // arc.
      g.arcStart = 2 * kPi * t;
      g.arcSpan = 0.85 * kPi;
      g.arcAlpha = 0.85;
      break;
    case VoiceCallState::speaking:
      g.strokeWidth = 2.5;
      // Two circles run half a cycle apart, growing as they fade. At t = 0.25 the first is 4.5
      // outside the ring with alpha 0.5625 and the second 13.5 outside with 0.1875. Alpha reaches
      // 0 at the outer end, so the restart at the ring is not seen as a jump inwards.
      for (int i = 0; i < 2; ++i) {
        const double p = std::fmod(t + i * 0.5, 1.0);
        g.circles << VoiceRingCircle{g.radius + 18 * p, 0.75 * (1 - p)};
      }
      break;
  }
  return g;
}

QPixmap voiceGlyph(VoiceGlyph glyph, const QColor& color, int size, qreal dpr) {
  QPixmap pixmap(QSize(size, size) * dpr);
  pixmap.setDevicePixelRatio(dpr);
  // A new pixmap has undefined contents, so it must be cleared before anything is drawn on it.
  pixmap.fill(Qt::transparent);
  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing);
  p.scale(size / 24.0, size / 24.0);
  const QPen pen(color, 2.0, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
  p.setPen(pen);
  p.setBrush(Qt::NoBrush);
  switch (glyph) {
    case VoiceGlyph::microphone:
      p.setBrush(color);
      p.drawRoundedRect(QRectF(9, 2, 6, 12), 3, 3);
      p.setBrush(Qt::NoBrush);
      // Qt takes arc angles in sixteenths of a degree, anticlockwise from three o'clock: 200 plus
      // 140 degrees runs through the bottom and forms the cup under the capsule.
      p.drawArc(QRectF(5, 5, 14, 13), 200 * 16, 140 * 16);
      p.drawLine(QPointF(12, 18), QPointF(12, 22));
      break;
    case VoiceGlyph::equaliser:
      for (int i = 0; i < 4; ++i) {
        // The bars alternate between 6 and 12 units high and are centred on the middle line.
        const double h = (i % 2 == 0) ? 6 : 12;
        p.drawLine(QPointF(6 + 4 * i, 12 - h / 2), QPointF(6 + 4 * i, 12 + h / 2));
      }
      break;
    case VoiceGlyph::dots:
      p.setBrush(color);
      p.setPen(Qt::NoPen);
      for (int i = 0; i < 3; ++i) p.drawEllipse(QPointF(6 + 6 * i, 12), 2.2, 2.2);
      break;
    case VoiceGlyph::speaker: {
      p.setBrush(color);
      QPolygonF body({QPointF(3, 9), QPointF(7, 9), QPointF(12, 4), QPointF(12, 20), QPointF(7, 15), QPointF(3, 15)});
      p.drawPolygon(body);
      p.setBrush(Qt::NoBrush);
      // Both arcs run from 60 degrees below to 60 above three o'clock, so the waves open to the
      // right of the cone.
      p.drawArc(QRectF(10, 7, 8, 10), -60 * 16, 120 * 16);
      p.drawArc(QRectF(10, 3, 12, 18), -60 * 16, 120 * 16);
      break;
    }
    case VoiceGlyph::lines:
      // The last line stops at 14 instead of 20, like the short end of a paragraph.
      for (int i = 0; i < 4; ++i) p.drawLine(QPointF(4, 6 + 4 * i), QPointF(i == 3 ? 14 : 20, 6 + 4 * i));
      break;
    case VoiceGlyph::hangUp: {
      QPainterPath path;
      path.moveTo(3, 14);
      path.cubicTo(8, 8, 16, 8, 21, 14);
      p.setPen(QPen(color, 3.2, Qt::SolidLine, Qt::RoundCap));
      p.drawPath(path);
      p.drawLine(QPointF(3, 14), QPointF(5, 17));
      p.drawLine(QPointF(21, 14), QPointF(19, 17));
      break;
    }
    case VoiceGlyph::hand:
      p.drawLine(QPointF(10, 3), QPointF(10, 13));
      p.drawRoundedRect(QRectF(7, 11, 11, 10), 4, 4);
      p.drawLine(QPointF(14, 11), QPointF(14, 9));
      break;
    case VoiceGlyph::sparkles: {
      // Each side is a curve whose control point is the centre, which pulls it inwards and leaves
      // four sharp tips at distance r. The path is filled without the pen, so the tips stay thin.
      auto star = [&](QPointF c, double r) {
        QPainterPath s;
        s.moveTo(c.x(), c.y() - r);
        s.quadTo(c, QPointF(c.x() + r, c.y()));
        s.quadTo(c, QPointF(c.x(), c.y() + r));
        s.quadTo(c, QPointF(c.x() - r, c.y()));
        s.quadTo(c, QPointF(c.x(), c.y() - r));
        p.fillPath(s, color);
      };
      star(QPointF(10, 13), 8);
      star(QPointF(19, 5), 4);
      break;
    }
    case VoiceGlyph::stop: {
      QPolygonF oct;
      for (int i = 0; i < 8; ++i) {
        // Starting at 22.5 degrees puts the corners beside the axes, so the octagon has flat sides
        // at the top, bottom, left and right.
        const double a = kPi / 8 + i * kPi / 4;
        oct << QPointF(12 + 9 * std::cos(a), 12 + 9 * std::sin(a));
      }
      p.drawPolygon(oct);
      p.drawLine(QPointF(8, 12), QPointF(16, 12));
      break;
    }
    case VoiceGlyph::replay:
      // The arc runs anticlockwise from the top to three o'clock and leaves the upper right
      // quarter open. The two lines form an arrowhead at its top end, pointing into that gap.
      p.drawArc(QRectF(4, 4, 16, 16), 90 * 16, 270 * 16);
      p.drawLine(QPointF(12, 4), QPointF(8, 1));
      p.drawLine(QPointF(12, 4), QPointF(8, 7));
      break;
    case VoiceGlyph::close:
      p.drawLine(QPointF(6, 6), QPointF(18, 18));
      p.drawLine(QPointF(18, 6), QPointF(6, 18));
      break;
    case VoiceGlyph::settings:
      p.drawEllipse(QPointF(12, 12), 3.2, 3.2);
      // Eight teeth, 45 degrees apart, reach from the outer circle of radius 6 to radius 9.
      for (int i = 0; i < 8; ++i) {
        const double a = i * kPi / 4;
        p.drawLine(QPointF(12 + 6 * std::cos(a), 12 + 6 * std::sin(a)),
                   QPointF(12 + 9 * std::cos(a), 12 + 9 * std::sin(a)));
      }
      p.drawEllipse(QPointF(12, 12), 6, 6);
      break;
    case VoiceGlyph::call: {
      // A handset, ear at the top right.
      QPainterPath path;
      path.moveTo(5, 4);
      path.lineTo(9, 4);
      path.lineTo(10.5, 8.5);
      path.lineTo(8.5, 10);
      path.cubicTo(9.8, 12.8, 11.2, 14.2, 14, 15.5);
      path.lineTo(15.5, 13.5);
      path.lineTo(20, 15);
      path.lineTo(20, 19);
      path.cubicTo(12, 20, 4, 12, 5, 4);
      p.setBrush(color);
      p.setPen(Qt::NoPen);
      p.drawPath(path);
      break;
    }
    case VoiceGlyph::check:
      p.setBrush(color);
      p.setPen(Qt::NoPen);
      p.drawEllipse(QPointF(12, 12), 10, 10);
      // The tick is white whatever colour was passed in, since that colour already fills the disc
      // behind it.
      p.setPen(QPen(Qt::white, 2.2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
      p.drawPolyline(QPolygonF({QPointF(7, 12), QPointF(10.5, 15.5), QPointF(17, 8.5)}));
      break;
  }
  return pixmap;
}

// --- state ring ---

VoiceStateRing::VoiceStateRing(int size, QWidget* inner, QWidget* parent) : QWidget(parent), _size(size) {
  // The strokes and the expanding circles reach past the ring's square: room for them.
  setFixedSize(size + 2 * kOverhang, size + 2 * kOverhang);
  // The margins keep the inner widget inside the ring's square, clear of the band reserved for
  // strokes and expanding circles.
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(kOverhang, kOverhang, kOverhang, kOverhang);
  if (inner) layout->addWidget(inner, 0, Qt::AlignCenter);
  _tick.setInterval(16);
  // The empty overload list selects update() without arguments among its several forms. The timer
  // is only set up here; showEvent() starts it.
  connect(&_tick, &QTimer::timeout, this, qOverload<>(&QWidget::update));
}

// One cycle lasts 1600 ms: after 2000 ms the remainder is 400 and the phase 0.25. A frozen value
// wins over the clock, and before the first show the clock is not valid, so the phase is 0.
double VoiceStateRing::t() const {
  if (_frozen) return *_frozen;
  return _clock.isValid() ? double(_clock.elapsed() % 1600) / 1600.0 : 0.0;
}

void VoiceStateRing::set(VoiceCallState state, const QColor& color, double level) {
  if (_state == state && _color == color && _level == level) return;
  _state = state;
  _color = color;
  _level = level;
  update();
}

void VoiceStateRing::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // The clock is started once, so hiding and showing the ring again does not set the phase back to
  // the start.
  if (!_clock.isValid()) _clock.start();
  _tick.start();
}

void VoiceStateRing::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  // A hidden ring needs no repaints every 16 ms; the next show event starts the timer again.
  _tick.stop();
}

void VoiceStateRing::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  // The geometry counts from the corner of the ring's square, which lies kOverhang inside this
  // widget on both axes.
  p.translate(kOverhang, kOverhang);
  const VoiceRingGeometry g = voiceRingGeometry(_state, _size, t(), _level);
  // Until set() supplies a valid colour, the palette's highlight colour is used.
  const QColor base = _color.isValid() ? _color : palette().color(QPalette::Highlight);
  p.setBrush(Qt::NoBrush);
  for (const VoiceRingCircle& c : g.circles) {
    p.setPen(QPen(withAlpha(base, c.alpha), g.strokeWidth));
    p.drawEllipse(g.centre, c.radius, c.radius);
  }
  if (!g.strokes.isEmpty()) {
    p.setPen(QPen(base, g.strokeWidth, Qt::SolidLine, Qt::RoundCap));
    p.drawLines(g.strokes);
  }
  if (g.arcStart) {
    p.setPen(QPen(withAlpha(base, g.arcAlpha), g.strokeWidth, Qt::SolidLine, Qt::RoundCap));
    const QRectF box(g.centre.x() - g.radius, g.centre.y() - g.radius, 2 * g.radius, 2 * g.radius);
    // Qt counts angles anticlockwise in 1/16 degree; the ring turns clockwise on screen.
    p.drawArc(box, int(-*g.arcStart * 180 / kPi * 16), int(-g.arcSpan * 180 / kPi * 16));
  }
}

// --- avatar stage ---

namespace {

// Shows the character's picture in a circle or, if none could be loaded, the first letter of the
// name on a plain disc.
class AvatarView : public QWidget {
 public:
  AvatarView(const CharacterCard& card, QWidget* parent) : QWidget(parent), _name(card.name) {
    setFixedSize(VoiceAvatarStage::kAvatarDiameter, VoiceAvatarStage::kAvatarDiameter);
    if (card.avatarPath) {
      const QString& path = *card.avatarPath;
      // An asset path is mapped to a resource first, while other paths must exist as files. If
      // nothing loads, _image stays null and paintEvent() takes the letter branch.
      if (CharacterManager::isAssetPath(path))
        _image.load(CharacterManager::assetResource(path));
      else if (QFile::exists(path))
        _image.load(path);
    }
  }
  void setIdle(bool idle) {
    if (_idle == idle) return;
    _idle = idle;
    _opacity = idle ? 0.9 : 1.0;
    update();
  }
  double opacity() const { return _opacity; }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setOpacity(_opacity);
    QPainterPath circle;
    circle.addEllipse(QRectF(rect()));
    // The clip is set before the branches, so the picture is cut to the circle.
    p.setClipPath(circle);
    if (!_image.isNull()) {
      p.drawPixmap(rect(), _image.scaled(size() * devicePixelRatioF(), Qt::KeepAspectRatioByExpanding,
                                         Qt::SmoothTransformation));
      return;
    }
    p.fillPath(circle, palette().color(QPalette::Mid));
    QFont font = this->font();
    // The letter scales with the circle: a width of 100 would give a 36 pixel font.
    font.setPixelSize(int(std::round(0.36 * width())));
    font.setWeight(QFont::DemiBold);
    p.setFont(font);
    p.setPen(palette().color(QPalette::WindowText));
    p.drawText(rect(), Qt::AlignCenter, VoiceAvatarStage::initialFor(_name));
  }

 private:
  QString _name;
  QPixmap _image;
  bool _idle = true;
  // This must agree with _idle = true, because setIdle() returns early on an unchanged state and
  // would not correct it.
  double _opacity = 0.9;
};

}  // namespace

// Blank names give a question mark, and " anna" gives "A". A character stored as a surrogate pair,
// such as an emoji, takes two QString units; taking just one would leave half a character that
// cannot be drawn.
QString VoiceAvatarStage::initialFor(const QString& name) {
  const QString trimmed = name.trimmed();
  if (trimmed.isEmpty()) return QStringLiteral("?");
  const int width = trimmed.at(0).isHighSurrogate() && trimmed.size() > 1 ? 2 : 1;
  return trimmed.left(width).toUpper();
}

VoiceAvatarStage::VoiceAvatarStage(const std::optional<CharacterCard>& character, QWidget* fallback, QWidget* parent)
    : QWidget(parent) {
  // A character takes precedence over the fallback, which is then hidden and not placed in the
  // ring. With neither, the inner widget is null and the ring stands alone.
  QWidget* inner = fallback;
  if (character) {
    inner = new AvatarView(*character, this);
    inner->setObjectName(QStringLiteral("voiceAvatar"));
    if (fallback) fallback->hide();
  }
  _avatar = inner;
  _ring = new VoiceStateRing(kRingSize, inner, this);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(_ring, 0, Qt::AlignCenter);
}

void VoiceAvatarStage::set(VoiceCallState state, const QColor& accent, double level) {
  _ring->set(state, accent, level);
  // The inner widget may be a fallback of another type or null. The cast gives null in both cases,
  // and only the ring follows the state.
  if (auto* avatar = dynamic_cast<AvatarView*>(_avatar)) avatar->setIdle(state == VoiceCallState::idle);
}

// --- state label ---

VoiceStateIndicator::VoiceStateIndicator(QWidget* parent) : QWidget(parent) {
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(8);
  // The stretches at both ends keep the icon and label together in the middle.
  row->addStretch(1);
  _icon = new QLabel(this);
  _icon->setFixedSize(18, 18);
  _label = new QLabel(this);
  _label->setObjectName(QStringLiteral("voiceStateLabel"));
  QFont font(QStringLiteral("monospace"));
  // The style hint lets Qt fall back to a fixed-pitch font where no family is called "monospace".
  font.setStyleHint(QFont::Monospace);
  font.setPixelSize(14);
  font.setWeight(QFont::Medium);
  _label->setFont(font);
  row->addWidget(_icon);
  row->addWidget(_label);
  row->addStretch(1);
  restyle();
}

// Idle is derived from the text colour, so it follows the theme; the active states have fixed
// colours that do not change with it.
QColor VoiceStateIndicator::colorFor(VoiceIndicatorState state, const QColor& onSurface) {
  switch (state) {
    case VoiceIndicatorState::idle:
      return withAlpha(onSurface, 0.5);
    case VoiceIndicatorState::listening:
      return QColor(0xEF, 0x53, 0x50);
    case VoiceIndicatorState::processing:
      return QColor(0xFF, 0xB8, 0x4D);
    case VoiceIndicatorState::speaking:
      return QColor(0x4B, 0xA2, 0x82);
  }
  return onSurface;
}

QString VoiceStateIndicator::text() const { return _label->text(); }

void VoiceStateIndicator::setState(VoiceIndicatorState state) {
  // Callers may repeat the same state freely: the early return keeps a running fade from starting
  // over.
  if (_state == state) return;
  _state = state;
  restyle();
  // The new label fades in.
  auto* effect = new QGraphicsOpacityEffect(this);
  // Installing an effect deletes the previous one, and its animation with it, as that is the
  // effect's child. A fade cut short by a new state therefore cannot finish later and remove the
  // new effect.
  setGraphicsEffect(effect);
  auto* fade = new QPropertyAnimation(effect, "opacity", effect);
  fade->setDuration(300);
  fade->setStartValue(0.0);
  fade->setEndValue(1.0);
  fade->setEasingCurve(QEasingCurve::InOutCubic);
  connect(fade, &QPropertyAnimation::finished, this, [this]() { setGraphicsEffect(nullptr); });
  fade->start(QAbstractAnimation::DeleteWhenStopped);
}

void VoiceStateIndicator::restyle() {
  const auto& l = AppLocalizations::current();
  const QColor color = colorFor(_state, palette().color(QPalette::WindowText));
  // The hand stays for idle; the other states replace it below.
  VoiceGlyph glyph = VoiceGlyph::hand;
  QString text;
  switch (_state) {
    case VoiceIndicatorState::idle:
      text = l.voiceStateIdle();
      break;
    case VoiceIndicatorState::listening:
      glyph = VoiceGlyph::microphone;
      text = l.voiceStateListening();
      break;
    case VoiceIndicatorState::processing:
      glyph = VoiceGlyph::sparkles;
      text = l.voiceStateThinking();
      break;
    case VoiceIndicatorState::speaking:
      glyph = VoiceGlyph::speaker;
      text = l.voiceStateSpeaking();
      break;
  }
  _icon->setPixmap(voiceGlyph(glyph, color, 18, devicePixelRatioF()));
  _label->setText(text);
  // The colour goes into the label's palette and not this widget's, so setting it does not come
  // back through changeEvent() and call restyle() again.
  QPalette pal = _label->palette();
  pal.setColor(QPalette::WindowText, color);
  _label->setPalette(pal);
}

void VoiceStateIndicator::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  // The icon is a finished pixmap and the text a plain copy, so neither follows a new palette or
  // language until it is made again.
  if (event->type() == QEvent::LanguageChange || event->type() == QEvent::PaletteChange) restyle();
}

// --- caption ---

VoiceCaptionPane::VoiceCaptionPane(QWidget* parent) : QWidget(parent) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(16, 0, 16, 0);
  _text = new QLabel(this);
  _text->setObjectName(QStringLiteral("voiceCaption"));
  _text->setWordWrap(true);
  _text->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
  // The label reads its text as markup, so setCaption() has to escape whatever it puts in.
  _text->setTextFormat(Qt::RichText);
  _text->setTextInteractionFlags(Qt::TextSelectableByMouse);
  layout->addWidget(_text);
  layout->addStretch(1);
}

QString VoiceCaptionPane::html() const { return _text->text(); }

// In a character call the caption is split into spans, with stage directions in half-faded
// italics; in other calls it is shown as one piece. The text is escaped on both paths, so a
// caption containing "<b>" shows those characters.
void VoiceCaptionPane::setCaption(const QString& caption, bool characterCall) {
  if (caption.trimmed().isEmpty()) {
    // A blank caption clears the label altogether, so html() returns an empty string and not an
    // empty block.
    _text->clear();
    return;
  }
  const QColor ink = palette().color(QPalette::WindowText);
  QString body;
  if (characterCall) {
    QStringList runs;
    for (const CaptionSpan& span : voice_speech_text::parseCaption(caption))
      runs << (span.isStageDirection ? QStringLiteral("<i style=\"color:%1\">%2</i>")
                                           .arg(cssColor(withAlpha(ink, 0.5)), span.text.toHtmlEscaped())
                                     : span.text.toHtmlEscaped());
    // Spans are joined by a single space: a direction "waves" followed by the speech "Hello"
    // becomes the italic "waves", a space and "Hello".
    body = runs.join(QLatin1Char(' '));
  } else {
    body = caption.toHtmlEscaped();
  }
  // Passing both values to one arg() call fills the places in a single pass, so a "%1" spoken in
  // the caption is left alone. Two chained calls could replace it.
  _text->setText(QStringLiteral("<div style=\"font-size:20px; line-height:150%; color:%1\" align=\"center\">%2</div>")
                     .arg(cssColor(ink), body));
}

// --- control bar ---

namespace {

QToolButton* roundButton(const QString& name, int size, QWidget* parent) {
  auto* button = new QToolButton(parent);
  button->setObjectName(name);
  button->setFixedSize(size, size);
  // The icon takes 42 percent of the button, rounded down: 48 gives 20 and 62 gives 26, the sizes
  // at which restyle() draws the glyphs. A new button size needs a matching glyph size there.
  button->setIconSize(QSize(int(size * 0.42), int(size * 0.42)));
  button->setCursor(Qt::PointingHandCursor);
  button->setFocusPolicy(Qt::StrongFocus);
  return button;
}

// Relies on the name and fixed size set by roundButton(): the rule selects the button by its name,
// and half its width as the radius makes the square a circle, 31 for the 62 pixel microphone
// button.
void paintRound(QToolButton* button, const QColor& background) {
  button->setStyleSheet(QStringLiteral("QToolButton#%1 { border: none; border-radius: %2px; background: %3; }")
                            .arg(button->objectName())
                            .arg(button->width() / 2)
                            .arg(cssColor(background)));
}

}  // namespace

VoiceControlBar::VoiceControlBar(std::function<void()> onMic, std::function<void()> onEnd,
                                 std::function<void()> onTranscript, QWidget* parent)
    : QWidget(parent) {
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 8, 0, 20);
  row->setSpacing(16);
  _transcript = roundButton(QStringLiteral("voiceTranscriptButton"), 48, this);
  _mic = roundButton(QStringLiteral("voiceMicButton"), 62, this);
  _end = roundButton(QStringLiteral("voiceEndButton"), 48, this);
  // The handlers keep their own copies of the callbacks and skip empty ones, so a bar can be built
  // without all three.
  connect(_transcript, &QToolButton::clicked, this, [onTranscript]() {
    if (onTranscript) onTranscript();
  });
  connect(_mic, &QToolButton::clicked, this, [onMic]() {
    if (onMic) onMic();
  });
  connect(_end, &QToolButton::clicked, this, [onEnd]() {
    if (onEnd) onEnd();
  });
  row->addStretch(1);
  row->addWidget(_transcript, 0, Qt::AlignVCenter);
  row->addWidget(_mic, 0, Qt::AlignVCenter);
  row->addWidget(_end, 0, Qt::AlignVCenter);
  row->addStretch(1);
  restyle();
}

void VoiceControlBar::set(VoiceCallState state, const QColor& accent) {
  // restyle() draws three icons and sets three style sheets, which is too much to repeat for an
  // unchanged state and accent.
  if (_state == state && _accent == accent) return;
  _state = state;
  _accent = accent;
  restyle();
}

void VoiceControlBar::restyle() {
  const auto& l = AppLocalizations::current();
  const QColor ink = palette().color(QPalette::WindowText);
  // Before the first set() with a valid accent, the highlight colour stands in.
  const QColor accent = _accent.isValid() ? _accent : palette().color(QPalette::Highlight);
  const qreal dpr = devicePixelRatioF();
  paintRound(_transcript, withAlpha(ink, 0.07));
  _transcript->setIcon(voiceGlyph(VoiceGlyph::lines, withAlpha(ink, 0.7), 20, dpr));
  _transcript->setToolTip(l.voiceCallTranscript());
  _transcript->setAccessibleName(l.voiceCallTranscript());
  paintRound(_mic, withAlpha(accent, 0.2));
  // Idle has no test of its own: it falls through to the plain microphone at the end of the chain.
  const VoiceGlyph micGlyph = _state == VoiceCallState::listening  ? VoiceGlyph::equaliser
                              : _state == VoiceCallState::thinking ? VoiceGlyph::dots
                              : _state == VoiceCallState::speaking ? VoiceGlyph::speaker
                                                                   : VoiceGlyph::microphone;
  _mic->setIcon(voiceGlyph(micGlyph, accent, 26, dpr));
  _mic->setAccessibleName(l.voiceCallMic());
  paintRound(_end, QColor(0xC8, 0x44, 0x3A));
  _end->setIcon(voiceGlyph(VoiceGlyph::hangUp, Qt::white, 20, dpr));
  _end->setToolTip(l.voiceCallEnd());
  _end->setAccessibleName(l.voiceCallEnd());
}

void VoiceControlBar::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  // The buttons hold copies of the texts and colours, so both kinds of change need the full
  // restyle.
  if (event->type() == QEvent::LanguageChange || event->type() == QEvent::PaletteChange) restyle();
}

// --- transcript ---

VoiceTranscriptSheet::VoiceTranscriptSheet(const QList<VoiceTranscriptTurn>& turns, const QColor& accent,
                                           const QString& speaker, QWidget* parent)
    : QWidget(parent) {
  setObjectName(QStringLiteral("voiceTranscriptSheet"));
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  auto* scroll = new QScrollArea(this);
  // The body follows the width of the visible area, which makes long turns wrap instead of
  // scrolling sideways.
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  auto* body = new QWidget(scroll);
  auto* column = new QVBoxLayout(body);
  column->setContentsMargins(20, 12, 20, 24);
  column->setSpacing(14);
  const QColor ink = palette().color(QPalette::WindowText);
  const auto& l = AppLocalizations::current();
  // The turns are read once, in the order given; a turn added to the call later does not appear in
  // a sheet that is already open.
  for (const VoiceTranscriptTurn& turn : turns) {
    auto* entry = new QWidget(body);
    auto* lines = new QVBoxLayout(entry);
    lines->setContentsMargins(0, 0, 0, 0);
    lines->setSpacing(2);
    auto* label = new QLabel((turn.isUser ? l.voiceCallSpeakerYou() : speaker).toUpper(), entry);
    QFont small = label->font();
    small.setPixelSize(10);
    small.setWeight(QFont::DemiBold);
    small.setLetterSpacing(QFont::AbsoluteSpacing, 1.1);
    label->setFont(small);
    label->setStyleSheet(
        QStringLiteral("color: %1;").arg(cssColor(turn.isUser ? withAlpha(ink, 0.4) : withAlpha(accent, 0.9))));
    auto* text = new CopyableLabel(turn.text, entry);
    text->setObjectName(QStringLiteral("voiceTranscriptText"));
    text->setWordWrap(true);
    // Focus by Tab lets the menu key reach the label's copy menu and the arrow keys select its
    // text.
    text->setFocusPolicy(Qt::StrongFocus);
    text->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    QFont textFont = text->font();
    textFont.setPixelSize(14);
    text->setFont(textFont);
    text->setStyleSheet(QStringLiteral("color: %1;").arg(cssColor(withAlpha(ink, 0.82))));
    lines->addWidget(label);
    lines->addWidget(text);
    column->addWidget(entry);
  }
  column->addStretch(1);
  scroll->setWidget(body);
  outer->addWidget(scroll);
}

// --- mode sheet ---

QString voiceModeText(VoiceConversationMode mode) {
  const auto& l = AppLocalizations::current();
  switch (mode) {
    case VoiceConversationMode::normal:
      return l.voiceModeNormal();
    case VoiceConversationMode::interview:
      return l.voiceModeInterview();
    case VoiceConversationMode::learning:
      return l.voiceModeLearning();
    case VoiceConversationMode::storytelling:
      return l.voiceModeStorytelling();
    case VoiceConversationMode::translation:
      return l.voiceModeTranslation();
  }
  // The switch has no default, so a compiler that checks enum switches can report a mode added
  // without a text. At run time an unlisted value gives an empty string.
  return {};
}

QString voiceModeHint(VoiceConversationMode mode) {
  const auto& l = AppLocalizations::current();
  switch (mode) {
    case VoiceConversationMode::normal:
      return l.voiceModeNormalHint();
    case VoiceConversationMode::interview:
      return l.voiceModeInterviewHint();
    case VoiceConversationMode::learning:
      return l.voiceModeLearningHint();
    case VoiceConversationMode::storytelling:
      return l.voiceModeStorytellingHint();
    case VoiceConversationMode::translation:
      return l.voiceModeTranslationHint();
  }
  return {};
}

// Only initError, startError and recognitionError put `detail` into the message; for the other
// notices it is ignored. An empty result means that there is nothing to show.
QString voiceNoticeText(VoiceCallNotice notice, const QString& detail) {
  const auto& l = AppLocalizations::current();
  switch (notice) {
    case VoiceCallNotice::none:
      return {};
    case VoiceCallNotice::initFailed:
      return l.voiceErrorInitFailed();
    case VoiceCallNotice::initError:
      return l.voiceErrorInit(detail);
    case VoiceCallNotice::startError:
      return l.voiceErrorStart(detail);
    case VoiceCallNotice::recognitionError:
      return l.voiceErrorRecognition(detail);
    case VoiceCallNotice::noSpeech:
      return l.voiceErrorNoSpeech();
    case VoiceCallNotice::noResponse:
      return l.voiceErrorNoResponse();
    case VoiceCallNotice::speechError:
      return l.voiceErrorSpeech();
  }
  return {};
}

VoiceModeSelector::VoiceModeSelector(std::function<void()> onModeChanged, QWidget* parent)
    : QWidget(parent), _onModeChanged(std::move(onModeChanged)) {
  setObjectName(QStringLiteral("voiceModeSelector"));
  const auto& l = AppLocalizations::current();
  const QColor primary = palette().color(QPalette::Highlight);
  const QColor outline = palette().color(QPalette::PlaceholderText);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(20, 16, 20, 20);
  column->setSpacing(6);
  auto* header = new QHBoxLayout();
  header->addWidget(glyphLabel(VoiceGlyph::microphone, primary, 22, this));
  auto* title = new QLabel(l.voiceModeSheetTitle(), this);
  QFont bold = title->font();
  bold.setPixelSize(20);
  bold.setWeight(QFont::Bold);
  title->setFont(bold);
  header->addWidget(title, 1);
  column->addLayout(header);
  // The mode is read once, so the bold name and the tick do not move after a click; the handler
  // calls onClose instead.
  const VoiceConversationMode current = VoiceEnhancementManager::conversationMode();
  for (const VoiceConversationMode mode : kVoiceModes) {
    auto* row = new QPushButton(this);
    row->setObjectName(QStringLiteral("voiceMode_") + voiceModeName(mode));
    row->setFlat(true);
    row->setCursor(Qt::PointingHandCursor);
    // A push button takes its size hint from its own text and icon, not from a layout placed on
    // it, so the two lines of text need this explicit height.
    row->setMinimumHeight(56);
    auto* line = new QHBoxLayout(row);
    line->setContentsMargins(8, 6, 8, 6);
    auto* emoji = new QLabel(voiceModeEmoji(mode), row);
    QFont emojiFont = emoji->font();
    emojiFont.setPixelSize(24);
    emoji->setFont(emojiFont);
    line->addWidget(emoji);
    auto* texts = new QVBoxLayout();
    texts->setSpacing(0);
    auto* name = new QLabel(voiceModeText(mode), row);
    QFont nameFont = name->font();
    nameFont.setWeight(mode == current ? QFont::Bold : QFont::Normal);
    name->setFont(nameFont);
    if (mode == current) name->setStyleSheet(QStringLiteral("color: %1;").arg(cssColor(primary)));
    auto* hint = new QLabel(voiceModeHint(mode), row);
    QFont hintFont = hint->font();
    hintFont.setPixelSize(12);
    hint->setFont(hintFont);
    hint->setStyleSheet(QStringLiteral("color: %1;").arg(cssColor(outline)));
    texts->addWidget(name);
    texts->addWidget(hint);
    line->addLayout(texts, 1);
    if (mode == current) line->addWidget(glyphLabel(VoiceGlyph::check, primary, 22, row));
    // Runs after all labels of the row exist, the tick included, so that the mouse reaches the
    // button through them for both clicks and hover.
    for (QLabel* label : row->findChildren<QLabel*>()) label->setAttribute(Qt::WA_TransparentForMouseEvents);
    // Storing the mode or telling the listener may lead to the selector's destruction, so the
    // handler tests this pointer again before each use of a member.
    QPointer<VoiceModeSelector> self(this);
    connect(row, &QPushButton::clicked, this, [self, mode]() {
      // The mode is stored first, so a listener called by _onModeChanged reads the new one.
      // onClose is looked up at the click, so it can be set after the selector is built.
      VoiceEnhancementManager::setConversationMode(mode);
      if (!self) return;
      if (self->_onModeChanged) self->_onModeChanged();
      if (self && self->onClose) self->onClose();
    });
    column->addWidget(row);
  }
  auto* divider = new QFrame(this);
  divider->setFrameShape(QFrame::HLine);
  column->addWidget(divider);
  auto* commands = new QLabel(l.voiceCommandsTitle(), this);
  QFont smallBold = commands->font();
  smallBold.setWeight(QFont::Bold);
  commands->setFont(smallBold);
  column->addWidget(commands);
  // The phrases are the spoken commands themselves, which the call hears in English.
  const std::pair<QString, QString> tips[] = {
      {QStringLiteral("\"Speed up\""), l.voiceCommandSpeedUpHint()},
      {QStringLiteral("\"Slow down\""), l.voiceCommandSlowDownHint()},
      {QStringLiteral("\"Repeat that\""), l.voiceCommandRepeatHint()},
      {QStringLiteral("\"Stop\""), l.voiceCommandStopHint()},
  };
  const QColor container = withAlpha(primary, 0.18);
  // These rows only explain the spoken commands; clicking them does nothing.
  for (const auto& [phrase, description] : tips) {
    auto* line = new QHBoxLayout();
    auto* tag = new QLabel(phrase, this);
    QFont tagFont = tag->font();
    tagFont.setPixelSize(12);
    tagFont.setWeight(QFont::Medium);
    tag->setFont(tagFont);
    tag->setStyleSheet(
        QStringLiteral("background: %1; border-radius: 4px; padding: 4px 8px;").arg(cssColor(container)));
    auto* text = new QLabel(description, this);
    QFont textFont = text->font();
    textFont.setPixelSize(12);
    text->setFont(textFont);
    text->setStyleSheet(QStringLiteral("color: %1;").arg(cssColor(outline)));
    line->addWidget(tag);
    line->addWidget(text, 1);
    column->addLayout(line);
  }
}

// --- first-use dialog ---

bool VoiceOnboardingDialog::shouldShow() {
  auto* prefs = store();
  if (!prefs) return false;
  if (prefs->getBool(QStringLiteral("voice_onboarding_dismissed"), false)) return false;
  return !prefs->getBool(QStringLiteral("voice_onboarding_shown"), false);
}

void VoiceOnboardingDialog::markShown() {
  if (auto* prefs = store()) prefs->setBool(QStringLiteral("voice_onboarding_shown"), true);
}

void VoiceOnboardingDialog::markDismissed() {
  if (auto* prefs = store()) prefs->setBool(QStringLiteral("voice_onboarding_dismissed"), true);
}

VoiceOnboardingDialog::VoiceOnboardingDialog(QWidget* parent) : QDialog(parent) {
  setObjectName(QStringLiteral("voiceOnboardingDialog"));
  setModal(true);
  setMinimumWidth(320);
  // With the upper width fixed, the wrapped texts grow downwards instead of widening the dialog.
  setMaximumWidth(360);
  const auto& l = AppLocalizations::current();
  setWindowTitle(l.voiceOnboardingTitle());
  const QColor primary = palette().color(QPalette::Highlight);
  const QColor ink = palette().color(QPalette::WindowText);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(24, 24, 24, 24);
  column->setSpacing(12);
  auto* badge = new QLabel(this);
  badge->setFixedSize(64, 64);
  badge->setAlignment(Qt::AlignCenter);
  badge->setPixmap(voiceGlyph(VoiceGlyph::microphone, primary, 32, devicePixelRatioF()));
  // A radius of half the 64 pixel side turns the tinted square into a circle; the tip icons below
  // do the same with 20 and 40.
  badge->setStyleSheet(QStringLiteral("background: %1; border-radius: 32px;").arg(cssColor(withAlpha(primary, 0.18))));
  column->addWidget(badge, 0, Qt::AlignHCenter);
  auto* title = new QLabel(l.voiceOnboardingTitle(), this);
  QFont titleFont = title->font();
  titleFont.setPixelSize(22);
  titleFont.setWeight(QFont::Bold);
  title->setFont(titleFont);
  title->setAlignment(Qt::AlignCenter);
  title->setWordWrap(true);
  column->addWidget(title);
  auto* body = new QLabel(l.voiceOnboardingBody(), this);
  body->setWordWrap(true);
  body->setAlignment(Qt::AlignCenter);
  body->setStyleSheet(QStringLiteral("color: %1;").arg(cssColor(withAlpha(ink, 0.7))));
  column->addWidget(body);
  const std::tuple<VoiceGlyph, QString, QString> tips[] = {
      {VoiceGlyph::hand, l.voiceOnboardingTapTitle(), l.voiceOnboardingTapHint()},
      {VoiceGlyph::stop, l.voiceOnboardingStopTitle(), l.voiceOnboardingStopHint()},
      {VoiceGlyph::replay, l.voiceOnboardingRepeatTitle(), l.voiceOnboardingRepeatHint()},
  };
  for (const auto& [glyph, head, hint] : tips) {
    auto* row = new QHBoxLayout();
    row->setSpacing(12);
    auto* icon = new QLabel(this);
    icon->setFixedSize(40, 40);
    icon->setAlignment(Qt::AlignCenter);
    icon->setPixmap(voiceGlyph(glyph, primary, 20, devicePixelRatioF()));
    icon->setStyleSheet(QStringLiteral("background: %1; border-radius: 20px;").arg(cssColor(withAlpha(primary, 0.12))));
    row->addWidget(icon);
    auto* texts = new QVBoxLayout();
    texts->setSpacing(0);
    auto* headLabel = new QLabel(head, this);
    QFont semi = headLabel->font();
    semi.setWeight(QFont::DemiBold);
    headLabel->setFont(semi);
    auto* hintLabel = new QLabel(hint, this);
    hintLabel->setStyleSheet(QStringLiteral("color: %1;").arg(cssColor(withAlpha(ink, 0.6))));
    texts->addWidget(headLabel);
    texts->addWidget(hintLabel);
    row->addLayout(texts, 1);
    column->addLayout(row);
  }
  auto* buttons = new QHBoxLayout();
  buttons->setSpacing(8);
  auto* never = new QPushButton(l.voiceOnboardingDontShow(), this);
  never->setObjectName(QStringLiteral("voiceOnboardingDismiss"));
  never->setFlat(true);
  auto* gotIt = new QPushButton(l.voiceOnboardingGotIt(), this);
  gotIt->setObjectName(QStringLiteral("voiceOnboardingGotIt"));
  // Enter activates this button, so the quick way out marks the dialog as shown and not as
  // dismissed.
  gotIt->setDefault(true);
  // Both buttons store their flag before accept(), so code that continues when the dialog closes
  // already finds it. Both accept, so the dialog's result does not tell them apart; the stored
  // flags do. Escape runs neither handler and writes no flag here.
  connect(never, &QPushButton::clicked, this, [this]() {
    markDismissed();
    accept();
  });
  connect(gotIt, &QPushButton::clicked, this, [this]() {
    markShown();
    accept();
  });
  buttons->addWidget(never, 1);
  buttons->addWidget(gotIt, 1);
  column->addLayout(buttons);
}

}  // namespace corvelle::app
