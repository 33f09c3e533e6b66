#include "conversation/ui/message/message_actions.h"
#include "l10n/desktop_texts.h"

#include "chat_session/session_state.h"
#include "chat_store/conversation_branch_manager.h"
#include "chat_store/stored_chats.h"
#include "chat_store/ui/text_prompt_sheet.h"
#include "chat_turns/regenerate.h"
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
#include <QDialogButtonBox>
#include <QMenu>
#include <QPointer>
#include <QPushButton>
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
  QPointer<QDialog> dialog = new QDialog(context ? context->window() : nullptr);
  dialog->setObjectName(QStringLiteral("messageEditDialog"));
  auto* layout = new QVBoxLayout(dialog);
  layout->setContentsMargins(0, 0, 0, 0);
  auto* sheet = new TextPromptSheet(title, initial, true, lines, std::nullopt, dialog);
  layout->addWidget(sheet);
  dialog->setMinimumWidth(480);
  auto result = std::make_shared<std::optional<QString>>();
  QObject::connect(sheet, &TextPromptSheet::saved, dialog, [dialog, result](const QString& text) {
    *result = text;
    dialog->accept();
  });
  dialog->open();
  co_await qCoro(dialog.data(), &QDialog::finished);
  if (dialog) dialog->deleteLater();
  // Typing goes to the composer again, as after any sheet.
  surfaceClosed();
  co_return *result;
}

QCoro::Task<> branchFromHere(QPointer<QWidget> context, QString messageId, std::function<void()> changed) {
  const auto& t = messageTexts();
  const auto chat = session().currentChatUuid;
  if (!chat) {
    snack(context, t.saveChatFirst, 4000);
    co_return;
  }
  const nlohmann::ordered_json records = ConversationBranchManager::branchMessages(messages(), messageId);
  if (records.empty()) {
    snack(context, t.branchUnable, 4000);
    co_return;
  }
  const QString proposed = t.branchDefault.arg(ConversationBranchManager::getBranchesForChat(*chat).size() + 1);
  auto ask = promptOrDismiss(context, t.branchName, proposed, 1);
  const std::optional<QString> name = co_await std::move(ask);
  // Dismissing the sheet creates nothing; so does an emptied name.
  if (!context || !name || name->trimmed().isEmpty() || session().currentChatUuid != chat) co_return;
  const auto created = ConversationBranchManager::createBranch(*chat, messageId, *name, records);
  if (!created) {
    snack(context, t.branchFailed, 4000);
    co_return;
  }
  const QString id = *created;
  std::function<void()> open = [id] {
    // Switching chats under a streaming reply would let the reply land in the branch.
    if (!session().replyIdle) return;
    // The branch goes on with the model the chat had: its stub names none.
    const auto model = session().currentModelName;
    loadChat(id, session().mainChatSetState);
    session().currentChatUuid = id;
    if (!session().currentModelName) session().currentModelName = model;
    // Stored with its messages at once, so that its row and a search show them.
    saveChat(id);
    if (session().mainChatSetState) session().mainChatSetState();
  };
  showSnackBarIfPossible(context, {t.branchCreated.arg(*name), 4000, {}, {}});
  if (changed) changed();
  // The branch is where the person goes on: it opens at once.
  open();
}

// The reply a person's message was answered with (the next newer message), which "Save and
// regenerate" writes again; none for a reply or a message without an answer yet.
std::optional<QString> replyAfter(const QString& messageId) {
  const auto& list = messages();
  for (qsizetype i = 1; i < list.size(); ++i) {
    if (list[i].id != messageId) continue;
    const ChatMessage& newer = list[i - 1];
    if (list[i].authorId != user().id || newer.kind != ChatMessage::Kind::Text || newer.authorId != assistant().id ||
        newer.metadata.value(QStringLiteral("is_tool_status")).toBool())
      return std::nullopt;
    return newer.id;
  }
  return std::nullopt;
}

enum class EditChoice { Cancel, Save, SaveAndRegenerate };

