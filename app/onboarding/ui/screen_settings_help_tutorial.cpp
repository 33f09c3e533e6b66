/*
 * Builds a settings page by reading the tutorial and release-note managers afresh and replacing
 * the whole content widget on each rebuild. A language change, a confirmed reset and the first
 * opening of an unseen note all lead back to that one rebuild, so no label or badge is patched in
 * place except the frame's title. Click handlers hold a guarded pointer to the page plus their own
 * copy of the entry they act on, because the widgets and lists they came from can be gone later.
 * Dialogs and the reset question run as coroutines detached from the click that started them.
 */
#include "onboarding/ui/screen_settings_help_tutorial.h"

#include "l10n/gen/app_localizations.h"
#include "onboarding/quick_guides.h"
#include "onboarding/ui/row_button.h"
#include "onboarding/ui/tutorial_dialog.h"
#include "onboarding/ui/tutorial_icons.h"
#include "onboarding/walkthrough_catalogue.h"
#include "onboarding/whats_new_manager.h"
#include "platform/detach.h"
#include "widgets/delete_question.h"
#include "widgets/desktop_surfaces.h"
#include "widgets/plain_label.h"
#include "widgets/settings_page.h"
#include "widgets/settings_rows.h"

#include <QApplication>
#include <QContextMenuEvent>
#include <QDialog>
#include <QEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

namespace corvelle::app {

namespace kit = screen_settings;

namespace {

// Takes the colour by value, so the caller's colour keeps its own alpha. The alpha runs from 0 to
// 255: 24 is a faint wash of about 9 percent, 80 about 31 percent.
QColor pageTint(QColor c, int alpha) {
  c.setAlpha(alpha);
  return c;
}

// Style sheets read eight hex digits as alpha first, so a tint has to go through here. The plain
// name() drops the alpha: #336699 at alpha 24 comes out as #18336699 here, but as an opaque
// #336699 there.
QString pageArgb(const QColor& c) { return c.name(QColor::HexArgb); }

// A walkthrough's row: Start on the row, and the same action from its menu (right-click or
// the menu key), so the row works without the mouse too.
class TutorialRow : public QFrame {
 public:
  // Strong focus lets the row be reached with Tab as well as by a click; without it neither the
  // key handler nor the menu key would reach the row. An empty start action is allowed and simply
  // does nothing.
  TutorialRow(std::function<void()> start, QWidget* parent) : QFrame(parent), _start(std::move(start)) {
    setFocusPolicy(Qt::StrongFocus);
  }
  void showMenu(const QPoint& at) {
    QMenu menu(this);
    menu.setObjectName(QStringLiteral("tutorialRowMenu"));
    QAction* start = menu.addAction(AppLocalizations::current().onboardingToursStart());
    // exec() blocks until the menu closes and gives null when it is dismissed, which never equals
    // the action just added, so dismissing starts nothing.
    if (menu.exec(at) == start && _start) _start();
  }

 protected:
  void contextMenuEvent(QContextMenuEvent* event) override {
    // A menu asked for from the keyboard has no pointer position worth using, so it opens at the
    // middle of the row.
    showMenu(event->reason() == QContextMenuEvent::Mouse ? event->globalPos() : mapToGlobal(rect().center()));
  }
  void keyPressEvent(QKeyEvent* event) override {
    // Key_Return is the main key and Key_Enter the one on the number pad, so both are tested.
    // Other keys go on to the base class, which leaves them for the parent widgets.
    if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter || event->key() == Qt::Key_Space) && _start) {
      _start();
      return;
    }
    QFrame::keyPressEvent(event);
  }

 private:
  std::function<void()> _start;
};

}  // namespace

// The frame has to exist before the body can be asked for, and the body before rebuild(), which
// puts the content into the body's layout.
ScreenSettingsHelpTutorial::ScreenSettingsHelpTutorial(QWidget* parent)
    : QWidget(parent),
      _frame(std::make_unique<SettingsPageFrame>(this, AppLocalizations::current().onboardingToursPageTitle())) {
  setObjectName(QStringLiteral("screenSettingsHelpTutorial"));
  _body = _frame->showBody(900);
  rebuild();
}

// Defined here and not in the header, where SettingsPageFrame is only declared: the unique_ptr
// needs the full type to delete it.
ScreenSettingsHelpTutorial::~ScreenSettingsHelpTutorial() = default;

