/*
 * Shows the tutorial dialog and carries out what was picked in it. The dialog widget acts on
 * nothing itself: each of its buttons reports through one callback, which stores the choice in a
 * shared slot and closes the surface. The coroutine that showed the surface then wakes and returns
 * that slot, empty when nothing was picked. The command on top either resets the tutorials after a
 * confirming question or starts the picked walkthrough, and returns a line to report. Since
 * widgets can vanish during a wait, they are held in a QPointer where they are needed afterwards.
 */
#include "onboarding/ui/tutorial_dialog.h"

#include "chat_session/session_state.h"
#include "conversation/ui/conversation_icons.h"
#include "l10n/gen/app_localizations.h"
#include "onboarding/ui/row_button.h"
#include "onboarding/ui/tutorial_icons.h"
#include "onboarding/ui/walkthrough_overlay.h"
#include "onboarding/walkthrough_catalogue.h"
#include "widgets/delete_question.h"
#include "widgets/desktop_surfaces.h"
#include "widgets/plain_label.h"

#include <QApplication>
#include <QDialog>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

namespace corvelle::app {

// The switch has no default, so a compiler can warn when a level is added without a look. A value
// outside the enum falls through to an empty look with an invalid colour. The icon is a name for
// tutorialIcon, not a glyph.
ProficiencyLook proficiencyLook(UserProficiencyLevel level) {
  const auto& l = AppLocalizations::current();
  switch (level) {
    case UserProficiencyLevel::Beginner:
      return {l.onboardingToursLevelBeginner(), l.onboardingToursLevelBeginnerLine(), QColor(0x75, 0x75, 0x75),
              QStringLiteral("menu_book_outlined")};
    case UserProficiencyLevel::Learning:
      return {l.onboardingToursLevelLearning(), l.onboardingToursLevelLearningLine(), QColor(0x1E, 0x88, 0xE5),
              QStringLiteral("chart_outlined")};
    case UserProficiencyLevel::Comfortable:
      return {l.onboardingToursLevelComfortable(), l.onboardingToursLevelComfortableLine(), QColor(0x43, 0xA0, 0x47),
              QStringLiteral("star")};
    case UserProficiencyLevel::Advanced:
      return {l.onboardingToursLevelAdvanced(), l.onboardingToursLevelAdvancedLine(), QColor(0x8E, 0x24, 0xAA),
              QStringLiteral("auto_awesome_outlined")};
    case UserProficiencyLevel::Expert:
      return {l.onboardingToursLevelExpert(), l.onboardingToursLevelExpertLine(), QColor(0xFF, 0xA0, 0x00),
              QStringLiteral("party_popper")};
  }
  return {};
}

// Pages are closed before the walkthrough starts, so that its first step finds the main screen
// uncovered. The callback looks up the refresh function each time it runs instead of keeping a
// copy, so it follows a replaced one and does nothing while none is set.
void startListedWalkthrough(const WalkthroughConfig& walkthrough) {
  closePagesAboveMainScreen();
  TutorialManager::instance().startWalkthrough(walkthrough.id, walkthrough.steps, []() {
    if (const auto& refresh = session().mainScreenRefresh) refresh(nullptr);
  });
}

namespace {

// A row that reads as one button: an icon in a tinted circle, a title over a line, and a
// trailing icon.
QPushButton* dialogListRow(QWidget* parent, const QString& name, const QIcon& icon, const QColor& circle,
                           const QString& title, const QString& line, const QIcon& trailing) {
  auto* row = new RowButton(parent);
  row->setObjectName(name);
  row->setCursor(Qt::PointingHandCursor);
  // The button has no text of its own, as the words sit in child labels; without these two calls a
  // screen reader would have no title or line to read for it.
  row->setAccessibleName(title);
  row->setAccessibleDescription(line);
  const QPalette pal = QApplication::palette();
  // The colours are read from the palette once, here; a row already built keeps them when the
  // palette changes.
  row->setStyleSheet(
      QStringLiteral("QPushButton{background:transparent;border:none;border-radius:10px;text-align:left;}"
                     "QPushButton:hover,QPushButton:focus{background:%1;}")
          .arg(pal.color(QPalette::Window).darker(106).name()));
  auto* h = new QHBoxLayout(row);
  h->setContentsMargins(8, 6, 8, 6);
  h->setSpacing(12);
  auto* badge = new QLabel(row);
  badge->setFixedSize(36, 36);
  badge->setAlignment(Qt::AlignCenter);
  QColor fill = circle;
  fill.setAlpha(36);
  // HexArgb keeps the alpha in the colour name: 36 becomes the leading 24 in hex, about 14 %
  // opacity. The default name format would drop it and paint a solid circle.
  badge->setStyleSheet(QStringLiteral("background:%1;border-radius:18px;").arg(fill.name(QColor::HexArgb)));
  badge->setPixmap(icon.pixmap(20, 20));
  h->addWidget(badge);
  auto* texts = new QVBoxLayout;
  texts->setSpacing(1);
  auto* t = plainLabel(title, row, QStringLiteral("rowTitle"));
  QFont f = t->font();
  f.setWeight(QFont::DemiBold);
  t->setFont(f);
  texts->addWidget(t);
  auto* d = plainLabel(line, row, QStringLiteral("rowLine"));
  d->setStyleSheet(QStringLiteral("color:%1;").arg(pal.color(QPalette::PlaceholderText).name()));
  texts->addWidget(d);
  h->addLayout(texts, 1);
  auto* end = new QLabel(row);
  // The reset row passes an empty icon, which gives a null pixmap and leaves this label blank.
  end->setPixmap(trailing.pixmap(18, 18));
  h->addWidget(end);
  // Labels over the button would otherwise take part in mouse handling; with this, hover and
  // clicks go to the row itself. It has to come after the last child is added, since it reaches
  // only the children that exist now.
  for (auto* child : row->findChildren<QWidget*>()) child->setAttribute(Qt::WA_TransparentForMouseEvents);
  return row;
}

}  // namespace

TutorialDialog::TutorialDialog(QList<WalkthroughConfig> walkthroughs,
                               std::function<void(std::optional<TutorialAction>)> done, QWidget* parent)
    : QWidget(parent), _walkthroughs(std::move(walkthroughs)), _done(std::move(done)) {
  setObjectName(QStringLiteral("tutorialDialog"));
  const auto& l = AppLocalizations::current();
  const auto& manager = TutorialManager::instance();
  const QPalette pal = QApplication::palette();
  const QColor primary = pal.color(QPalette::Highlight);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(20, 18, 20, 14);
  column->setSpacing(10);

  auto* head = new QHBoxLayout;
  auto* cap = new QLabel(this);
  cap->setPixmap(tutorialIcon(QStringLiteral("menu_book_outlined"), 24).pixmap(24, 24));
  head->addWidget(cap);
  auto* title = plainLabel(l.onboardingToursDialogTitle(), this, QStringLiteral("tutorialDialogTitle"));
  QFont big = title->font();
  big.setPointSizeF(big.pointSizeF() * 1.25);
  big.setBold(true);
  title->setFont(big);
  head->addWidget(title, 1);
  column->addLayout(head);

  // The level box: counted from the chat store each time the dialog opens.
  const qint64 messages = manager.messageCount();
  const int chats = manager.chatCount();
  // One look drives the whole box: its colour is used thinly for the fill (28 of 255, about 11 %),
  // more strongly for the edge (90, about 35 %) and in full for the name.
  const ProficiencyLook look = proficiencyLook(proficiencyFor(messages, chats));
  auto* level = new QFrame(this);
  level->setObjectName(QStringLiteral("tutorialLevelBox"));
  QColor fill = look.colour;
  fill.setAlpha(28);
  QColor edge = look.colour;
  edge.setAlpha(90);
  // The id selector keeps the border on the box. QLabel is a QFrame too, so a sheet without a
  // selector would also draw fill and border around each label inside.
  level->setStyleSheet(QStringLiteral("#tutorialLevelBox{background:%1;border:1px solid %2;border-radius:12px;}")
                           .arg(fill.name(QColor::HexArgb), edge.name(QColor::HexArgb)));
  auto* levelRow = new QHBoxLayout(level);
  levelRow->setContentsMargins(12, 10, 12, 10);
  levelRow->setSpacing(12);
  auto* levelIcon = new QLabel(level);
  levelIcon->setPixmap(tutorialIcon(look.icon, 28).pixmap(28, 28));
  levelRow->addWidget(levelIcon);
  auto* levelTexts = new QVBoxLayout;
  levelTexts->setSpacing(2);
  auto* name = plainLabel(look.name, level, QStringLiteral("tutorialLevelName"));
  QFont bold = name->font();
  bold.setBold(true);
  name->setFont(bold);
  name->setStyleSheet(QStringLiteral("color:%1;background:transparent;").arg(look.colour.name()));
  levelTexts->addWidget(name);
  levelTexts->addWidget(plainLabel(look.line, level, QStringLiteral("tutorialLevelLine")));
  auto* counts = plainLabel(l.onboardingToursCounts(messages, chats), level, QStringLiteral("tutorialCounts"));
  counts->setStyleSheet(QStringLiteral("color:%1;background:transparent;font-size:9pt;")
                            .arg(pal.color(QPalette::PlaceholderText).name()));
  levelTexts->addWidget(counts);
  levelRow->addLayout(levelTexts, 1);
  column->addWidget(level);

  auto* available = plainLabel(l.onboardingToursAvailable(), this, QStringLiteral("tutorialAvailable"));
  available->setFont(bold);
  column->addWidget(available);
  const QIcon play = conversationIcon(ConversationIcon::Play, primary, 18);
  for (int i = 0; i < _walkthroughs.size(); ++i) {
    const auto& w = _walkthroughs[i];
    auto* row = dialogListRow(this, QStringLiteral("tutorialRow_") + w.id, tutorialIcon(w.icon, 20), primary, w.title,
                              w.description, play);
    // The handler keeps the index and not the loop's reference. The list is filled before the rows
    // are built and isn't changed afterwards, so the index still names the same walkthrough when
    // the row is clicked.
    connect(row, &QPushButton::clicked, this, [this, i]() {
      if (_done) _done(TutorialAction{TutorialAction::Type::StartWalkthrough, _walkthroughs[i]});
    });
    column->addWidget(row);
  }
  auto* line = new QFrame(this);
  line->setFrameShape(QFrame::HLine);
  line->setFrameShadow(QFrame::Plain);
  column->addWidget(line);
  const QColor error = pal.color(QPalette::BrightText);
  auto* reset =
      dialogListRow(this, QStringLiteral("tutorialResetRow"), tutorialIcon(QStringLiteral("tuning_sliders"), 20), error,
                    l.onboardingToursResetAll(), l.onboardingToursResetAllLine(), QIcon());
  // Only reports the wish; the confirming question is left to whoever receives the action.
  connect(reset, &QPushButton::clicked, this, [this]() {
    if (_done) _done(TutorialAction{TutorialAction::Type::ResetTutorials, std::nullopt});
  });
  column->addWidget(reset);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  auto* close = new QPushButton(l.onboardingToursClose(), this);
  close->setObjectName(QStringLiteral("tutorialDialogClose"));
  // Close reports an empty action, which the caller can't tell from a surface dismissed in another
  // way.
  connect(close, &QPushButton::clicked, this, [this]() {
    if (_done) _done(std::nullopt);
  });
  buttons->addWidget(close);
  column->addLayout(buttons);
}

// Fills in the words and object names of the shared delete question and passes its answer on. The
// question object lives in the coroutine's frame, so it stays valid until the answer is there.
QCoro::Task<bool> askToResetTutorials(QWidget* context) {
  const auto& l = AppLocalizations::current();
  DeleteQuestion question;
  question.title = l.onboardingToursResetQuestionTitle();
  question.body = l.onboardingToursResetQuestionText();
  question.cancelText = l.onboardingToursCancel();
  question.confirmText = l.onboardingToursReset();
  question.dialogName = QStringLiteral("resetTutorialsQuestion");
  question.partsPrefix = QStringLiteral("resetTutorials");
  co_return co_await askDeleteQuestion(context, question);
}

QCoro::Task<std::optional<TutorialAction>> showTutorialDialog(QWidget* context) {
  // Shared by the builder, the dialog's callback and this coroutine, so the choice outlives the
  // dialog that made it. It starts empty, and stays so if the surface closes without the callback.
  auto chosen = std::make_shared<std::optional<TutorialAction>>();
  SurfaceBuilder builder = [chosen](QDialog* surface) -> QWidget* {
    QPointer<QDialog> guard(surface);
    return new TutorialDialog(getAllWalkthroughs(), [chosen, guard](std::optional<TutorialAction> action) {
      *chosen = std::move(action);
      // The choice is stored before the surface closes, because closing is what lets the waiting
      // coroutine go on and read it. The guard skips the close when the surface is already gone.
      if (guard) closeSurface(guard, QVariant(chosen->has_value()));
    });
  };
  auto shown = showDesktopSheetOrDialog(context, std::move(builder));
  co_await std::move(shown);
  co_return *chosen;
}

QCoro::Task<std::optional<QString>> runTutorialCommand(QWidget* context) {
  auto shown = showTutorialDialog(context);
  const std::optional<TutorialAction> action = co_await std::move(shown);
  if (!action) co_return std::nullopt;
  const auto& l = AppLocalizations::current();
  if (action->type == TutorialAction::Type::ResetTutorials) {
    // The dialog's row asks first, as the Help page's does: a no changes nothing.
    QPointer<QWidget> guard(context);
    auto asked = askToResetTutorials(context);
    // The answer is awaited first and the guard tested after it, as `context` may be destroyed
    // while the question is open. In that case even a yes resets nothing.
    if (!co_await std::move(asked) || !guard) co_return std::nullopt;
    TutorialManager::instance().resetAll();
    // Looked up anew after the wait, so the line comes in the language that is current now.
    co_return AppLocalizations::current().onboardingToursResetDone();
  }
  // A start action without a walkthrough ends quietly, and the dereferences below rely on this
  // check.
  if (!action->walkthrough) co_return std::nullopt;
  // `context` isn't used from here on, so this branch needs no guard for it.
  startListedWalkthrough(*action->walkthrough);
  // Redraws at once for the start itself, without counting on the walkthrough's own callback
  // having run.
  if (const auto& refresh = session().mainScreenRefresh) refresh(nullptr);
  co_return l.onboardingToursStarting(action->walkthrough->title);
}

}  // namespace corvelle::app
