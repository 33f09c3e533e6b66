/*
 * Builds the title bar's row of chat buttons and runs what they start: the knowledge-base dialog,
 * a voice call, and a menu whose rows lead on to search, export, scheduled prompts or a restart.
 * It also assembles the conversation that the context indicator measures. Everything reads the
 * shared session and message list at the moment of use, and the widget keeps no copy, so refresh()
 * has to follow a change of chat or theme. Flows that show a dialog are coroutines: they suspend
 * until it finishes, then check that their widget still exists before acting.
 */
#include "shell/sidebar/chat_actions.h"

#include "characters/character_manager.h"
#include "chat_session/session_state.h"
#include "chat_store/chat_list_store.h"
#include "chat_store/stored_chats.h"
#include "conversation/voice_entry.h"
#include "l10n/localization.h"
#include "platform/detach.h"
#include "platform/preferences.h"
#include "schedules/ui/scheduled_prompts_sheet.h"
#include "shell/shell_icons.h"
#include "shell/sidebar/chat_export_actions.h"
#include "shell/sidebar/chat_knowledge_base.h"
#include "shell/sidebar/chat_search_dialog.h"
#include "shell/themes/app_theme.h"
#include "voice/ui/voice_views.h"
#include "widgets/desktop_surfaces.h"

#include <QDialog>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

#include <QCoroSignal>

namespace corvelle::app {

namespace {

// A button shows "&" as a shortcut mark unless it is doubled.
QString plain(QString text) { return text.replace(QLatin1Char('&'), QStringLiteral("&&")); }

// The session's own preferences object wins when one is set; the process-wide instance stands in
// otherwise, so callers need no null check.
platform::Preferences& prefs() {
  if (auto* p = session().sharedPrefs) return *p;
  return platform::Preferences::instance();
}

// Three dots, one above the other, with centres at y = 10, 20 and 30. The pixmap is 40 by 40,
// twice the button's icon size of 20, so that the icon is scaled down and not up on a high-density
// screen.
QIcon dotsIcon(const QColor& color) {
  QPixmap pixmap(40, 40);
  pixmap.fill(Qt::transparent);
  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  p.setBrush(color);
  for (int i = -1; i <= 1; ++i) p.drawEllipse(QPointF(20, 20 + i * 10), 3.4, 3.4);
  return QIcon(pixmap);
}

// Does nothing while no main screen has set its hook.
void refreshMain() {
  if (session().mainScreenRefresh) session().mainScreenRefresh(nullptr);
}

}  // namespace

// Produces the system entry first, then the text messages walked from the end of the stored list
// to its start, which is the reverse of the order in which messages() holds them.
ContextIndicatorInput contextIndicatorInput(const QString& personaPrompt, const QList<qsizetype>& attachmentLengths) {
  ContextIndicatorInput input;
  auto& p = prefs();
  // The switch counts as on until it has been stored as off. A stored `system` text replaces the
  // persona's prompt even when it is empty, since value_or() falls back only when there is no
  // value at all.
  if (p.getBool(QStringLiteral("useSystem"), true))
    input.messages.append({QStringLiteral("system"), p.getString(QStringLiteral("system")).value_or(personaPrompt)});
  const auto& list = messages();
  for (auto it = list.crbegin(); it != list.crend(); ++it) {
    if (it->kind != ChatMessage::Kind::Text) continue;
    // There are only two roles here: whatever the person did not write counts as the assistant's.
    input.messages.append({it->authorId == user().id ? QStringLiteral("user") : QStringLiteral("assistant"), it->text});
  }
  input.extraTokens = session().extraContextTokens;
  // Whole division per attachment: 7 and 5 characters make 1 + 1 tokens.
  for (const qsizetype length : attachmentLengths) input.extraTokens += length / 4;
  return input;
}

// openDrawer and sendPrompt are still empty after construction. They are looked up only when a
// menu row needs them, so the owner can set them at any time before that.
ChatActions::ChatActions(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("sidebarChatActions"));
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(2);
  _knowledgeBase = new KnowledgeBaseButton(this);
  _call = new QToolButton(this);
  _call->setObjectName(QStringLiteral("voiceCallButton"));
  _call->setAutoRaise(true);
  _call->setIconSize(QSize(20, 20));
  _more = new QToolButton(this);
  _more->setObjectName(QStringLiteral("moreOptionsButton"));
  _more->setAutoRaise(true);
  _more->setIconSize(QSize(20, 20));
  row->addWidget(_knowledgeBase);
  row->addWidget(_call);
  row->addWidget(_more);
  // The flows started below go on after the click handler has returned, so the handlers carry a
  // guarded pointer that turns null once this widget is destroyed.
  QPointer<ChatActions> self(this);
  connect(_knowledgeBase, &QToolButton::clicked, this, [self]() {
    lightHaptic();
    if (self) platform::detach(showRagDocumentsDialog(self), "knowledge base dialog");
  });
  // The call hook is tested again at the click, because it may have been cleared since refresh()
  // made the button visible.
  connect(_call, &QToolButton::clicked, this, [self]() {
    if (!self || !conversationVoiceHooks().openCall) return;
    lightHaptic();
    // A call opened here is hands-free: each spoken reply is followed by listening.
    prefs().setBool(QStringLiteral("voiceModeEnabled"), true);
    conversationVoiceHooks().openCall(self, []() {
      if (session().appRootRefresh) session().appRootRefresh();
    });
  });
  connect(_more, &QToolButton::clicked, this, [self]() {
    lightHaptic();
    if (self) platform::detach(self->showMoreOptions(), "more options");
  });
  // Has to come last: it sets icons, tooltips and visibility on all three buttons, which must
  // exist by then.
  refresh();
}

