/*
 * Builds the menu of actions for a chat message and carries out the one picked. The menu turns a
 * list of label and key entries into actions, and the picked key goes to one dispatcher, which
 * sends a prompt as a new turn, calls a hook, fills the clipboard, or starts a branch or edit.
 * Those last two are detached coroutines that wait on a dialog, so they keep copies of their
 * arguments and a guarded widget pointer, and look again at the world once the dialog closes.
 * Session state and the live message list are shared with the rest of the app.
 */
#include "conversation/ui/message/message_actions.h"
#include "l10n/desktop_texts.h"

#include "chat_session/session_state.h"
#include "chat_store/conversation_branch_manager.h"
#include "chat_store/stored_chats.h"
#include "chat_store/ui/text_prompt_sheet.h"
#include "chat_turns/sender.h"
#include "chat_turns/ui/turn_view.h"
#include "conversation/rendering/message_hooks.h"
#include "conversation/ui/message/message_texts.h"
#include "l10n/localization.h"
#include "platform/detach.h"
#include "platform/preferences.h"
#include "widgets/copied_bubble.h"
#include "widgets/desktop_surfaces.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QCoroSignal>
#include <QDialog>
#include <QMenu>
#include <QPointer>
#include <QVBoxLayout>

#include <nlohmann/json.hpp>