// The edit sheet with its three ways out: Save, Save and regenerate (where a reply follows),
// Cancel. Escape and closing the window cancel.
QCoro::Task<std::pair<EditChoice, QString>> askEdit(QWidget* context, QString initial, int lines, bool canRegenerate) {
  const auto& l = AppLocalizations::current();
  QPointer<QDialog> dialog = new QDialog(context ? context->window() : nullptr);
  dialog->setObjectName(QStringLiteral("messageEditDialog"));
  dialog->setWindowTitle(l.dialogEditMessageTitle());
  auto* layout = new QVBoxLayout(dialog);
  layout->setContentsMargins(0, 0, 0, 12);
  auto* sheet = new TextPromptSheet(l.dialogEditMessageTitle(), initial, true, lines, std::nullopt, dialog);
  // The buttons below say what saving does; the sheet's own save icon would be a fourth way.
  if (auto* own = sheet->findChild<QWidget*>(QStringLiteral("promptSave"))) own->hide();
  layout->addWidget(sheet);
  auto* buttons = new QDialogButtonBox(dialog);
  buttons->setContentsMargins(16, 0, 16, 0);
  auto* cancel = buttons->addButton(l.editMessageCancel(), QDialogButtonBox::RejectRole);
  cancel->setObjectName(QStringLiteral("editCancel"));
  QPushButton* regenerate = nullptr;
  if (canRegenerate) {
    regenerate = buttons->addButton(l.editMessageSaveRegenerate(), QDialogButtonBox::AcceptRole);
    regenerate->setObjectName(QStringLiteral("editSaveRegenerate"));
  }
  auto* save = buttons->addButton(l.editMessageSave(), QDialogButtonBox::AcceptRole);
  save->setObjectName(QStringLiteral("editSave"));
  save->setDefault(true);
  layout->addWidget(buttons);
  dialog->setMinimumWidth(520);
  auto result = std::make_shared<std::pair<EditChoice, QString>>(EditChoice::Cancel, QString());
  auto finish = [dialog, sheet, result](EditChoice choice) {
    *result = {choice, sheet->text()};
    dialog->accept();
  };
  // Ctrl+Enter in the field saves, as the Save button does.
  QObject::connect(sheet, &TextPromptSheet::saved, dialog, [finish] { finish(EditChoice::Save); });
  QObject::connect(save, &QPushButton::clicked, dialog, [finish] { finish(EditChoice::Save); });
  if (regenerate)
    QObject::connect(regenerate, &QPushButton::clicked, dialog, [finish] { finish(EditChoice::SaveAndRegenerate); });
  QObject::connect(cancel, &QPushButton::clicked, dialog, &QDialog::reject);
  dialog->open();
  co_await qCoro(dialog.data(), &QDialog::finished);
  if (dialog) dialog->deleteLater();
  // Typing goes to the composer again, as after any sheet.
  surfaceClosed();
  co_return *result;
}

QCoro::Task<> editMessage(QPointer<QWidget> context, QString messageId, QString text, std::function<void()> changed) {
  const int lines = text.size() < 50 ? 3 : text.size() < 100 ? 5 : 10;
  const auto chat = session().currentChatUuid;
  auto ask = askEdit(context, text, lines, replyAfter(messageId).has_value());
  const auto [choice, edited] = co_await std::move(ask);
  // The chat it was asked in must still be the open one: another chat's ids never match.
  if (!context || choice == EditChoice::Cancel || edited.isEmpty() || session().currentChatUuid != chat) co_return;
  bool found = false;
  for (auto& m : messages()) {
    if (m.id != messageId) continue;
    ChatMessage replaced;
    replaced.kind = ChatMessage::Kind::Text;
    replaced.id = m.id;
    replaced.authorId = m.authorId;
    replaced.createdAt = m.createdAt;
    replaced.text = edited;
    // What belonged to the old text (its reasoning, figures) goes; the reply's earlier versions
    // are the person's and stay.
    for (const QString& key : {QStringLiteral("replyVersions"), QStringLiteral("replyVersionIndex")})
      if (m.metadata.contains(key)) replaced.metadata.insert(key, m.metadata.value(key));
    m = replaced;
    found = true;
    break;
  }
  if (!found) co_return;
  if (chat) saveChat(*chat);
  if (changed) changed();
  if (choice != EditChoice::SaveAndRegenerate) co_return;
  // The reply is written again from the edited text, streaming in its place as Regenerate does.
  const auto reply = replyAfter(messageId);
  if (!reply) co_return;
  QWidget* screen = context->window();
  if (!regenerate::regenerateTurn(*reply, makeTurnView(screen, session().mainChatSetState), changed))
    snack(context, messageTexts().waitForResponse, 2000);
}

}  // namespace

std::vector<MessageActionEntry> messageActionEntries(bool fullList) {
  const auto& t = messageTexts();
  const auto& hooks = messageActionHooks();
  std::vector<MessageActionEntry> entries{{t.explainThis, QStringLiteral("explain")},
                                          {t.simplify, QStringLiteral("simplify")},
                                          {t.expand, QStringLiteral("expand")}};
  // Translating needs the translation service's language picker; offered where it is wired.
  if (hooks.translate) entries.push_back({t.translate, QStringLiteral("translate")});
  entries.push_back({t.summarize, QStringLiteral("summarize")});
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

QString messageActionContent(const ChatMessage& message) {
  const QStringList images = message.metadata.value(QStringLiteral("generatedImages")).toStringList();
  if (message.text.trimmed().isEmpty() && images.isEmpty()) {
    // A reply stopped before its first word is the stop, not an empty answer.
    if (message.metadata.value(QStringLiteral("stopReason")).toString() == QStringLiteral("Stopped"))
      return messageTexts().stopped;
    return messageTexts().emptyResponse;
  }
  return message.text;
}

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
  if (prefixes.contains(key)) {
    sendFromMessage(context, prefixes.value(key) + source);
    return;
  }
  if (key == QLatin1String("translate")) {
    const QString response = message.metadata.value(QStringLiteral("response")).toString();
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
    platform::detach(editMessage(QPointer<QWidget>(context), message.id, source, std::move(changed)), "edit message");
  }
}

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
  QPointer<QWidget> guard(context);
  for (const auto& entry : messageActionEntries(fullList)) {
    if (entry.key.isEmpty()) {
      menu->addSeparator();
      continue;
    }
    QAction* action = menu->addAction(entry.label);
    action->setObjectName(QStringLiteral("quick_") + entry.key);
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
  menu->popup(globalPos);
  return menu;
}

}  // namespace corvelle::app