// Takes its facts from the session, the theme and the language, not from arguments, so change
// those first and call this afterwards.
void ChatActions::refresh() {
  _knowledgeBase->refresh();
  const auto& s = session();
  // The character is looked up only with both an open chat and a way to place a call. If either is
  // missing the result is empty and the button is hidden.
  const auto character = s.currentChatUuid && conversationVoiceHooks().openCall
                             ? CharacterManager::boundCharacter(*s.currentChatUuid)
                             : std::nullopt;
  _call->setVisible(character.has_value());
  if (character) {
    // The name is cut to 300 characters so that a very long one cannot blow up the tooltip.
    const QString tip = AppLocalizations::current().voiceCallWith(character->name.left(300));
    _call->setToolTip(tip);
    _call->setAccessibleName(tip);
    _call->setIcon(
        voiceGlyph(VoiceGlyph::call, QColor::fromRgba(AppTheme::current().scheme.onSurface), 20, devicePixelRatioF()));
  }
  _more->setIcon(dotsIcon(QColor::fromRgba(AppTheme::current().scheme.onSurface)));
  _more->setToolTip(AppLocalizations::current().moreOptionsTitle());
}

// Only a language change is handled here. A new theme colour reaches the icons when refresh() is
// called from outside.
void ChatActions::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::LanguageChange) refresh();
}

