/*
 * Lets the person attach a knowledge base to the open chat, switch its use on or off, and reach
 * the screens where bases are managed. The choice lives in one of two places: with RAGManager for
 * a chat that has a uuid, or in the session while the chat has none yet. openChatKnowledgeBase()
 * hides that difference from readers, while selecting and removing branch on it. Whether documents
 * are used at all is a separate session flag. Dialogs return a small number, and the change is
 * made after they close, followed by a refresh of the main screen.
 */
#include "shell/sidebar/chat_knowledge_base.h"

#include "chat_session/session_state.h"
#include "knowledge/rag_manager.h"
#include "knowledge/ui/screen_knowledge_bases.h"
#include "l10n/localization.h"
#include "shell/shell_icons.h"
#include "shell/themes/app_theme.h"
#include "widgets/desktop_surfaces.h"

#include <QCheckBox>
#include <QDialog>
#include <QFrame>
#include <QLabel>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

namespace corvelle::app {

namespace {

// A button shows "&" as a shortcut mark unless it is doubled.
QString plain(QString text) { return text.replace(QLatin1Char('&'), QStringLiteral("&&")); }

void refreshMain() {
  if (session().mainScreenRefresh) session().mainScreenRefresh(nullptr);
}

void say(QWidget* context, const QString& text, int ms = 4000) {
  showSnackBarIfPossible(context, SnackBar{text, ms, {}, {}});
}

// An unset source counts as having no bases, which sends manageDocuments() to the screen where
// they are made.
QList<KnowledgeBaseInfo> storedBases() {
  auto& source = knowledgeBasePort().knowledgeBases;
  return source ? source() : QList<KnowledgeBaseInfo>{};
}

}  // namespace

// Handed out by reference so that its source can be set from outside; storedBases() calls whatever
// is set at that moment.
KnowledgeBasePort& knowledgeBasePort() {
  static KnowledgeBasePort port;
  return port;
}

// One copy of the assignments: the knowledge store's.
std::optional<QString> knowledgeBaseForChat(const QString& chatUuid) {
  return RAGManager::getKnowledgeBaseForChat(chatUuid);
}

// False covers both a refusal by the store and a KnowledgeError, so callers need a single test.
// Other exceptions pass through.
bool assignKnowledgeBaseToChat(const QString& chatUuid, const QString& baseId) {
  try {
    return RAGManager::assignKnowledgeBaseToChat(chatUuid, baseId);
  } catch (const KnowledgeError&) {
    return false;
  }
}

// Reports failure in the same way as assigning does: a KnowledgeError becomes false.
bool removeKnowledgeBaseFromChat(const QString& chatUuid) {
  try {
    return RAGManager::removeKnowledgeBaseFromChat(chatUuid);
  } catch (const KnowledgeError&) {
    return false;
  }
}

// A chat with a uuid does not fall back to the session's pending base, even when it has none
// assigned, so a pick made for an unsaved chat does not appear in a stored one.
std::optional<QString> openChatKnowledgeBase() {
  const auto& s = session();
  if (s.currentChatUuid) return knowledgeBaseForChat(*s.currentChatUuid);
  return s.ragKnowledgeBaseId;
}

// Without a base there is nothing to search, so the switch cannot be used.
bool ragSwitchEnabled() { return openChatKnowledgeBase().has_value(); }
// The flag belongs to the session and not to a chat, so it can be true while the open chat has no
// base. That counts as off.
bool ragSwitchOn() { return session().ragModeEnabled && ragSwitchEnabled(); }

// An assigned id that is not in `bases` still counts as assigned and is shown with the general
// wording for "your documents" in place of a name.
QString ragSubtitle(const QList<KnowledgeBaseInfo>& bases) {
  const auto id = openChatKnowledgeBase();
  if (!id) return AppLocalizations::current().sidebarNoKnowledgeBase();
  for (const KnowledgeBaseInfo& base : bases)
    if (base.id == *id) return AppLocalizations::current().sidebarChatWith(base.name);
  return AppLocalizations::current().sidebarChatWith(AppLocalizations::current().sidebarYourDocuments());
}

// Sets the flag without checking that a base is chosen; the dialog takes care of that by disabling
// its switch.
void setRagMode(QWidget* context, bool on) {
  session().ragModeEnabled = on;
  refreshMain();
  say(context, on ? AppLocalizations::current().sidebarRagEnabled() : AppLocalizations::current().sidebarRagDisabled());
}

// `base` is taken by value, so the coroutine owns its copy and does not depend on the caller's
// list.
QCoro::Task<> selectKnowledgeBase(QWidget* context, KnowledgeBaseInfo base) {
  QPointer<QWidget> guard(context);
  auto& s = session();
  // There is no uuid to assign to yet, so the pick waits in the session and the mode is turned on
  // straight away.
  if (!s.currentChatUuid) {
    s.ragKnowledgeBaseId = base.id;
    s.ragModeEnabled = true;
    refreshMain();
    say(context, AppLocalizations::current().sidebarKnowledgeBasePending(base.name), 3000);
    co_return;
  }
  // When the assignment is not stored, the person is told and the main screen is left as it was.
  if (!assignKnowledgeBaseToChat(*s.currentChatUuid, base.id)) {
    say(context, AppLocalizations::current().sidebarKnowledgeBaseNotStored());
    co_return;
  }
  if (!guard) co_return;
  refreshMain();
  say(context, AppLocalizations::current().sidebarKnowledgeBaseAssigned(base.name));
}

QCoro::Task<> removeChatKnowledgeBase(QWidget* context) {
  auto& s = session();
  // A pending pick exists only in the session, so clearing it needs no call to the store and
  // cannot fail.
  if (!s.currentChatUuid) {
    s.ragKnowledgeBaseId.reset();
    s.ragModeEnabled = false;
    refreshMain();
    say(context, AppLocalizations::current().sidebarPendingCleared());
    co_return;
  }
  // The mode is switched off only after the store has let go of the base. On failure both the
  // assignment and the flag keep their state.
  if (!removeKnowledgeBaseFromChat(*s.currentChatUuid)) {
    say(context, AppLocalizations::current().sidebarKnowledgeBaseNotStored());
    co_return;
  }
  s.ragModeEnabled = false;
  refreshMain();
  say(context, AppLocalizations::current().sidebarKnowledgeBaseRemoved());
}

// The state is read before the surface opens and captured by value, so the dialog shows one
// consistent picture however long it stays open.
QCoro::Task<> showRagDocumentsDialog(QWidget* context) {
  QPointer<QWidget> guard(context);
  const QList<KnowledgeBaseInfo> bases = storedBases();
  const bool enabled = ragSwitchEnabled();
  const bool on = ragSwitchOn();
  const QString subtitle = ragSubtitle(bases);
  // 0: switched off, 1: switched on, 2: manage documents.
  SurfaceBuilder builder = [=](QDialog* surface) -> QWidget* {
    surface->setWindowTitle(AppLocalizations::current().sidebarRagDocuments());
    auto* page = new QWidget;
    page->setObjectName(QStringLiteral("ragDocumentsDialog"));
    auto* column = new QVBoxLayout(page);
    column->setContentsMargins(20, 16, 20, 16);
    auto* heading = new QLabel(AppLocalizations::current().sidebarRagDocuments(), page);
    heading->setProperty("textStyle", QStringLiteral("titleLarge"));
    column->addWidget(heading);
    auto* row = new QHBoxLayout();
    auto* icon = new QLabel(page);
    const auto& scheme = AppTheme::current().scheme;
    icon->setPixmap(shellPixmap(ShellIcon::Book, QColor::fromRgba(on ? scheme.primary : scheme.onSurfaceVariant), 20,
                                page->devicePixelRatioF()));
    auto* texts = new QVBoxLayout();
    texts->addWidget(new QLabel(AppLocalizations::current().sidebarRagMode(), page));
    auto* sub = new QLabel(subtitle, page);
    sub->setObjectName(QStringLiteral("ragSubtitle"));
    sub->setProperty("textStyle", QStringLiteral("bodySmall"));
    texts->addWidget(sub);
    auto* toggle = new QCheckBox(page);
    toggle->setObjectName(QStringLiteral("ragSwitch"));
    toggle->setChecked(on);
    toggle->setEnabled(enabled);
    // Connected after setChecked(): the other way round, setting the initial "on" would emit
    // toggled and close the dialog at once. Flipping the switch closes the surface, and the mode
    // is changed only after the wait below.
    QObject::connect(toggle, &QCheckBox::toggled, surface,
                     [surface](bool value) { closeSurface(surface, value ? 1 : 0); });
    row->addWidget(icon);
    row->addLayout(texts, 1);
    row->addWidget(toggle);
    column->addLayout(row);
    column->addSpacing(8);
    auto* manage = new QPushButton(AppLocalizations::current().sidebarManageDocuments(), page);
    manage->setObjectName(QStringLiteral("ragManageDocuments"));
    QObject::connect(manage, &QPushButton::clicked, surface, [surface]() { closeSurface(surface, 2); });
    column->addWidget(manage);
    page->setMinimumWidth(360);
    // The surface scrolls its content: it is sized here, or it opens at a scroll area's size.
    const QSize want = page->sizeHint().expandedTo(page->minimumSize());
    surface->setMinimumSize(want.width() + 24, std::min(want.height() + 8, 640));
    return page;
  };
  auto shown = showDesktopSheetOrDialog(context, builder);
  const QVariant chosen = co_await std::move(shown);
  // Closing the dialog without a choice gives an invalid value and must not be read as 0, which
  // would switch the mode off.
  if (!guard || !chosen.isValid()) co_return;
  if (chosen.toInt() == 2) {
    auto manage = manageDocuments(guard);
    co_await std::move(manage);
    co_return;
  }
  setRagMode(guard, chosen.toInt() == 1);
}

QCoro::Task<> openKnowledgeBases(QWidget* context) {
  QPointer<QWidget> guard(context);
  SurfaceBuilder builder = [](QDialog*) -> QWidget* { return new ScreenKnowledgeBases(); };
  auto shown = showDesktopScreenDialog(context, std::move(builder));
  co_await std::move(shown);
  // The bases may have changed while their screen was open, so the main screen is brought up to
  // date, provided the caller's widget still exists.
  if (guard) refreshMain();
}

// The dialog answers with an index into `bases`, or -1 for removal. The list is copied before
// opening, so the index still points to the clicked base if the store changes meanwhile.
QCoro::Task<> manageDocuments(QWidget* context) {
  QPointer<QWidget> guard(context);
  const QList<KnowledgeBaseInfo> bases = storedBases();
  if (bases.isEmpty()) {
    // Nothing to choose yet: the place where bases are made.
    auto opening = openKnowledgeBases(context);
    co_await std::move(opening);
    co_return;
  }
  const auto current = openChatKnowledgeBase();
  SurfaceBuilder builder = [bases, current](QDialog* surface) -> QWidget* {
    auto* page = new QWidget;
    page->setObjectName(QStringLiteral("selectKnowledgeBaseDialog"));
    auto* column = new QVBoxLayout(page);
    column->setContentsMargins(20, 16, 20, 16);
    auto* heading = new QLabel(AppLocalizations::current().sidebarSelectKnowledgeBase(), page);
    heading->setAlignment(Qt::AlignCenter);
    heading->setProperty("textStyle", QStringLiteral("titleLarge"));
    column->addWidget(heading);
    for (int i = 0; i < bases.size(); ++i) {
      const KnowledgeBaseInfo& base = bases.at(i);
      // Comparing an empty optional with an id is false, so no row is marked when the chat has no
      // base.
      const bool here = current == base.id;
      auto* button = new QPushButton(plain(base.icon + QStringLiteral("   ") + base.name + QLatin1Char('\n') +
                                           AppLocalizations::current().sidebarDocuments(base.documentCount) +
                                           (here ? QStringLiteral("   ✓") : QString())),
                                     page);
      button->setObjectName(QStringLiteral("knowledgeBaseRow"));
      button->setStyleSheet(QStringLiteral("text-align:left;padding:6px 12px;"));
      if (here) button->setProperty("selected", true);
      QObject::connect(button, &QPushButton::clicked, surface, [surface, i]() { closeSurface(surface, i); });
      column->addWidget(button);
    }
    // Removal is offered only when there is something to remove.
    if (current) {
      column->addSpacing(8);
      auto* line = new QFrame(page);
      line->setFrameShape(QFrame::HLine);
      column->addWidget(line);
      column->addSpacing(8);
      auto* remove = new QPushButton(plain(AppLocalizations::current().sidebarRemoveKnowledgeBase() +
                                           QLatin1Char('\n') + AppLocalizations::current().sidebarDisableRag()),
                                     page);
      remove->setObjectName(QStringLiteral("removeKnowledgeBase"));
      remove->setStyleSheet(QStringLiteral("text-align:left;padding:6px 12px;"));
      // A negative answer cannot be mistaken for a row, as rows count from 0.
      QObject::connect(remove, &QPushButton::clicked, surface, [surface]() { closeSurface(surface, -1); });
      column->addWidget(remove);
    }
    page->setMinimumWidth(360);
    // The surface scrolls its content: it is sized here, or it opens at a scroll area's size.
    const QSize want = page->sizeHint().expandedTo(page->minimumSize());
    surface->setMinimumSize(want.width() + 24, std::min(want.height() + 8, 640));
    return page;
  };
  auto shown = showDesktopSheetOrDialog(context, builder);
  const QVariant chosen = co_await std::move(shown);
  if (!guard || !chosen.isValid()) co_return;
  // Has to be tested before the index is used, because -1 is no position in `bases`.
  if (chosen.toInt() < 0) {
    auto removing = removeChatKnowledgeBase(guard);
    co_await std::move(removing);
    co_return;
  }
  auto selecting = selectKnowledgeBase(guard, bases.at(chosen.toInt()));
  co_await std::move(selecting);
}

KnowledgeBaseButton::KnowledgeBaseButton(QWidget* parent) : QToolButton(parent) {
  setObjectName(QStringLiteral("knowledgeBaseButton"));
  setToolTip(AppLocalizations::current().sidebarRagDocuments());
  setAutoRaise(true);
  setIconSize(QSize(20, 20));
  refresh();
}

// Looks up the state once and keeps it in _dot, so repainting does not query the assignments
// again. The dot is therefore as current as the last call.
void KnowledgeBaseButton::refresh() {
  setIcon(shellIcon(ShellIcon::Book, QColor::fromRgba(AppTheme::current().scheme.onSurface), 20));
  _dot = ragSwitchOn();
  update();
}

// The button paints itself first, so the dot lies on top of the icon.
void KnowledgeBaseButton::paintEvent(QPaintEvent* event) {
  QToolButton::paintEvent(event);
  if (!_dot) return;
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(0x4C, 0xAF, 0x50));
  // The icon's square is worked out by centring it in the button. In a 32 by 32 button it starts
  // at (6, 6); QRect::right() is 6 + 20 - 1 = 25, so the dot's centre is at (24, 9), the icon's
  // upper right corner.
  const QRect icon(QPoint((width() - 20) / 2, (height() - 20) / 2), QSize(20, 20));
  p.drawEllipse(QPointF(icon.right() - 1, icon.top() + 3), 4, 4);
}

}  // namespace corvelle::app
