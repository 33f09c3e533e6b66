#include "personas/ui/persona_indicator.h"

#include "personas/persona_manager.h"

#include <QEvent>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QGlyphRun>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QStyle>
#include <QTextBoundaryFinder>
#include <QTextDocument>
#include <QTextLayout>

namespace corvelle::app {

namespace {

// The common colour emoji families: named in the label's font, an emoji is found at once, where
// the system's fallbacks make the first one shown walk every installed font (hundreds of font
// matches on a machine with many scripts).
const QStringList& emojiFamilies() {
  static const QStringList families = {QStringLiteral("Noto Color Emoji"), QStringLiteral("Twemoji"),
                                       QStringLiteral("Apple Color Emoji"), QStringLiteral("Segoe UI Emoji")};
  return families;
}

// The first installed colour emoji family alone: each further family in a font makes Qt sort
// every installed font by likeness to it when the font is first used, before the first frame,
// while a single family has its fallbacks sorted only once a character is missing from it.
// Without any of them, the label's own family leads and the emoji families follow.
QStringList emojiLabelFamilies(const QString& own) {
  static const QString installed = []() {
    const QStringList present = QFontDatabase::families();
    for (const QString& family : emojiFamilies())
      if (present.contains(family)) return family;
    return QString();
  }();
  if (!installed.isEmpty()) return {installed};
  return QStringList{own} + emojiFamilies();
}

// Whether `text` in `font` is drawn without an empty box: every character from the font's first
// family (a map look-up), else from some installed font that the font falls back to. Without a
// colour emoji font an emoji may be in no font at all.
bool drawable(const QString& text, const QFont& font) {
  const QFontMetrics metrics(font);
  bool inFirst = true;
  for (const char32_t c : text.toUcs4()) {
    // The joiner and the presentation selectors are drawn as nothing.
    if (c == 0x200D || (c >= 0xFE00 && c <= 0xFE0F)) continue;
    if (!metrics.inFontUcs4(c)) {
      inFirst = false;
      break;
    }
  }
  if (inFirst) return true;
  QTextLayout layout(text, font);
  layout.beginLayout();
  layout.createLine();
  layout.endLayout();
  const QList<QGlyphRun> runs = layout.glyphRuns();
  if (runs.isEmpty()) return false;
  for (const QGlyphRun& run : runs)
    for (const quint32 glyph : run.glyphIndexes())
      if (glyph == 0) return false;
  return true;
}

// The name's first letter or digit, as the chip shows it in place of an emoji no font draws. A
// name may begin with an emoji of its own, a direction mark or a bracket, none of which would do.
QString initial(const QString& name) {
  QTextBoundaryFinder graphemes(QTextBoundaryFinder::Grapheme, name);
  for (qsizetype start = 0, end; (end = graphemes.toNextBoundary()) > start; start = end) {
    const QChar first = name.at(start);
    const char32_t c = first.isHighSurrogate() && end > start + 1 ? QChar::surrogateToUcs4(first, name.at(start + 1))
                                                                  : char32_t(first.unicode());
    if (QChar::isLetterOrNumber(c)) return name.mid(start, end - start).toUpper();
  }
  return {};
}

// A colour emoji's bitmap is decoded again each time its text is laid out. QLabel lays its text
// out three times to measure it, and measures again after each font or style change while the
// window is being built. The size depends only on the text, the font, the screen's ratio and the
// margins, so it is measured once for them. For plain text that is neither wrapped nor
// selectable, without indent, margin, frame or buddy, QLabel's three layouts agree: one is made.
class EmojiLabel : public QLabel {
 public:
  using QLabel::QLabel;
  QSize sizeHint() const override { return measured().size; }
  QSize minimumSizeHint() const override { return measured().minimum; }

 private:
  struct Measured {
    QString key;
    QSize size, minimum;
  };
  const Measured& measured() const {
    ensurePolished();
    const QMargins m = contentsMargins();
    QString key = text() + QChar(0) + font().key() + QChar(0) + QString::number(devicePixelRatioF());
    for (int side : {m.left(), m.top(), m.right(), m.bottom()}) key += QLatin1Char(',') + QString::number(side);
    if (key == _measured.key) return _measured;
    _measured.key = key;
    const bool plain = textFormat() == Qt::PlainText || (textFormat() == Qt::AutoText && !Qt::mightBeRichText(text()));
    const bool selectable = textInteractionFlags() & (Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    if (!plain || selectable || text().isEmpty() || wordWrap() || indent() >= 0 || margin() != 0 || frameWidth() != 0 ||
        buddy()) {
      _measured.size = QLabel::sizeHint();
      _measured.minimum = QLabel::minimumSizeHint();
      return _measured;
    }
    // As QLabel measures its text: its visual alignment without the centring flags, in 2000 px.
    const Qt::Alignment align =
        QStyle::visualAlignment(text().isRightToLeft() ? Qt::RightToLeft : Qt::LeftToRight, alignment());
    const int flags = int(align & ~(Qt::AlignVCenter | Qt::AlignHCenter));
    const QSize margins(m.left() + m.right(), m.top() + m.bottom());
    const QRect br = fontMetrics().boundingRect(0, 0, 2000 - margins.width(), 2000, flags, text());
    _measured.size = _measured.minimum = (br.size() + margins).expandedTo(minimumSize());
    return _measured;
  }
  mutable Measured _measured;
};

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
  _emoji = new EmojiLabel(this);
  _emoji->setObjectName(QStringLiteral("personaIndicatorEmoji"));
  _emoji->setTextFormat(Qt::PlainText);
  QFont font = _emoji->font();
  font.setPixelSize(16);
  font.setFamilies(emojiLabelFamilies(font.family()));
  _emoji->setFont(font);
  _emojiFont = font;
  _arrow = new QLabel(this);
  _arrow->setTextFormat(Qt::PlainText);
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
  // Without a font that has the emoji it would be an empty box: the name's first letter instead,
  // in the chip's own family at the emoji's size.
  if (persona.emoji != _drawnEmoji) {
    _drawnEmoji = persona.emoji;
    _emojiDrawable = persona.emoji.isEmpty() || drawable(persona.emoji, _emojiFont);
  }
  const QString letter = _emojiDrawable ? QString() : initial(persona.name);
  if (letter.isEmpty()) {
    _emoji->setFont(_emojiFont);
    _emoji->setText(persona.emoji);
  } else {
    QFont own = font();
    own.setPixelSize(_emojiFont.pixelSize());
    _emoji->setFont(own);
    _emoji->setText(letter);
  }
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
