/*
 * Shows the personas as a scrolling list of cards and lets the user make one of them active. A
 * click on a card only moves the mark through select(); the persona changes when apply() hands the
 * marked id to PersonaManager and then calls onApplied. openPersonaSheet() ties that callback to
 * closing the surface with a true result, awaits the result and only then runs the caller's own
 * callback. A surface closed without that result leaves the active persona as it was.
 */
#include "personas/ui/persona_sheet.h"

#include "l10n/localization.h"
#include "personas/persona_manager.h"
#include "widgets/desktop_surfaces.h"
#include "widgets/start_aligned_labels.h"

#include <QAbstractButton>
#include <QDialog>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include <algorithm>

namespace corvelle::app {

namespace {

QColor withAlpha(QColor color, qreal alpha) {
  color.setAlphaF(alpha);
  return color;
}

// A head in profile with a gear inside it.
QPixmap headWithGearIcon(const QColor& color, int size, qreal dpr) {
  // The bitmap is allocated in device pixels but painted in logical ones: size 26 at ratio 2 gives
  // 52 x 52 pixels, while the coordinates below still run from 0 to 26.
  QPixmap pixmap(QSize(size, size) * dpr);
  pixmap.setDevicePixelRatio(dpr);
  pixmap.fill(Qt::transparent);
  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing);
  const qreal s = size;
  QPainterPath head;
  // Points are fractions of the size, with y growing downwards. The outline runs from the back of
  // the neck over the skull to the nose at 0.94, then under the chin, and stays open at the
  // bottom.
  head.moveTo(s * 0.30, s * 0.92);
  head.lineTo(s * 0.30, s * 0.72);
  head.cubicTo(s * 0.10, s * 0.60, s * 0.10, s * 0.08, s * 0.50, s * 0.08);
  head.cubicTo(s * 0.80, s * 0.08, s * 0.90, s * 0.30, s * 0.86, s * 0.45);
  head.lineTo(s * 0.94, s * 0.60);
  head.lineTo(s * 0.84, s * 0.62);
  head.lineTo(s * 0.84, s * 0.78);
  head.lineTo(s * 0.66, s * 0.78);
  head.lineTo(s * 0.66, s * 0.92);
  p.setPen(QPen(color, s / 12.0, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  p.setBrush(Qt::NoBrush);
  p.drawPath(head);
  const QPointF centre(s * 0.50, s * 0.38);
  p.setPen(QPen(color, s / 14.0, Qt::SolidLine, Qt::RoundCap));
  // Eight teeth, 45 degrees apart, each a short line from the gear's rim outwards. Saving and
  // restoring keeps the turns from adding up, so tooth 3 stands at 135 degrees from the start.
  for (int i = 0; i < 8; ++i) {
    p.save();
    p.translate(centre);
    p.rotate(i * 45.0);
    p.drawLine(QPointF(0, s * 0.10), QPointF(0, s * 0.16));
    p.restore();
  }
  p.drawEllipse(centre, s * 0.10, s * 0.10);
  return pixmap;
}

QPixmap checkCircleIcon(const QColor& fill, const QColor& mark, int size, qreal dpr) {
  QPixmap pixmap(QSize(size, size) * dpr);
  pixmap.setDevicePixelRatio(dpr);
  // A new pixmap's content is undefined, so it must be cleared before the disc is drawn or the
  // corners could show garbage.
  pixmap.fill(Qt::transparent);
  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing);
  const qreal s = size;
  p.setPen(Qt::NoPen);
  p.setBrush(fill);
  // The inset of 8 % leaves a disc about 20 pixels wide in a 24 pixel icon.
  p.drawEllipse(QRectF(s * 0.08, s * 0.08, s * 0.84, s * 0.84));
  QPainterPath tick;
  tick.moveTo(s * 0.30, s * 0.52);
  tick.lineTo(s * 0.44, s * 0.66);
  tick.lineTo(s * 0.71, s * 0.38);
  p.setPen(QPen(mark, s / 10.0, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  p.setBrush(Qt::NoBrush);
  p.drawPath(tick);
  return pixmap;
}

}  // namespace

// One persona in the list: its emoji in a rounded box, the name over the description, and a
// check while it is the selection.
class PersonaCard : public QAbstractButton {
 public:
  // Only the id is kept from the persona; the other fields shown go straight into labels. Those
  // labels must exist before the closing restyle(), which uses three of them without a null check.
  PersonaCard(const AIPersona& persona, QWidget* parent) : QAbstractButton(parent), _id(persona.id) {
    setObjectName(QStringLiteral("personaCard"));
    setProperty("personaId", persona.id);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
    setAccessibleName(persona.name);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(12, 10, 12, 10);
    row->setSpacing(12);
    auto* emoji = new QLabel(persona.emoji, this);
    // Plain text here and in the labels below, so that a custom persona's text containing markup
    // is shown literally instead of being rendered.
    emoji->setTextFormat(Qt::PlainText);
    emoji->setObjectName(QStringLiteral("personaCardEmoji"));
    emoji->setFixedSize(48, 48);
    emoji->setAlignment(Qt::AlignCenter);
    QFont emojiFont = emoji->font();
    emojiFont.setPixelSize(24);
    emoji->setFont(emojiFont);
    _emojiBox = emoji;
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    auto* name = new QLabel(persona.name, this);
    name->setTextFormat(Qt::PlainText);
    name->setObjectName(QStringLiteral("personaCardName"));
    QFont nameFont = name->font();
    nameFont.setWeight(QFont::DemiBold);
    name->setFont(nameFont);
    auto* description = new QLabel(persona.description, this);
    description->setTextFormat(Qt::PlainText);
    description->setObjectName(QStringLiteral("personaCardDescription"));
    description->setWordWrap(true);
    description->setProperty("textStyle", QStringLiteral("bodySmall"));
    _description = description;
    texts->addWidget(name);
    texts->addWidget(description);
    _check = new QLabel(this);
    _check->setTextFormat(Qt::PlainText);
    _check->setObjectName(QStringLiteral("personaCardCheck"));
    // The fixed size holds the place even while no check is shown, so selecting a card doesn't
    // change the width left for its texts.
    _check->setFixedSize(24, 24);
    row->addWidget(emoji);
    row->addLayout(texts, 1);
    row->addWidget(_check);
    // Clicks on the labels must fall through to the card, which is the button that emits
    // clicked().
    for (auto* label : {emoji, name, description, _check}) label->setAttribute(Qt::WA_TransparentForMouseEvents);
    restyle();
  }
  const QString& personaId() const { return _id; }
  // restyle() swaps the check, while update() is needed for the border and tint that paintEvent()
  // draws from _selected.
  void setSelected(bool selected) {
    _selected = selected;
    restyle();
    update();
  }
  bool selected() const { return _selected; }
  // QAbstractButton doesn't take its size from a layout by itself, so this and the next three
  // methods pass the layout's answers on. The height depends on the width because the description
  // wraps: a narrower card needs more lines.
  QSize sizeHint() const override { return layout()->sizeHint(); }
  QSize minimumSizeHint() const override { return layout()->minimumSize(); }
  bool hasHeightForWidth() const override { return layout()->hasHeightForWidth(); }
  int heightForWidth(int width) const override { return layout()->totalHeightForWidth(width); }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QColor primary = palette().color(QPalette::Highlight);
    // A pen is centred on the outline, so the 2 pixel border reaches 1 pixel beyond the box; the
    // inset keeps it from being cut off at the widget's edge.
    const QRectF box = QRectF(rect()).adjusted(1, 1, -1, -1);
    if (_selected) {
      p.setPen(QPen(primary, 2));
      p.setBrush(withAlpha(primary, 0.16));
    } else {
      // The focus outline appears only on cards that are not selected; a selected one has its
      // border with or without focus.
      p.setPen(hasFocus() ? QPen(primary, 1.5) : QPen(Qt::NoPen));
      p.setBrush(withAlpha(palette().color(QPalette::WindowText), 0.05));
    }
    p.drawRoundedRect(box, 12, 12);
  }
  void changeEvent(QEvent* event) override {
    QAbstractButton::changeEvent(event);
    // The colours are written into style sheets and the check's pixmap as fixed values, so they
    // must be produced again when the palette changes.
    if (event->type() == QEvent::PaletteChange) restyle();
  }

 private:
  void restyle() {
    const QColor primary = palette().color(QPalette::Highlight);
    const QColor text = palette().color(QPalette::WindowText);
    // The ARGB form keeps the alpha in the style sheet; a plain name() would drop it and give a
    // solid box.
    _emojiBox->setStyleSheet(
        QStringLiteral("background:%1;border-radius:10px;").arg(withAlpha(primary, 0.12).name(QColor::HexArgb)));
    _description->setStyleSheet(
        QStringLiteral("color:%1;").arg(palette().color(QPalette::PlaceholderText).name(QColor::HexArgb)));
    if (_selected)
      _check->setPixmap(checkCircleIcon(primary, palette().color(QPalette::HighlightedText), 24, devicePixelRatioF()));
    else
      _check->clear();
    Q_UNUSED(text);
  }

  QString _id;
  bool _selected = false;
  QLabel* _emojiBox = nullptr;
  QLabel* _description = nullptr;
  QLabel* _check = nullptr;
};

PersonaSheet::PersonaSheet(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("personaSheet"));
  const auto& l = AppLocalizations::current();
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(16, 8, 16, 12);
  column->setSpacing(8);