namespace corvelle::app {

namespace {

void snack(QWidget* context, const QString& text, int ms) { showSnackBarIfPossible(context, {text, ms, {}, {}}); }

// A chat turn started by a message action, shown on the main chat screen.
void sendFromMessage(QWidget* context, const QString& text) {
  QWidget* screen = context ? context->window() : nullptr;
  platform::detach(sender::send(text, makeTurnView(screen, session().mainChatSetState)), "message action turn");
}

// The edit prompt: dismissing it changes nothing (the shared prompt answers its initial
// text when dismissed, which would count as a confirmation).
QCoro::Task<std::optional<QString>> promptOrDismiss(QWidget* context, QString title, QString initial, int lines) {
  // The parent window owns the dialog and can delete it during the wait; the guarded pointer then
  // reads null and the cleanup below is skipped.
  QPointer<QDialog> dialog = new QDialog(context ? context->window() : nullptr);
  dialog->setObjectName(QStringLiteral("messageEditDialog"));
  auto* layout = new QVBoxLayout(dialog);
  layout->setContentsMargins(0, 0, 0, 0);
  auto* sheet = new TextPromptSheet(title, initial, true, lines, std::nullopt, dialog);
  layout->addWidget(sheet);
  dialog->setMinimumWidth(480);
  // Shared by the slot and the coroutine. It stays nullopt unless the sheet saves, which keeps a
  // dismissal distinct from a saved empty text.
  auto result = std::make_shared<std::optional<QString>>();
  QObject::connect(sheet, &TextPromptSheet::saved, dialog, [dialog, result](const QString& text) {
    *result = text;
    // Accepting emits finished, which ends the wait below, so the result has to be stored first.
    dialog->accept();
  });
  dialog->open();
  // Accepting and rejecting both emit finished; only the stored result tells them apart.
  co_await qCoro(dialog.data(), &QDialog::finished);
  // Deleted later rather than at once, because the dialog may still be in the middle of emitting
  // the signal that resumed this code.
  if (dialog) dialog->deleteLater();
  co_return *result;
}

// Parameters are taken by value because the caller is long gone when the prompt closes; references
// would dangle across the wait.
QCoro::Task<> branchFromHere(QPointer<QWidget> context, QString messageId, std::function<void()> changed) {
  const auto& t = messageTexts();
  const auto chat = session().currentChatUuid;
  if (!chat) {
    snack(context, t.saveChatFirst, 4000);
    co_return;
  }
  // Collected before the prompt opens, so the branch holds the messages as they stood when the
  // action was picked, whatever arrives while a name is typed.
  const nlohmann::ordered_json records = ConversationBranchManager::branchMessages(messages(), messageId);
  if (records.empty()) {
    snack(context, t.branchUnable, 4000);
    co_return;
  }
  // The proposed number is the count of existing branches plus one: with two branches it is 3.
  const QString proposed = t.branchDefault.arg(ConversationBranchManager::getBranchesForChat(*chat).size() + 1);
  auto ask = promptOrDismiss(context, t.branchName, proposed, 1);
  const std::optional<QString> name = co_await std::move(ask);
  // Dismissing the sheet creates nothing; so does an emptied name.
  if (!context || !name || name->trimmed().isEmpty() || session().currentChatUuid != chat) co_return;
  // The name goes in as typed; trimming served only to test for emptiness.
  const auto created = ConversationBranchManager::createBranch(*chat, messageId, *name, records);
  if (!created) {
    snack(context, t.branchFailed, 4000);
    co_return;
  }
  const QString id = *created;
  // During a streaming reply this returns early, so the branch exists and is announced but the
  // chat on screen stays.
  std::function<void()> open = [id] {
    // Switching chats under a streaming reply would let the reply land in the branch.
    if (!session().replyIdle) return;
    loadChat(id, session().mainChatSetState);
    session().currentChatUuid = id;
    if (session().mainChatSetState) session().mainChatSetState();
  };
  showSnackBarIfPossible(context, {t.branchCreated.arg(*name), 4000, {}, {}});
  // Runs before the switch, while the session still points at the chat that was branched.
  if (changed) changed();
  // The branch is where the person goes on: it opens at once.
  open();
}

QCoro::Task<> editMessage(QPointer<QWidget> context, QString messageId, QString text, std::function<void()> changed) {
  // The prompt's height follows the text length: 49 characters give 3 lines, 50 to 99 give 5, and
  // 100 or more give 10.
  const int lines = text.size() < 50 ? 3 : text.size() < 100 ? 5 : 10;
  auto ask = promptOrDismiss(context, AppLocalizations::current().dialogEditMessageTitle(), text, lines);
  const std::optional<QString> edited = co_await std::move(ask);
  if (!context || !edited || edited->isEmpty()) co_return;
  // Looked up by id only now, since the list may have changed during the prompt and a reference
  // kept from before could dangle.
  for (auto& m : messages()) {
    if (m.id != messageId) continue;
    // Built afresh so that only id, author and creation time carry over. Old metadata is dropped
    // on purpose of effect: a "response" left there would still win over the edited text in
    // messageActionSource.
    ChatMessage replaced;
    replaced.kind = ChatMessage::Kind::Text;
    replaced.id = m.id;
    replaced.authorId = m.authorId;
    replaced.createdAt = m.createdAt;
    replaced.text = *edited;
    m = replaced;
    break;
  }
  // A chat without an id has no record to save to, so its edit stays in memory.
  if (session().currentChatUuid) saveChat(*session().currentChatUuid);
  if (changed) changed();
}

}  // namespace

// The keys must match those runMessageAction compares against; it ignores a key it doesn't know,
// and the entry would do nothing.
std::vector<MessageActionEntry> messageActionEntries(bool fullList) {
  const auto& t = messageTexts();
  const auto& hooks = messageActionHooks();
  std::vector<MessageActionEntry> entries{{t.explainThis, QStringLiteral("explain")},
                                          {t.simplify, QStringLiteral("simplify")},
                                          {t.expand, QStringLiteral("expand")}};
  // Translating needs the translation service's language picker; offered where it is wired.
  if (hooks.translate) entries.push_back({t.translate, QStringLiteral("translate")});
  entries.push_back({t.summarize, QStringLiteral("summarize")});
  // An empty key stands for a separator line in popupMessageMenu.
  entries.push_back({QString(), QString()});
  if (fullList) {
    entries.push_back({t.editMessage, QStringLiteral("edit")});
    if (hooks.react) entries.push_back({t.react, QStringLiteral("react")});
    entries.push_back({t.branchFromHere, QStringLiteral("branch")});
  }
  // Bookmarks are offered only where something stores them.
  if (hooks.bookmark) entries.push_back({t.bookmark, QStringLiteral("bookmark")});
  if (fullList) entries.push_back({t.copyToClipboard, QStringLiteral("copy")});
  return entries;
}

// The placeholder text is used only when there is neither text nor a generated image; a message
// with images alone yields its blank text unchanged.
QString messageActionContent(const ChatMessage& message) {
  const QStringList images = message.metadata.value(QStringLiteral("generatedImages")).toStringList();
  if (message.text.trimmed().isEmpty() && images.isEmpty()) return messageTexts().emptyResponse;
  return message.text;
}

// The full list prefers the "response" kept in the metadata, while the quick list works on the
// message's own text.
QString messageActionSource(const ChatMessage& message, bool fullList) {
  const QString response = message.metadata.value(QStringLiteral("response")).toString();
  if (fullList && !response.isEmpty()) return response;
  return messageActionContent(message);
}

void runMessageAction(QWidget* context, const ChatMessage& message, const QString& key, bool fullList,
                      std::function<void()> changed, std::optional<QPoint> at) {
  const auto& hooks = messageActionHooks();
  const QString source = messageActionSource(message, fullList);
  static const QHash<QString, QString> prefixes{
      {QStringLiteral("explain"), QStringLiteral("Explain the following in more detail:\n\n")},
      {QStringLiteral("simplify"),
       QStringLiteral("Simplify the following explanation, making it easier to understand:\n\n")},
      {QStringLiteral("expand"), QStringLiteral("Expand on the following with more details and examples:\n\n")},
      {QStringLiteral("summarize"), QStringLiteral("Summarize the following in a few key points:\n\n")}};
  // These four keys become a new chat turn made of the prefix and the source text; the remaining
  // keys are handled one by one below.
  if (prefixes.contains(key)) {
    sendFromMessage(context, prefixes.value(key) + source);
    return;
  }
  if (key == QLatin1String("translate")) {
    const QString response = message.metadata.value(QStringLiteral("response")).toString();
    // Unlike the other actions, translating prefers the stored response for the quick list too, so
    // it doesn't use the source computed above.
    if (hooks.translate) hooks.translate(context, response.isEmpty() ? messageActionContent(message) : response);
  } else if (key == QLatin1String("bookmark")) {
    if (hooks.bookmark) {
      hooks.bookmark(message.id);
      snack(context, messageTexts().bookmarked, 2000);
    }
  } else if (key == QLatin1String("copy")) {
    QApplication::clipboard()->setText(source);
    if (at)
      showCopiedBubbleAt(context, *at, messageTexts().messageCopied);
    else
      snack(context, messageTexts().messageCopied, 2000);
  } else if (key == QLatin1String("react")) {
    if (hooks.react) hooks.react(context, message.id);
  } else if (key == QLatin1String("branch")) {
    platform::detach(branchFromHere(QPointer<QWidget>(context), message.id, std::move(changed)), "branch");
  } else if (key == QLatin1String("edit")) {
    // The prompt opens with the source text, so where the full list finds a stored response, that
    // is what gets edited.
    platform::detach(editMessage(QPointer<QWidget>(context), message.id, source, std::move(changed)), "edit message");
  }
}

// Refuses silently when editing is turned off, but explains itself when a reply is still running.
// popupMessageMenu doesn't ask this itself, so it is up to the caller.
bool messageMenuAllowed(QWidget* context) {
  if (!platform::Preferences::instance().getBool(QStringLiteral("enableEditing"), true)) return false;
  if (!session().replyIdle) {
    snack(context, messageTexts().waitForResponse, 2000);
    return false;
  }
  return true;
}

QString messageMenuTitle(const ChatMessage& message) {
  QString start = messageActionSource(message, true).simplified();
  // The title quotes at most 40 characters: 40 are kept whole, while 41 are cut to 39 plus the
  // ellipsis.
  if (start.size() > 40) start = start.left(39).trimmed() + QChar(0x2026);
  // The quoted start keeps its own direction inside the sentence.
  start = QChar(0x2068) + start + QChar(0x2069);
  return message.authorId == user().id ? desktop_texts::conversationMenuYourMessage(start)
                                       : desktop_texts::conversationMenuReply(start);
}

QMenu* popupMessageMenu(QWidget* context, const ChatMessage& message, QPoint globalPos, bool fullList,
                        std::function<void()> changed, std::vector<MessageMenuExtra> extras) {
  auto* menu = new QMenu(context ? context->window() : nullptr);
  menu->setObjectName(fullList ? QStringLiteral("messageContextMenu") : QStringLiteral("quickActionsMenu"));
  // The menu deletes itself once closed, so the returned pointer must not be kept beyond that.
  menu->setAttribute(Qt::WA_DeleteOnClose);
  menu->setToolTipsVisible(true);
  // The first line says what the menu acts on; it is not a choice.
  const QString heading = fullList ? messageMenuTitle(message) : QStringLiteral("⚡ ") + messageTexts().quickActions;
  QAction* title = menu->addAction(heading);
  title->setObjectName(QStringLiteral("menuTitle"));
  title->setEnabled(false);
  QFont bold = menu->font();
  bold.setBold(true);
  title->setFont(bold);
  menu->addSeparator();
  // The menu belongs to the window, not to the context widget, which can disappear while the menu
  // is open; a pick then does nothing.
  QPointer<QWidget> guard(context);
  for (const auto& entry : messageActionEntries(fullList)) {
    if (entry.key.isEmpty()) {
      menu->addSeparator();
      continue;
    }
    QAction* action = menu->addAction(entry.label);
    action->setObjectName(QStringLiteral("quick_") + entry.key);
    // The message is captured by copy, so the action works on its content as it was when the menu
    // opened. The menu's position goes along to place the copied bubble.
    QObject::connect(action, &QAction::triggered, menu,
                     [guard, message, key = entry.key, fullList, changed, globalPos]() {
                       if (guard) runMessageAction(guard, message, key, fullList, changed, globalPos);
                     });
  }
  if (!extras.empty()) menu->addSeparator();
  for (auto& extra : extras) {
    QAction* action = menu->addAction(extra.label);
    action->setObjectName(extra.objectName);
    QObject::connect(action, &QAction::triggered, menu, std::move(extra.action));
  }
  // Returns without waiting for a choice, so everything the slots need is captured by value or
  // moved into them above.
  menu->popup(globalPos);
  return menu;
}

}  // namespace corvelle::app