// The title belongs to the frame and lies outside the content widget, so it is set by hand; the
// other texts are renewed by building the content again.
void ScreenSettingsHelpTutorial::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::LanguageChange) {
    _frame->title()->setText(AppLocalizations::current().onboardingToursPageTitle());
    rebuild();
  }
}

void ScreenSettingsHelpTutorial::rebuild() {
  // The cast is unchecked, so the body must carry a QVBoxLayout.
  auto* column = static_cast<QVBoxLayout*>(_body->layout());
  // The old content is hidden at once so that it takes no room beside the new one, but deleted
  // only from the event loop, since a handler belonging to one of its widgets may still be
  // running.
  if (_content) {
    _content->hide();
    _content->deleteLater();
  }
  _content = new QWidget(_body);
  _content->setObjectName(QStringLiteral("helpTutorialContent"));
  column->addWidget(_content);
  auto* v = new QVBoxLayout(_content);
  v->setContentsMargins(0, 0, 0, 0);
  v->setSpacing(0);
  const auto& l = AppLocalizations::current();

  v->addWidget(progressCard(_content));
  // The section is null when there are no notes, and then no empty heading or gap is left behind.
  if (QWidget* notes = whatsNewSection(_content)) v->addWidget(notes);

  v->addWidget(kit::title(l.onboardingToursInteractive(), _content));
  for (const WalkthroughConfig& w : getAllWalkthroughs()) v->addWidget(tutorialRow(w, _content));

  v->addWidget(kit::title(l.onboardingToursQuickGuides(), _content));
  for (const QuickGuide& guide : quickGuides()) {
    const QIcon icon = tutorialIcon(guide.icon, 20);
    QPointer<ScreenSettingsHelpTutorial> self(this);
    // The guide is captured by copy, so the handler doesn't depend on the list being walked here.
    // The icon is made again at 22 for the dialog, as the row's is made at 20.
    auto* row = kit::button(
        guide.label, icon,
        [self, guide]() {
          if (self)
            platform::detach(showGuideDialog(self, guide.title, tutorialIcon(guide.icon, 22), guide.text),
                             "guide dialog");
        },
        {}, _content);
    row->setObjectName(QStringLiteral("guide_") + guide.id);
    v->addWidget(row);
  }

  v->addWidget(kit::title(l.onboardingToursResetOptions(), _content));
  QPointer<ScreenSettingsHelpTutorial> self(this);
  auto* reset = kit::button(
      l.onboardingToursResetAll(), tutorialIcon(QStringLiteral("tuning_sliders"), 20),
      [self]() {
        // The pointer is checked at click time, and the question then runs detached, so the click
        // handler returns without waiting for the answer.
        if (self) platform::detach(self->askAndReset(), "tutorial reset");
      },
      {}, _content);
  reset->setObjectName(QStringLiteral("resetAllTutorials"));
  v->addWidget(reset);
  v->addSpacing(16);
  // A widget created under a parent that is already visible starts hidden, so the finished content
  // is shown explicitly.
  _content->show();
}