  auto* handle = new QWidget(this);
  handle->setObjectName(QStringLiteral("personaSheetHandle"));
  handle->setFixedSize(40, 4);
  handle->setStyleSheet(QStringLiteral("background:%1;border-radius:2px;")
                            .arg(withAlpha(palette().color(QPalette::WindowText), 0.25).name(QColor::HexArgb)));
  column->addWidget(handle, 0, Qt::AlignHCenter);

  auto* header = new QHBoxLayout;
  header->setSpacing(10);
  auto* icon = new QLabel(this);
  icon->setTextFormat(Qt::PlainText);
  icon->setPixmap(headWithGearIcon(palette().color(QPalette::Highlight), 26, devicePixelRatioF()));
  auto* title = new QLabel(l.personasTitle(), this);
  title->setObjectName(QStringLiteral("personaSheetTitle"));
  title->setProperty("textStyle", QStringLiteral("titleLarge"));
  QFont titleFont = title->font();
  titleFont.setWeight(QFont::Bold);
  title->setFont(titleFont);
  auto* apply = new QPushButton(l.personasApply(), this);
  apply->setObjectName(QStringLiteral("personaApply"));
  apply->setFlat(true);
  apply->setCursor(Qt::PointingHandCursor);
  apply->setStyleSheet(QStringLiteral("QPushButton{color:%1;font-weight:600;padding:6px 12px;border:none;}")
                           .arg(palette().color(QPalette::Highlight).name()));
  header->addWidget(icon);
  header->addWidget(title, 1);
  header->addWidget(apply);
  column->addLayout(header);

