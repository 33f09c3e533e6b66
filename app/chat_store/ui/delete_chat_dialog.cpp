/*
 * Asks whether a chat should go, deletes it and offers to bring it back. deleteChatDialog picks
 * the chat and, if a question is due, suspends on the dialog's finished signal; runDelete then
 * removes the chat, and offerUndo shows a bar whose button restores it from the kept snapshot.
 * Since views can vanish while the question or the bar is open, they are held by QPointer across
 * those waits.
 */
#include "chat_store/ui/delete_chat_dialog.h"

#include "chat_session/session_state.h"
#include "chat_store/chat_list_store.h"
#include "chat_store/stored_chats.h"
#include "chat_store/ui/chat_store_texts.h"
#include "l10n/localization.h"
#include "platform/preferences.h"
#include "widgets/desktop_surfaces.h"

#include <QDialog>
#include <QDialogButtonBox>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

#include <QCoroSignal>

namespace corvelle::app {

namespace {

constexpr int kUndoMs = 5000;

// A chat missing from the list, one without a title and one whose title is only spaces all get the
// same untitled text.
QString chatTitle(const QString& uuid) {
  auto& store = ChatListStore::instance();
  const int index = store.firstIndexOf(uuid);
  const QString title = index >= 0 ? store.infoAt(index).title.value_or(QString()).trimmed() : QString();
  return title.isEmpty() ? AppLocalizations::current().chatDeleteUntitled() : title;
}

// The deletion is done at once; the bar only keeps what is needed to put the chat back.
void offerUndo(QWidget* context, std::shared_ptr<const DeletedChat> deleted, const std::function<void()>& refresh) {
  if (!deleted || !context) return;
  QString title = deletedChatTitle(*deleted).trimmed();
  if (title.isEmpty()) title = AppLocalizations::current().chatDeleteUntitled();
  // The button may be pressed seconds later, when the view is gone: the restore is still attempted
  // then, but refresh and the failure message are skipped.
  QPointer<QWidget> guard(context);
  showSnackBarIfPossible(
      context, SnackBar{AppLocalizations::current().chatDeletedUndoText(title), kUndoMs,
                        AppLocalizations::current().chatDeletedUndo(), [guard, deleted, refresh]() {
                          const bool back = restoreDeletedChat(*deleted);
                          if (!guard) return;
                          if (refresh) refresh();
                          if (!back)
                            showSnackBarIfPossible(
                                guard, SnackBar{AppLocalizations::current().chatDeletedUndoFailed(), 4000, {}, {}});
                        }});
}

// Returns false only if a chat that is in the list could not be deleted. A uuid that is not in the
// list still gives true, and so does takeAction false, which touches nothing.
bool runDelete(QWidget* context, const QString& uuid, bool takeAction, const std::function<void()>& popSidebar,
               const std::function<void()>& refresh) {
  if (!takeAction) return true;
  // Must be asked before the deletion: afterwards a chat that was never listed could not be told
  // from one just removed.
  const bool stored = ChatListStore::instance().firstIndexOf(uuid) >= 0;
  const QString title = stored ? chatTitle(uuid) : QString();
  auto deleted = deleteChatKeepingUndo(uuid);
  if (stored && !deleted) {
    // Nothing was removed: the person hears so, and the chat stays where it was.
    showSnackBarIfPossible(context, SnackBar{AppLocalizations::current().wikiDeleteFailed(title), 4000, {}, {}});
    return false;
  }
  if (popSidebar) popSidebar();
  offerUndo(context, std::move(deleted), refresh);
  return true;
}

}  // namespace

QCoro::Task<bool> deleteChatDialog(QWidget* context, std::function<void()> refresh, std::optional<QString> uuid,
                                   std::function<void()> popSidebar, bool takeAction,
                                   std::optional<bool> additionalCondition) {
  // Fixed before any wait, so switching to another chat while the question is open does not change
  // which one is deleted. Without a uuid and without an open chat it is an empty string.
  const QString target = uuid ? *uuid : session().currentChatUuid.value_or(QString());
  const bool condition = additionalCondition.value_or(true);
  // The view that asked may be gone once the question is answered.
  QPointer<QWidget> asker(context);
  bool deleted = false;
  if (platform::Preferences::instance().getBool(QStringLiteral("askBeforeDeletion"), true) && condition) {
    auto* dialog = new QDialog(context);
    dialog->setObjectName(QStringLiteral("deleteChatDialog"));
    dialog->setWindowTitle(chat_store_texts::deleteDialogTitle());
    auto* layout = new QVBoxLayout(dialog);
    auto* title = new QLabel(chat_store_texts::deleteDialogTitle(), dialog);
    QFont bold = title->font();
    bold.setBold(true);
    bold.setPointSizeF(bold.pointSizeF() * 1.2);
    title->setFont(bold);
    auto* named = new QLabel(AppLocalizations::current().deleteChatNamed(chatTitle(target)), dialog);
    named->setObjectName(QStringLiteral("deleteChatName"));
    // Titles are free text; in plain text mode angle brackets in one are shown as typed instead of
    // being read as markup.
    named->setTextFormat(Qt::PlainText);
    named->setWordWrap(true);
    auto* body = new QLabel(chat_store_texts::deleteDialogDescription(), dialog);
    body->setWordWrap(true);
    auto* buttons = new QDialogButtonBox(dialog);
    auto* cancel = buttons->addButton(chat_store_texts::cancel(), QDialogButtonBox::RejectRole);
    auto* remove = buttons->addButton(chat_store_texts::deleteDialogDelete(), QDialogButtonBox::AcceptRole);
    cancel->setObjectName(QStringLiteral("deleteChatCancel"));
    remove->setObjectName(QStringLiteral("deleteChatConfirm"));
    layout->addWidget(title);
    layout->addWidget(named);
    layout->addWidget(body);
    layout->addWidget(buttons);
    QObject::connect(buttons, &QDialogButtonBox::accepted, dialog, &QDialog::accept);
    QObject::connect(buttons, &QDialogButtonBox::rejected, dialog, &QDialog::reject);
    dialog->setMinimumWidth(420);
    dialog->open();
    // The answer needs the event loop, so the signal cannot come before the wait starts.
    // Deleted only after the answer arrived: a dialog gone first would never deliver it.
    const int result = co_await qCoro(dialog, &QDialog::finished);
    dialog->deleteLater();
    // Cancel, Escape and closing the window all finish as rejected and leave deleted false.
    if (result == QDialog::Accepted) deleted = runDelete(asker, target, takeAction, popSidebar, refresh);
  } else {
    deleted = runDelete(context, target, takeAction, popSidebar, refresh);
  }
  // Runs after a refusal or a failed deletion too, so refresh has to bear being called when
  // nothing changed.
  if (refresh) refresh();
  co_return deleted;
}

}  // namespace corvelle::app