// Turns the two counts into a proficiency level and the level into a look, whose one colour tints
// the whole card at different strengths: 24 for the background, 36 for the chips, 46 for the icon
// tile and 80 for the border. The counts are read at build time, so the card changes only with a
// rebuild.
QWidget* ScreenSettingsHelpTutorial::progressCard(QWidget* parent) {
  const auto& l = AppLocalizations::current();
  const auto& manager = TutorialManager::instance();
  const qint64 messages = manager.messageCount();
  const int chats = manager.chatCount();
  const UserProficiencyLevel level = proficiencyFor(messages, chats);
  const ProficiencyLook look = proficiencyLook(level);
  const QPalette pal = QApplication::palette();

  auto* card = new QFrame(parent);
  card->setObjectName(QStringLiteral("tutorialProgressCard"));
  // The rule names the card's id, so its border and background don't spread to the labels inside,
  // as a bare declaration would.
  card->setStyleSheet(QStringLiteral("#tutorialProgressCard{background:%1;border:1px solid %2;border-radius:16px;}")
                          .arg(pageArgb(pageTint(look.colour, 24)), pageArgb(pageTint(look.colour, 80))));
  auto* row = new QHBoxLayout(card);
  row->setContentsMargins(16, 14, 16, 14);
  row->setSpacing(14);
  auto* icon = new QLabel(card);
  icon->setFixedSize(52, 52);
  icon->setAlignment(Qt::AlignCenter);
  icon->setStyleSheet(QStringLiteral("background:%1;border-radius:12px;").arg(pageArgb(pageTint(look.colour, 46))));
  icon->setPixmap(tutorialIcon(look.icon, 30).pixmap(30, 30));
  row->addWidget(icon, 0, Qt::AlignTop);
  auto* texts = new QVBoxLayout;
  texts->setSpacing(4);
  auto* nameRow = new QHBoxLayout;
  nameRow->setSpacing(8);
  auto* name = plainLabel(look.name, card, QStringLiteral("tutorialLevelName"));
  // Scaling the label's own font keeps the heading in proportion to the application font, so 10
  // points become 11.5.
  QFont bold = name->font();
  bold.setBold(true);
  bold.setPointSizeF(bold.pointSizeF() * 1.15);
  name->setFont(bold);
  name->setWordWrap(false);
  name->setStyleSheet(QStringLiteral("color:%1;background:transparent;").arg(look.colour.name()));
  nameRow->addWidget(name);
  auto* badge = plainLabel(l.onboardingToursLevelBadge(proficiencyLevelNumber(level)), card,
                           QStringLiteral("tutorialLevelBadge"));
  badge->setWordWrap(false);
  badge->setStyleSheet(QStringLiteral("color:#ffffff;background:%1;border-radius:8px;padding:1px 8px;font-size:9pt;")
                           .arg(look.colour.name()));
  nameRow->addWidget(badge);
  nameRow->addStretch(1);
  texts->addLayout(nameRow);
  auto* line = plainLabel(look.line, card, QStringLiteral("tutorialLevelLine"));
  line->setStyleSheet(
      QStringLiteral("background:transparent;color:%1;").arg(pal.color(QPalette::PlaceholderText).name()));
  texts->addWidget(line);
  auto* chips = new QHBoxLayout;
  chips->setSpacing(8);
  // Captures by reference, which holds because it is called only within this function. The object
  // name doubles as the id in the style rule, so it has to be a valid selector and differ between
  // the chips.
  auto chip = [&](const QString& iconName, const QString& label, const QString& objectName, const QString& textName) {
    auto* box = new QFrame(card);
    box->setObjectName(objectName);
    box->setStyleSheet(
        QStringLiteral("#%1{background:%2;border-radius:10px;}").arg(objectName, pageArgb(pageTint(look.colour, 36))));
    auto* h = new QHBoxLayout(box);
    h->setContentsMargins(8, 3, 10, 3);
    h->setSpacing(4);
    auto* glyph = new QLabel(box);
    glyph->setPixmap(tutorialIcon(iconName, 14).pixmap(14, 14));
    h->addWidget(glyph);
    auto* t = plainLabel(label, box, textName);
    t->setWordWrap(false);
    t->setStyleSheet(QStringLiteral("background:transparent;font-size:9pt;"));
    h->addWidget(t);
    chips->addWidget(box);
  };
  chip(QStringLiteral("speech_bubble_outlined"), l.onboardingToursMessagesChip(messages),
       QStringLiteral("tutorialMessagesChip"), QStringLiteral("tutorialMessagesChipText"));
  chip(QStringLiteral("two_speech_bubbles_outlined"), l.onboardingToursChatsChip(chats),
       QStringLiteral("tutorialChatsChip"), QStringLiteral("tutorialChatsChipText"));
  // The stretch takes the spare width, so the chips keep their natural size at the start of the
  // line.
  chips->addStretch(1);
  texts->addLayout(chips);
  row->addLayout(texts, 1);
  return card;
}

