#include "chat_store/ui/delete_chat_dialog.h"

#include "chat_session/session_state.h"
#include "chat_store/stored_chats.h"
#include "chat_store/ui/chat_store_texts.h"
#include "platform/preferences.h"

#include <QDialog>
#include <QDialogButtonBox>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

#include <QCoroSignal>

namespace corvelle::app {

namespace {

bool runDelete(const QString& uuid, bool takeAction, const std::function<void()>& popSidebar) {
  if (!takeAction) return true;
  deleteChat(uuid);
  if (popSidebar) popSidebar();
  return true;
}

}  // namespace

QCoro::Task<bool> deleteChatDialog(QWidget* context, std::function<void()> refresh, std::optional<QString> uuid,
                                   std::function<void()> popSidebar, bool takeAction,
                                   std::optional<bool> additionalCondition) {
  const QString target = uuid ? *uuid : session().currentChatUuid.value_or(QString());
  const bool condition = additionalCondition.value_or(true);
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
    auto* body = new QLabel(chat_store_texts::deleteDialogDescription(), dialog);
    body->setWordWrap(true);
    auto* buttons = new QDialogButtonBox(dialog);
    auto* cancel = buttons->addButton(QDialogButtonBox::Cancel);
    auto* remove = buttons->addButton(chat_store_texts::deleteDialogDelete(), QDialogButtonBox::AcceptRole);
    cancel->setObjectName(QStringLiteral("deleteChatCancel"));
    remove->setObjectName(QStringLiteral("deleteChatConfirm"));
    layout->addWidget(title);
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
    if (result == QDialog::Accepted) deleted = runDelete(target, takeAction, popSidebar);
  } else {
    deleted = runDelete(target, takeAction, popSidebar);
  }
  if (refresh) refresh();
  co_return deleted;
}

}  // namespace corvelle::app