// The clicked row only records its name and closes the menu. The action runs after the wait, so a
// dialog that it opens does not stack on top of the menu.
QCoro::Task<> ChatActions::showMoreOptions() {
  const auto& l10n = AppLocalizations::current();
  struct Row {
    QString title;
    QString subtitle;
    QString name;
  };
  QList<Row> rows;
  // Either layout has six rows: five common ones, plus the chat history in a narrow window or
  // quitting in a wide one.
  const bool narrow = !desktopLayoutRequired(this);
  if (narrow)
    rows.append({l10n.moreOptionsChatHistory(), l10n.moreOptionsChatHistorySubtitle(), QStringLiteral("history")});
  rows.append({l10n.moreOptionsSearchInChat(), l10n.moreOptionsSearchInChatSubtitle(), QStringLiteral("search")});
  rows.append({l10n.moreOptionsSummarize(), l10n.moreOptionsSummarizeSubtitle(), QStringLiteral("summary")});
  rows.append({l10n.schedPromptsSheetTitle(), l10n.schedPromptsMenuSubtitle(), QStringLiteral("scheduled")});
  rows.append({l10n.moreOptionsShareExport(), l10n.moreOptionsShareExportSubtitle(), QStringLiteral("share")});
  rows.append({l10n.moreOptionsRestartChat(), l10n.moreOptionsRestartChatSubtitle(), QStringLiteral("restart")});
  if (!narrow) rows.append({l10n.moreOptionsQuit(), l10n.moreOptionsQuitSubtitle(), QStringLiteral("quit")});

  QPointer<ChatActions> self(this);
  auto* dialog = new QDialog(window());
  dialog->setObjectName(QStringLiteral("moreOptionsDialog"));
  dialog->setWindowTitle(l10n.moreOptionsTitle());
  auto* column = new QVBoxLayout(dialog);
  auto* title = new QLabel(l10n.moreOptionsTitle(), dialog);
  title->setProperty("textStyle", QStringLiteral("titleLarge"));
  column->addWidget(title);
  // Shared between this coroutine and the button handlers. It stays empty when the menu is closed
  // without a choice, for example with Escape.
  auto chosen = std::make_shared<QString>();
  for (const Row& row : rows) {
    auto* button = new QPushButton(plain(row.title + QLatin1Char('\n') + row.subtitle), dialog);
    button->setObjectName(QStringLiteral("moreOptions_") + row.name);
    button->setFlat(true);
    button->setMinimumHeight(48);
    button->setStyleSheet(QStringLiteral("text-align:left;padding:6px 12px;"));
    const QString name = row.name;
    connect(button, &QPushButton::clicked, dialog, [dialog, chosen, name]() {
      *chosen = name;
      dialog->accept();
    });
    column->addWidget(button);
  }
  dialog->setMinimumWidth(360);
  dialog->open();
  // finished is emitted for accepting and rejecting alike, so the wait ends whichever way the menu
  // is closed.
  co_await qCoro(dialog, &QDialog::finished);
  dialog->deleteLater();
  if (!self || chosen->isEmpty()) co_return;
  const QString action = *chosen;
  if (action == QLatin1String("history")) {
    if (openDrawer) openDrawer();
  } else if (action == QLatin1String("search")) {
    auto run = showChatSearchDialog(self);
    co_await std::move(run);
  } else if (action == QLatin1String("summary")) {
    auto run = summarizeChat(self);
    co_await std::move(run);
  } else if (action == QLatin1String("share")) {
    auto run = showShareExportSheet(self);
    co_await std::move(run);
  } else if (action == QLatin1String("scheduled")) {
    // Not awaited: the text comes back through the callback, possibly after this coroutine has
    // ended, so the callback checks the widget and its hook again.
    showScheduledPromptsSheet(self, [self](const QString& text) {
      if (self && self->sendPrompt) self->sendPrompt(text);
    });
  } else if (action == QLatin1String("restart")) {
    auto run = restartChat(self);
    co_await std::move(run);
  } else if (action == QLatin1String("quit")) {
    // Closing the main window is what quits the app.
    if (QWidget* main = self->window()) main->close();
  }
}

// Works in a fixed order: ask, check again, delete, start afresh. The asking path needs a live
// `context`, because a null one ends the flow after the answer.
QCoro::Task<> restartChat(QWidget* context) {
  auto& s = session();
  if (!s.replyIdle) co_return;
  QPointer<QWidget> guard(context);
  // A copy taken before the question, so that the answer can be held against the chat it was asked
  // about.
  const auto uuid = s.currentChatUuid;
  // True only for an open chat that is found in the list. A chat with messages but no stored entry
  // still brings up the question, yet has nothing to delete.
  const bool stored = uuid && ChatListStore::instance().firstIndexOf(*uuid) >= 0;
  // Restarting deletes the stored chat: never without asking while there is something to lose.
  if (stored || !messages().isEmpty()) {
    auto* box = new QMessageBox(QMessageBox::Question, AppLocalizations::current().moreOptionsRestartChat(),
                                AppLocalizations::current().sidebarRestartQuestion(), QMessageBox::NoButton,
                                context ? context->window() : nullptr);
    box->setObjectName(QStringLiteral("restartChatDialog"));
    // The catalogue's word: Qt's own Cancel reads as a cut-off word in Arabic.
    auto* cancel = box->addButton(AppLocalizations::current().columnCancel(), QMessageBox::RejectRole);
    cancel->setObjectName(QStringLiteral("restartChatCancel"));
    // Makes Escape and the box's close button count as Cancel.
    box->setEscapeButton(cancel);
    auto* confirm = box->addButton(AppLocalizations::current().deleteDialogDelete(), QMessageBox::AcceptRole);
    confirm->setObjectName(QStringLiteral("restartChatConfirm"));
    box->open();
    co_await qCoro(box, &QDialog::finished);
    // Compared by button, because the result code of a QMessageBox means nothing fixed for buttons
    // added by hand.
    const bool yes = box->clickedButton() == confirm;
    box->deleteLater();
    if (!yes || !guard) co_return;
    // The reply may have started while the question was open.
    if (!session().replyIdle || session().currentChatUuid != uuid) co_return;
  }
  // `stored` implies that the uuid has a value, so it can be dereferenced here.
  if (stored) deleteChat(*uuid);
  // The category belonged to the old conversation; the new chat begins without one.
  session().selectedSuggestionCategory.reset();
  startNewChat();
  refreshMain();
}

}  // namespace corvelle::app