// Gives null when the current version has no notes, so the caller must test the result before
// adding it to a layout.
QWidget* ScreenSettingsHelpTutorial::whatsNewSection(QWidget* parent) {
  auto& whatsNew = WhatsNewManager::instance();
  const QList<NewFeature> notes = whatsNew.getFeaturesForCurrentVersion();
  if (notes.isEmpty()) return nullptr;
  const auto& l = AppLocalizations::current();
  const QPalette pal = QApplication::palette();
  const QColor primary = pal.color(QPalette::Highlight);
  auto* section = new QWidget(parent);
  section->setObjectName(QStringLiteral("whatsNewSection"));
  auto* v = new QVBoxLayout(section);
  v->setContentsMargins(0, 20, 0, 0);
  v->setSpacing(8);
  auto* head = new QHBoxLayout;
  auto* title = plainLabel(l.onboardingToursWhatsNew(), section, QStringLiteral("whatsNewHeader"));
  QFont bold = title->font();
  bold.setBold(true);
  bold.setPointSizeF(bold.pointSizeF() * 1.1);
  title->setFont(bold);
  title->setWordWrap(false);
  head->addWidget(title);
  // Asked once, while building: the badge stays on the page after the notes are marked as seen
  // until a rebuild leaves it out.
  if (whatsNew.hasNewFeatures()) {
    auto* badge = plainLabel(l.onboardingToursNewBadge(), section, QStringLiteral("whatsNewBadge"));
    badge->setWordWrap(false);
    badge->setStyleSheet(QStringLiteral("color:%1;background:%2;border-radius:6px;padding:1px 6px;font-size:8pt;"
                                        "font-weight:bold;")
                             .arg(pal.color(QPalette::HighlightedText).name(), primary.name()));
    head->addWidget(badge);
  }
  head->addStretch(1);
  // The version is optional; without one the text is made with an empty string.
  auto* version = plainLabel(l.onboardingToursVersion(whatsNew.currentVersion().value_or(QString())), section,
                             QStringLiteral("whatsNewVersion"));
  version->setWordWrap(false);
  version->setStyleSheet(QStringLiteral("color:%1;").arg(pal.color(QPalette::PlaceholderText).name()));
  head->addWidget(version);
  v->addLayout(head);

  auto* card = new QFrame(section);
  card->setObjectName(QStringLiteral("whatsNewCard"));
  card->setStyleSheet(QStringLiteral("#whatsNewCard{background:%1;border:1px solid %2;border-radius:12px;}")
                          .arg(pal.color(QPalette::Button).name(), pageArgb(pageTint(pal.color(QPalette::Mid), 60))));
  auto* tiles = new QVBoxLayout(card);
  tiles->setContentsMargins(4, 4, 4, 4);
  tiles->setSpacing(0);
  QPointer<ScreenSettingsHelpTutorial> self(this);
  for (int i = 0; i < notes.size(); ++i) {
    // A copy, because the click handler outlives the list, which is local to this function.
    const NewFeature note = notes[i];
    // Lines go between tiles only, so three notes get two lines and a single note gets none.
    if (i > 0) {
      auto* line = new QFrame(card);
      line->setFrameShape(QFrame::HLine);
      line->setStyleSheet(QStringLiteral("color:%1;").arg(pageArgb(pageTint(pal.color(QPalette::Mid), 50))));
      tiles->addWidget(line);
    }
    auto* tile = new RowButton(card);
    tile->setObjectName(QStringLiteral("whatsNewTile_%1").arg(i));
    tile->setCursor(Qt::PointingHandCursor);
    // The visible texts sit in child labels and not in the button itself, so a screen reader needs
    // the name set here.
    tile->setAccessibleName(note.title);
    tile->setStyleSheet(
        QStringLiteral("QPushButton{background:transparent;border:none;border-radius:10px;text-align:left;}"
                       "QPushButton:hover,QPushButton:focus{background:%1;}")
            .arg(pal.color(QPalette::Button).darker(106).name()));
    auto* h = new QHBoxLayout(tile);
    h->setContentsMargins(10, 8, 10, 8);
    h->setSpacing(12);
    auto* icon = new QLabel(tile);
    icon->setFixedSize(36, 36);
    icon->setAlignment(Qt::AlignCenter);
    icon->setStyleSheet(QStringLiteral("background:%1;border-radius:8px;").arg(pageArgb(pageTint(primary, 36))));
    icon->setPixmap(tutorialIcon(note.icon, 20).pixmap(20, 20));
    h->addWidget(icon);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    auto* t = plainLabel(note.title, tile);
    QFont tb = t->font();
    tb.setBold(true);
    t->setFont(tb);
    texts->addWidget(t);
    // Two lines at most: the full text opens with the note.
    const QFontMetrics metrics(tile->font());
    QString shortText = note.description;
    // The text is measured against this fixed width and not the tile's real one, which isn't known
    // before the layout has run. The tall rectangle just gives the wrapped text room.
    const int lineWidth = 420;
    if (metrics.boundingRect(QRect(0, 0, lineWidth, 10000), Qt::TextWordWrap, shortText).height() >
        2 * metrics.lineSpacing()) {
      // Each pass drops a twentieth of what is left, and at least one character: 200 characters
      // become 190, then 181. The ellipsis is measured with the text so that adding it can't push
      // it onto a third line, and stopping at one character ends the loop even when nothing fits.
      while (shortText.size() > 1 &&
             metrics.boundingRect(QRect(0, 0, lineWidth, 10000), Qt::TextWordWrap, shortText + QStringLiteral("…"))
                     .height() > 2 * metrics.lineSpacing())
        shortText.chop(std::max<qsizetype>(1, shortText.size() / 20));
      shortText = shortText.trimmed() + QStringLiteral("…");
    }
    auto* d = plainLabel(shortText, tile);
    d->setStyleSheet(QStringLiteral("color:%1;").arg(pal.color(QPalette::PlaceholderText).name()));
    texts->addWidget(d);
    h->addLayout(texts, 1);
    // The chevron points the way the page reads.
    auto* chevron = new QLabel(layoutDirection() == Qt::RightToLeft ? QStringLiteral("‹") : QStringLiteral("›"), tile);
    chevron->setStyleSheet(QStringLiteral("color:%1;font-size:16pt;").arg(pal.color(QPalette::PlaceholderText).name()));
    h->addWidget(chevron);
    // Without this the labels would catch the mouse and the tile would miss clicks on its own
    // text. It has to come after the last child is added, since only widgets that exist by now are
    // found.
    for (auto* child : tile->findChildren<QWidget*>()) child->setAttribute(Qt::WA_TransparentForMouseEvents);
    connect(tile, &QPushButton::clicked, this, [self, note]() {
      if (!self) return;
      auto& manager = WhatsNewManager::instance();
      // Read before the notes are marked as seen, because the answer also decides below whether
      // the badge has to be redrawn away.
      const bool wasNew = manager.hasNewFeatures();
      if (wasNew) manager.markAsSeen();
      QPointer<ScreenSettingsHelpTutorial> page = self;
      // The page redraws after the note was opened from it: the tile that was tapped goes.
      platform::detach(showGuideDialog(self, note.title, tutorialIcon(note.icon, 22), note.description), "note dialog");
      // Queued, so the rebuild starts only after this handler has returned and doesn't replace the
      // tile in the middle of its own click. The page is checked again inside, as it may close
      // before the queued call runs.
      if (wasNew && page)
        QMetaObject::invokeMethod(
            page,
            [page]() {
              if (page) page->rebuild();
            },
            Qt::QueuedConnection);
    });
    tiles->addWidget(tile);
  }
  v->addWidget(card);
  return section;
}

