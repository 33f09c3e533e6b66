/*
 * Asks the person for a role-play name and description, in one dialog used in two ways.
 * askIdentityOnFirstChat() opens it without blocking and waits in a coroutine, while
 * editRoleplayIdentity() runs it modally with the active identity filled in. The dialog stores
 * nothing itself: save() checks the name and keeps the pair, and the caller reads result() and
 * passes it on to be saved. The settings row calls the modal form and refreshes its own text
 * afterwards.
 */
#include "characters/ui/rp_identity_sheet.h"

#include "characters/user_persona.h"
#include "l10n/gen/app_localizations.h"
#include "telemetry/analytics_events.h"
#include "telemetry/firebase_analytics_manager.h"
#include "widgets/text_fields.h"

#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QTextEdit>
#include <QTimer>
#include <QVBoxLayout>

#include <qcorosignal.h>

namespace corvelle::app {

// The caller supplies the title, the dismiss label and the optional subtitle, since the first-run
// question can be skipped while the settings edit is cancelled.
RpIdentitySheet::RpIdentitySheet(const QString& name, const QString& description, const QString& title,
                                 const QString& dismissLabel, const std::optional<QString>& subtitle, QWidget* parent)
    : QDialog(parent) {
  const auto& l10n = AppLocalizations::current();
  setObjectName(QStringLiteral("rpIdentitySheet"));
  setWindowTitle(title);
  auto* column = new QVBoxLayout(this);
  auto* heading = new QLabel(title, this);
  heading->setObjectName(QStringLiteral("rpIdentityTitle"));
  QFont big = heading->font();
  big.setPointSizeF(big.pointSizeF() * 1.3);
  big.setBold(true);
  heading->setFont(big);
  column->addWidget(heading);
  if (subtitle) {
    auto* sub = new QLabel(*subtitle, this);
    sub->setObjectName(QStringLiteral("rpIdentitySubtitle"));
    sub->setWordWrap(true);
    column->addWidget(sub);
  }
  column->addWidget(new QLabel(l10n.charactersIdentityName(), this));
  _name = new QLineEdit(name, this);
  _name->setObjectName(QStringLiteral("rpIdentityName"));
  column->addWidget(_name);
  // Created hidden and placed right under the name field; save() shows it when the name is blank.
  _error = new QLabel(l10n.charactersNameRequired(), this);
  _error->setObjectName(QStringLiteral("rpIdentityError"));
  _error->setStyleSheet(QStringLiteral("color:#d32f2f;"));
  _error->hide();
  column->addWidget(_error);
  column->addWidget(new QLabel(l10n.charactersIdentityDescription(), this));
  _description = new QTextEdit(this);
  _description->setObjectName(QStringLiteral("rpIdentityDescription"));
  // Pasted formatting is dropped, as the description is read back as plain text.
  _description->setAcceptRichText(false);
  _description->setPlainText(description);
  _description->setPlaceholderText(l10n.charactersIdentityDescriptionHint());
  fitTextEditToLines(_description, 2);
  column->addWidget(_description);
  auto* buttons = new QDialogButtonBox(this);
  auto* dismiss = buttons->addButton(dismissLabel, QDialogButtonBox::RejectRole);
  dismiss->setObjectName(QStringLiteral("rpIdentityDismiss"));
  auto* saveButton = buttons->addButton(l10n.charactersSave(), QDialogButtonBox::AcceptRole);
  saveButton->setObjectName(QStringLiteral("rpIdentitySave"));
  saveButton->setDefault(true);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  // The button goes to save() and the box's accepted signal is left unconnected, so a blank name
  // keeps the dialog open.
  connect(saveButton, &QPushButton::clicked, this, &RpIdentitySheet::save);
  column->addWidget(buttons);
  setMinimumWidth(360);
}

void RpIdentitySheet::save() {
  if (_name->text().trimmed().isEmpty()) {
    _error->show();
    return;
  }
  // The result is set before accept(), because that emits finished, the signal on which the
  // waiting coroutine goes on to read it. The trim above is just for the check; the text is kept
  // as typed.
  _result = std::make_pair(_name->text(), _description->toPlainText());
  accept();
}

QCoro::Task<> askIdentityOnFirstChat(QWidget* context) {
  // The widget may be destroyed while the coroutine is suspended, hence guarded pointers for it
  // and for the sheet.
  QPointer<QWidget> guard(context);
  try {
    if (!shouldPromptForIdentity() || !guard) co_return;
    const auto& l10n = AppLocalizations::current();
    QPointer<RpIdentitySheet> sheet =
        new RpIdentitySheet(QString(), QString(), l10n.charactersIdentityFirstTitle(), l10n.charactersSkip(),
                            l10n.charactersIdentityFirstSubtitle(), guard);
    // The sheet has to outlive its closing, because the result is read after finished; it is
    // deleted by hand below.
    sheet->setAttribute(Qt::WA_DeleteOnClose, false);
    sheet->open();
    co_await qCoro(sheet.data(), &QDialog::finished);
    std::optional<std::pair<QString, QString>> result;
    if (sheet) {
      result = sheet->result();
      // Deferred, since the sheet may still be in the middle of emitting finished.
      sheet->deleteLater();
    }
    const bool saved = result && !result->first.trimmed().isEmpty();
    if (saved) saveFirstRunIdentity(result->first, result->second);
    // Marked after a skip as well as after a save, so that dismissing the question counts as an
    // answer.
    markIdentityPromptShown();
    const auto event = analytics_events::rpIdentityPrompt(saved ? QStringLiteral("saved") : QStringLiteral("skipped"));
    FirebaseAnalyticsManager::instance().logEvent(event.name, event.params);
  } catch (const std::exception&) {
  }
}

bool editRoleplayIdentity(QWidget* context) {
  const auto& l10n = AppLocalizations::current();
  // With no active identity the fields start empty.
  const auto current = UserPersonaStore::active();
  RpIdentitySheet sheet(current ? current->name : QString(), current ? current->description : QString(),
                        l10n.charactersIdentityTitle(), l10n.charactersCancel(), std::nullopt, context);
  if (sheet.exec() != QDialog::Accepted || !sheet.result()) return false;
  // Accepting the dialog is not enough: the answer is true when the store call gives a value back.
  return saveEditedIdentity(sheet.result()->first, sheet.result()->second).has_value();
}

namespace {

void retextIdentityRow(QPushButton* row) {
  const auto& l10n = AppLocalizations::current();
  const auto active = UserPersonaStore::active();
  const QString name = active ? active->name : l10n.charactersIdentityNotSet();
  // An identity without a description shows the hint in its place. The hint gets the literal text
  // {{user}} as its argument.
  const QString detail = active && !active->description.isEmpty()
                             ? active->description
                             : l10n.charactersIdentityHint(QStringLiteral("{{user}}"));
  row->setText(l10n.charactersIdentityTitle() + QStringLiteral("\n") + name + QStringLiteral(" · ") + detail);
}

}  // namespace

QWidget* roleplayIdentityRow(QWidget* parent) {
  auto* row = new QPushButton(parent);
  row->setObjectName(QStringLiteral("roleplayIdentityRow"));
  row->setStyleSheet(QStringLiteral("text-align:left;padding:8px;"));
  retextIdentityRow(row);
  // The row is the connection's context too, so the handler goes away with it. A cancelled or
  // failed edit leaves the text as it was.
  QObject::connect(row, &QPushButton::clicked, row, [row]() {
    if (editRoleplayIdentity(row)) retextIdentityRow(row);
  });
  return row;
}

}  // namespace corvelle::app
