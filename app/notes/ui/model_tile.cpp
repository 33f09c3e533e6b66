/*
 * Builds a list row that behaves as one large button. Layout and state are fixed in the
 * constructor, and mouse and keyboard input both end in the same tap method, which alone decides
 * whether the callback runs. A tap does not move the radio mark: showing another selection takes a
 * new tile.
 */
#include "notes/ui/model_tile.h"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QRadioButton>
#include <QVBoxLayout>

namespace corvelle::app {

ModelTile::ModelTile(bool selected, bool enabled, const QString& title, const std::optional<QString>& badge,
                     const QString& subtitle, std::function<void()> onTap, QWidget* trailing, QWidget* parent)
    : QFrame(parent), _selected(selected), _enabled(enabled), _onTap(std::move(onTap)) {
  setObjectName(QStringLiteral("modelTile"));
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(8, 6, 8, 6);
  row->setSpacing(10);

  // The mark only shows the state: the whole row takes the click.
  auto* mark = new QRadioButton(this);
  mark->setObjectName(QStringLiteral("mark"));
  mark->setChecked(selected);
  mark->setEnabled(enabled);
  // With neither focus nor mouse events the radio button cannot toggle itself, so it keeps the
  // state given to the constructor.
  mark->setFocusPolicy(Qt::NoFocus);
  mark->setAttribute(Qt::WA_TransparentForMouseEvents);
  row->addWidget(mark, 0, Qt::AlignTop);

  auto* texts = new QVBoxLayout;
  texts->setSpacing(2);
  auto* heading = new QHBoxLayout;
  heading->setSpacing(6);
  auto* titleLabel = new QLabel(title, this);
  titleLabel->setObjectName(QStringLiteral("title"));
  // Shown literally: by default a QLabel guesses the format and would render text that looks like
  // markup.
  titleLabel->setTextFormat(Qt::PlainText);
  titleLabel->setEnabled(enabled);
  heading->addWidget(titleLabel);
  if (badge) {
    auto* chip = new QLabel(*badge, this);
    chip->setObjectName(QStringLiteral("badge"));
    chip->setTextFormat(Qt::PlainText);
    QFont small = chip->font();
    small.setPixelSize(10);
    chip->setFont(small);
    chip->setStyleSheet(QStringLiteral("border: 1px solid palette(mid); border-radius: 8px; padding: 0px 6px;"));
    heading->addWidget(chip);
  }
  // Takes up the spare width, so the badge stays right behind the title.
  heading->addStretch(1);
  texts->addLayout(heading);
  auto* subtitleLabel = new QLabel(subtitle, this);
  subtitleLabel->setObjectName(QStringLiteral("subtitle"));
  subtitleLabel->setTextFormat(Qt::PlainText);
  subtitleLabel->setWordWrap(true);
  subtitleLabel->setEnabled(enabled);
  QFont eleven = subtitleLabel->font();
  eleven.setPixelSize(11);
  subtitleLabel->setFont(eleven);
  texts->addWidget(subtitleLabel);
  row->addLayout(texts, 1);

  // The tile takes ownership of the control. Only the mark and labels are disabled above, never
  // the tile itself, because disabling a parent would disable this control too.
  if (trailing) {
    trailing->setParent(this);
    row->addWidget(trailing, 0, Qt::AlignVCenter);
  }
  // A row that cannot act is left out of the Tab order and keeps the normal cursor.
  if (isTappable()) {
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
  }
  setAccessibleName(title);
}

void ModelTile::tap() {
  if (isTappable()) _onTap();
}

void ModelTile::mousePressEvent(QMouseEvent* event) {
  // Taking the press makes the release come here, wherever on the row it began.
  if (event->button() == Qt::LeftButton) {
    event->accept();
    return;
  }
  QFrame::mousePressEvent(event);
}

void ModelTile::mouseReleaseEvent(QMouseEvent* event) {
  // A release outside the row cancels the tap, as with an ordinary button: on a row 300 pixels
  // wide, letting go at x = 310 does nothing.
  if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) {
    event->accept();
    tap();
    return;
  }
  QFrame::mouseReleaseEvent(event);
}

// Key_Return is the main key and Key_Enter the one on the keypad. Other keys go to the base class,
// which ignores them so that they reach the parent, such as Escape for a dialog.
void ModelTile::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Space || event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
    event->accept();
    tap();
    return;
  }
  QFrame::keyPressEvent(event);
}

}  // namespace corvelle::app