// The row, its menu and its Start button share one action, so the three ways of starting can't
// drift apart. The action owns a copy of the walkthrough and does nothing once the page is gone.
QWidget* ScreenSettingsHelpTutorial::tutorialRow(const WalkthroughConfig& walkthrough, QWidget* parent) {
  const auto& l = AppLocalizations::current();
  const QPalette pal = QApplication::palette();
  const QColor primary = pal.color(QPalette::Highlight);
  QPointer<ScreenSettingsHelpTutorial> self(this);
  auto start = [self, walkthrough]() {
    if (self) self->startWalkthrough(walkthrough);
  };
  auto* row = new TutorialRow(start, parent);
  row->setObjectName(QStringLiteral("tutorialTile_") + walkthrough.id);
  row->setAccessibleName(walkthrough.title);
  row->setAccessibleDescription(walkthrough.description);
  auto* h = new QHBoxLayout(row);
  h->setContentsMargins(8, 6, 8, 6);
  h->setSpacing(12);
  auto* icon = new QLabel(row);
  icon->setFixedSize(40, 40);
  icon->setAlignment(Qt::AlignCenter);
  // The radius is half of the 40 pixel side, which makes the tile a circle.
  icon->setStyleSheet(QStringLiteral("background:%1;border-radius:20px;").arg(pageArgb(pageTint(primary, 36))));
  icon->setPixmap(tutorialIcon(walkthrough.icon, 22).pixmap(22, 22));
  h->addWidget(icon);
  auto* texts = new QVBoxLayout;
  texts->setSpacing(1);
  auto* title = plainLabel(walkthrough.title, row, QStringLiteral("tutorialTileTitle"));
  QFont f = title->font();
  f.setWeight(QFont::DemiBold);
  title->setFont(f);
  texts->addWidget(title);
  auto* line = plainLabel(walkthrough.description, row, QStringLiteral("tutorialTileLine"));
  line->setStyleSheet(QStringLiteral("color:%1;").arg(pal.color(QPalette::PlaceholderText).name()));
  texts->addWidget(line);
  h->addLayout(texts, 1);
  auto* button = new QPushButton(l.onboardingToursStart(), row);
  button->setObjectName(QStringLiteral("tutorialStart"));
  button->setCursor(Qt::PointingHandCursor);
  button->setStyleSheet(
      QStringLiteral("QPushButton{background:%1;color:%2;border:none;border-radius:14px;padding:5px 16px;"
                     "font-weight:600;}QPushButton:hover{background:%3;}")
          .arg(pageArgb(pageTint(primary, 40)), primary.name(), pageArgb(pageTint(primary, 70))));
  // The row is the connection's context, so the connection ends with the row.
  connect(button, &QPushButton::clicked, row, start);
  h->addWidget(button);
  return row;
}

