/*
 * Shows release notes in a dialog and passes on where the person wants to go next.
 * showWhatsNewDialog() asks WhatsNewManager for unseen notes, opens the dialog and suspends until
 * it finishes. A button that leads elsewhere stores its route and closes the dialog; the coroutine
 * then marks the notes as seen, reads the route and calls the caller's `navigate`. The dialog
 * itself never navigates.
 */
#include "onboarding/ui/whats_new_dialog.h"

#include "l10n/localization.h"
#include "onboarding/ui/tutorial_icons.h"

#include <QCoroSignal>
#include <QEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

namespace corvelle::app {

namespace {

// An icon in a square tinted with the palette's accent.
QLabel* whatsNewIcon(const QString& name, int box, QWidget* parent) {
  auto* icon = new QLabel(parent);
  icon->setObjectName(QStringLiteral("whatsNewIcon"));
  icon->setFixedSize(box, box);
  icon->setAlignment(Qt::AlignCenter);
  icon->setAttribute(Qt::WA_StyledBackground, true);
  QColor tint = parent->palette().color(QPalette::Highlight);
  tint.setAlpha(38);
  icon->setStyleSheet(QStringLiteral("#whatsNewIcon{background:rgba(%1,%2,%3,%4);border-radius:8px;}")
                          .arg(tint.red())
                          .arg(tint.green())
                          .arg(tint.blue())
                          .arg(tint.alpha()));
  // The picture is 14 pixels smaller than its box, which leaves 7 on each side: a box of 40 holds
  // an icon of 26, a box of 36 one of 22.
  icon->setPixmap(tutorialIcon(name, box - 14).pixmap(box - 14, box - 14));
  return icon;
}

// The text is shown literally, so markup characters in a note are not interpreted. `scale`
// multiplies the font's point size, as 1.3 does for the dialog's title; 1.0 leaves the size alone.
QLabel* whatsNewBoldLabel(const QString& text, QWidget* parent, double scale = 1.0) {
  auto* label = new QLabel(text, parent);
  label->setTextFormat(Qt::PlainText);
  label->setWordWrap(true);
  QFont font = label->font();
  font.setBold(true);
  if (scale != 1.0) font.setPointSizeF(font.pointSizeF() * scale);
  label->setFont(font);
  return label;
}

}  // namespace

// Title, version line and the two bottom buttons are created without text and given object names,
// by which buildTexts() finds and fills them. The notes get their texts directly from `notes`.
WhatsNewDialog::WhatsNewDialog(const QString& version, const QList<NewFeature>& notes, QWidget* parent)
    : QDialog(parent), _version(version), _notes(notes) {
  setObjectName(QStringLiteral("whatsNewDialog"));
  setModal(true);
  setMinimumWidth(420);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(24, 20, 24, 16);
  layout->setSpacing(12);

  auto* header = new QHBoxLayout();
  header->setSpacing(12);
  header->addWidget(whatsNewIcon(QStringLiteral("auto_awesome_outlined"), 40, this), 0, Qt::AlignTop);
  auto* titles = new QVBoxLayout();
  titles->setSpacing(2);
  auto* title = whatsNewBoldLabel(QString(), this, 1.3);
  title->setObjectName(QStringLiteral("whatsNewTitle"));
  auto* versionLabel = new QLabel(this);
  versionLabel->setObjectName(QStringLiteral("whatsNewVersion"));
  versionLabel->setTextFormat(Qt::PlainText);
  titles->addWidget(title);
  titles->addWidget(versionLabel);
  header->addLayout(titles, 1);
  layout->addLayout(header);

  auto* scroll = new QScrollArea(this);
  scroll->setObjectName(QStringLiteral("whatsNewNotes"));
  // The column takes the width of the visible area, so long descriptions wrap; with the horizontal
  // bar switched off, wider content could not be scrolled to.
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  auto* column = new QWidget(scroll);
  auto* tiles = new QVBoxLayout(column);
  tiles->setContentsMargins(0, 0, 4, 0);
  tiles->setSpacing(14);
  auto* divider = new QFrame(column);
  divider->setFrameShape(QFrame::HLine);
  divider->setFrameShadow(QFrame::Sunken);
  tiles->addWidget(divider);
  for (int i = 0; i < _notes.size(); ++i) {
    const NewFeature& note = _notes.at(i);
    auto* tile = new QWidget(column);
    tile->setObjectName(QStringLiteral("whatsNewNote%1").arg(i));
    auto* row = new QHBoxLayout(tile);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(12);
    row->addWidget(whatsNewIcon(note.icon, 36, tile), 0, Qt::AlignTop);
    auto* texts = new QVBoxLayout();
    texts->setSpacing(2);
    texts->addWidget(whatsNewBoldLabel(note.title, tile));
    auto* description = new QLabel(note.description, tile);
    description->setTextFormat(Qt::PlainText);
    description->setWordWrap(true);
    texts->addWidget(description);
    // Both parts are needed: a label without a route, or a route without a label, gives no button.
    if (note.actionLabel && note.actionRoute) {
      auto* action = new QPushButton(*note.actionLabel, tile);
      action->setObjectName(QStringLiteral("whatsNewNoteAction%1").arg(i));
      action->setFlat(true);
      // Push buttons in a QDialog are auto-default and would take over Enter when focused;
      // switched off, Enter stays with the default button, "Got it".
      action->setAutoDefault(false);
      action->setCursor(Qt::PointingHandCursor);
      const QString route = *note.actionRoute;
      connect(action, &QPushButton::clicked, this, [this, route]() { navigate(route); });
      texts->addWidget(action, 0, Qt::AlignLeading);
    }
    row->addLayout(texts, 1);
    tiles->addWidget(tile);
  }
  // Takes up the spare height, so that a few notes stay at the top and are not spread out.
  tiles->addStretch(1);
  scroll->setWidget(column);
  layout->addWidget(scroll, 1);

  auto* buttons = new QHBoxLayout();
  auto* email = new QPushButton(this);
  email->setObjectName(QStringLiteral("whatsNewManageEmail"));
  email->setFlat(true);
  email->setAutoDefault(false);
  connect(email, &QPushButton::clicked, this, [this]() { navigate(QStringLiteral("/settings/behavior")); });
  auto* gotIt = new QPushButton(this);
  gotIt->setObjectName(QStringLiteral("whatsNewGotIt"));
  gotIt->setDefault(true);
  connect(gotIt, &QPushButton::clicked, this, &QDialog::accept);
  buttons->addWidget(email);
  buttons->addStretch(1);
  buttons->addWidget(gotIt);
  layout->addLayout(buttons);
  // Must come after all four named widgets exist, as buildTexts() uses what it finds without a
  // null check.
  buildTexts();
  gotIt->setFocus();
  resize(520, 560);
}

void WhatsNewDialog::changeEvent(QEvent* event) {
  if (event->type() == QEvent::LanguageChange) buildTexts();
  QDialog::changeEvent(event);
}

void WhatsNewDialog::navigate(const QString& route) {
  // Stored before accept(), because accept() emits finished() and the waiting coroutine reads the
  // route afterwards. Got it and Escape bypass this method and leave the route empty.
  _route = route;
  accept();
}

// Runs once from the constructor and again after each language change. The names looked up here
// must match those set in the constructor.
void WhatsNewDialog::buildTexts() {
  const AppLocalizations& l = AppLocalizations::current();
  setWindowTitle(l.onboardingTutorialsWhatsNewTitle());
  findChild<QLabel*>(QStringLiteral("whatsNewTitle"))->setText(l.onboardingTutorialsWhatsNewTitle());
  findChild<QLabel*>(QStringLiteral("whatsNewVersion"))->setText(l.onboardingTutorialsWhatsNewVersion(_version));
  findChild<QPushButton*>(QStringLiteral("whatsNewManageEmail"))->setText(l.onboardingTutorialsWhatsNewManageEmail());
  findChild<QPushButton*>(QStringLiteral("whatsNewGotIt"))->setText(l.onboardingTutorialsWhatsNewGotIt());
}

// `navigate` is taken by value and so lives in the coroutine's frame through the wait. `context`
// is used only before the wait and may be null, which gives a dialog without a parent.
QCoro::Task<> showWhatsNewDialog(QWidget* context, std::function<void(const QString&)> navigate) {
  WhatsNewManager& manager = WhatsNewManager::instance();
  const QList<NewFeature> notes = manager.getNewFeatures();
  if (notes.isEmpty()) co_return;
  // The dialog belongs to the window and can be deleted with it during the wait, hence the guarded
  // pointer and the tests after it.
  QPointer<WhatsNewDialog> dialog =
      new WhatsNewDialog(manager.currentVersion().value_or(QString()), notes, context ? context->window() : nullptr);
  // open() returns at once, so the wait below suspends this coroutine without a nested event loop.
  dialog->open();
  co_await qCoro(dialog.data(), &QDialog::finished);
  // Each way out (Escape included) counts as seen.
  WhatsNewManager::instance().markAsSeen();
  const QString route = dialog ? dialog->chosenRoute() : QString();
  // Deleted later and not here, because the coroutine may resume from inside the dialog's own
  // finished() signal. The route was copied out before.
  if (dialog) dialog->deleteLater();
  if (!route.isEmpty() && navigate) navigate(route);
}

}  // namespace corvelle::app
