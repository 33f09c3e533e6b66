#include "personas/ui/persona_indicator.h"

#include "personas/persona_manager.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>

namespace corvelle::app {

namespace {

// The common colour emoji families, named right after the label's own family: an emoji is then
// found at once, where the system's fallbacks make the first one shown walk every installed
// font (hundreds of font matches on a machine with many scripts). A family that is not
// installed is passed over.
const QStringList& emojiFamilies() {
  static const QStringList families = {QStringLiteral("Noto Color Emoji"), QStringLiteral("Twemoji"),
                                       QStringLiteral("Apple Color Emoji"), QStringLiteral("Segoe UI Emoji")};
  return families;
}

}  // namespace

QPixmap personaChevron(const QColor& color, int size, qreal dpr) {
  QPixmap pixmap(QSize(size, size) * dpr);
  pixmap.setDevicePixelRatio(dpr);
  pixmap.fill(Qt::transparent);
  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing);
  QPen pen(color, size / 8.0, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
  p.setPen(pen);
  const qreal s = size;
  QPainterPath path;
  path.moveTo(s * 0.28, s * 0.40);
  path.lineTo(s * 0.50, s * 0.62);
  path.lineTo(s * 0.72, s * 0.40);
  p.drawPath(path);
  return pixmap;
}

PersonaIndicator::PersonaIndicator(QWidget* parent) : QAbstractButton(parent) {
  setObjectName(QStringLiteral("personaIndicator"));
  setCursor(Qt::PointingHandCursor);
  setFocusPolicy(Qt::StrongFocus);
  setAttribute(Qt::WA_Hover);
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(8, 3, 4, 3);
  row->setSpacing(2);
  _emoji = new QLabel(this);
  _emoji->setObjectName(QStringLiteral("personaIndicatorEmoji"));
  QFont font = _emoji->font();
  font.setPixelSize(16);
  font.setFamilies(QStringList{font.family()} + emojiFamilies());
  _emoji->setFont(font);
  _arrow = new QLabel(this);
  for (auto* label : {_emoji, _arrow}) {
    label->setAttribute(Qt::WA_TransparentForMouseEvents);
    row->addWidget(label);
  }
  connect(this, &QAbstractButton::clicked, this, [this]() {
    if (onTap) onTap();
  });
  refresh();
}

void PersonaIndicator::refresh() {
  const AIPersona persona = PersonaManager::currentPersona();
  _emoji->setText(persona.emoji);
  setToolTip(persona.name);
  setAccessibleName(persona.name);
  QColor muted = palette().color(QPalette::PlaceholderText);
  // Drawn again only when its colour or ratio changed.
  const QString arrowKey = muted.name(QColor::HexArgb) + QString::number(devicePixelRatioF());
  if (arrowKey != _arrowKey) {
    _arrowKey = arrowKey;
    _arrow->setPixmap(personaChevron(muted, 16, devicePixelRatioF()));
  }
  updateGeometry();
  update();
}

QSize PersonaIndicator::sizeHint() const { return layout()->sizeHint(); }

void PersonaIndicator::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  QColor tint = palette().color(QPalette::Highlight);
  tint.setAlphaF(underMouse() || isDown() ? 0.18 : 0.10);
  p.setPen(Qt::NoPen);
  p.setBrush(tint);
  p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 12, 12);
  if (hasFocus()) {
    p.setBrush(Qt::NoBrush);
    p.setPen(QPen(palette().color(QPalette::Highlight), 1.5));
    p.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 12, 12);
  }
}

void PersonaIndicator::changeEvent(QEvent* event) {
  QAbstractButton::changeEvent(event);
  if (event->type() == QEvent::PaletteChange) refresh();
}

}  // namespace corvelle::app