void ScreenSettingsHelpTutorial::startWalkthrough(const WalkthroughConfig& walkthrough) {
  // The page itself closes with the settings: the walkthrough shows on the main screen.
  startListedWalkthrough(walkthrough);
}

// Nothing is reset unless the answer is yes. The page may close while the question is open, so
// members are used only before the wait or after the pointer is checked.
QCoro::Task<> ScreenSettingsHelpTutorial::askAndReset() {
  QPointer<ScreenSettingsHelpTutorial> self(this);
  auto asked = askToResetTutorials(this);
  const bool yes = co_await std::move(asked);
  if (!yes) co_return;
  // Comes before the page check on purpose of order: the reset goes to the shared manager and
  // needs no page, so a yes counts even if the page has closed meanwhile. Only the message and the
  // redraw need it.
  TutorialManager::instance().resetAll();
  if (!self) co_return;
  showSnackBarWhereSeen(self, SnackBar{AppLocalizations::current().onboardingToursResetDone(), 4000, {}, {}});
  self->rebuild();
}

// The arguments are references, and callers pass an icon that is a temporary, so the builder
// copies all three before the first wait. Code after the co_await must not touch the parameters.
QCoro::Task<> showGuideDialog(QWidget* context, const QString& title, const QIcon& icon, const QString& text) {
  SurfaceBuilder builder = [title, icon, text](QDialog* surface) -> QWidget* {
    // Made without a parent and returned, so whoever runs the builder has to take it over.
    auto* content = new QWidget;
    content->setObjectName(QStringLiteral("guideDialog"));
    auto* v = new QVBoxLayout(content);
    v->setContentsMargins(20, 18, 20, 14);
    v->setSpacing(12);
    auto* head = new QHBoxLayout;
    auto* glyph = new QLabel(content);
    glyph->setPixmap(icon.pixmap(22, 22));
    head->addWidget(glyph);
    auto* t = plainLabel(title, content, QStringLiteral("guideDialogTitle"));
    QFont bold = t->font();
    bold.setBold(true);
    bold.setPointSizeF(bold.pointSizeF() * 1.2);
    t->setFont(bold);
    head->addWidget(t, 1);
    v->addLayout(head);
    auto* body = plainLabel(text, content, QStringLiteral("guideDialogText"));
    // Selecting by mouse and by keyboard lets the text be copied; a label allows neither by
    // default.
    body->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    v->addWidget(body, 1);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    auto* close = new QPushButton(AppLocalizations::current().onboardingToursClose(), content);
    close->setObjectName(QStringLiteral("guideDialogClose"));
    close->setDefault(true);
    // The surface can be destroyed before its content's button is pressed, so it is held by a
    // guarded pointer. Closing passes an empty result, since nothing here reads one.
    QPointer<QDialog> guard(surface);
    QObject::connect(close, &QPushButton::clicked, content, [guard]() {
      if (guard) closeSurface(guard, QVariant());
    });
    buttons->addWidget(close);
    v->addLayout(buttons);
    return content;
  };
  auto shown = showDesktopSheetOrDialog(context, std::move(builder));
  // The task ends only when the one for the surface does, and its result is dropped.
  co_await std::move(shown);
}

}  // namespace corvelle::app