  auto* subtitle = new QLabel(l.personasSubtitle(), this);
  subtitle->setObjectName(QStringLiteral("personaSheetSubtitle"));
  subtitle->setWordWrap(true);
  subtitle->setStyleSheet(
      QStringLiteral("color:%1;").arg(palette().color(QPalette::PlaceholderText).name(QColor::HexArgb)));
  column->addWidget(subtitle);

  auto* scroll = new QScrollArea(this);
  scroll->setObjectName(QStringLiteral("personaList"));
  // The list takes the viewport's width, which makes the descriptions wrap instead of needing the
  // horizontal bar that is switched off below.
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  auto* list = new QWidget(scroll);
  list->setAutoFillBackground(false);
  auto* cards = new QVBoxLayout(list);
  cards->setContentsMargins(0, 4, 4, 4);
  cards->setSpacing(8);
  // Cards are created in the order of allPersonas(), built-ins first. select() relies on this to
  // mark the same persona that a look-up by id would find.
  for (const auto& persona : PersonaManager::allPersonas()) {
    auto* card = new PersonaCard(persona, list);
    // The id is captured by value because `persona` refers into a temporary list that is gone
    // after the loop.
    connect(card, &QAbstractButton::clicked, this, [this, id = persona.id]() { select(id); });
    cards->addWidget(card);
    _cards << card;
  }
  // Takes up the spare height when there are few cards, so they stay at the top at their natural
  // height.
  cards->addStretch(1);
  scroll->setWidget(list);
  scroll->viewport()->setAutoFillBackground(false);
  column->addWidget(scroll, 1);

  // The personas' own texts stay in English: they line up with the reading direction.
  alignLabelsToStart(this);
  connect(apply, &QPushButton::clicked, this, &PersonaSheet::apply);
  // Comes after the loop, as it marks cards in _cards. Starting from the active persona means that
  // pressing apply at once chooses the same one again.
  select(PersonaManager::currentPersona().id);
}

void PersonaSheet::select(const QString& id) {
  _selected = id;
  // A custom persona that reuses a built-in id is never the one found: mark the first only.
  bool marked = false;
  // Every card is visited, so the previous mark is removed in the same pass. With cards "a", "b",
  // "a" and the id "a", only the first is selected.
  for (auto* card : _cards) {
    const bool here = !marked && card->personaId() == id;
    marked = marked || here;
    card->setSelected(here);
  }
}

// The outcome of storing is not consulted: the persona is active in memory even if the write
// fails, and onApplied runs either way.
void PersonaSheet::apply() {
  PersonaManager::setPersona(_selected);
  // Kept last because the callback may close the surface that holds this sheet.
  if (onApplied) onApplied();
}

// A coroutine that can stay suspended while the user chooses. The QPointer turns null if `context`
// is destroyed meanwhile, and `applied` is taken by value so that it lives in the coroutine's
// frame until it is needed.
QCoro::Task<> openPersonaSheet(QWidget* context, std::function<void()> applied) {
  QPointer<QWidget> guard(context);
  SurfaceBuilder builder = [](QDialog* surface) -> QWidget* {
    auto* sheet = new PersonaSheet;
    sheet->onApplied = [surface]() { closeSurface(surface, true); };
    // 70 % of the window's height, within what the surface allows.
    const QWidget* window = surface->parentWidget() ? surface->parentWidget()->window() : nullptr;
    // A window 1000 high gives 700; one 450 high gives 315, which is raised to 360 below. Without
    // a parent window 560 is used.
    const int height = window ? int(window->height() * 0.7) : 560;
    sheet->setMinimumSize(420, std::max(360, height));
    // The dialog gets the same lower limit, so it can't be shrunk below what the sheet needs.
    surface->setMinimumSize(sheet->minimumSize());
    return sheet;
  };
  auto shown = showDesktopSheetOrDialog(context, builder);
  const QVariant result = co_await std::move(shown);
  // An invalid QVariant converts to false, so a surface that ends without a result counts as not
  // applied. A vanished context also skips the callback, which may depend on it.
  if (!guard || !result.toBool()) co_return;
  if (applied) applied();
}

}  // namespace corvelle::app
