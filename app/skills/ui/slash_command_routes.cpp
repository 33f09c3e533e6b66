#include "skills/ui/slash_command_routes.h"

#include "conversation/ui/chat_column.h"
#include "conversation/ui/message_input_area.h"
#include "l10n/gen/app_localizations.h"
#include "skills/slash_command_handler.h"
#include "skills/slash_command_registry.h"
#include "skills/slash_commands.h"
#include "widgets/copied_bubble.h"

#include <QClipboard>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QFrame>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include <stdexcept>

namespace corvelle::app {

namespace {

QCoro::Task<SlashCommandOutcome> runCommand(SlashCommandContext context, QString text) {
  auto run = slashCommandHandler().execute(std::move(context), std::move(text));
  const SlashCommandResult result = co_await std::move(run);
  co_return SlashCommandOutcome{result.message.value_or(QString()), result.showMessage, result.success};
}

QDialog* dialog(QWidget* parent, const QString& objectName, const QString& title) {
  auto* d = new QDialog(parent ? parent->window() : nullptr);
  d->setObjectName(objectName);
  d->setWindowTitle(title);
  d->setAttribute(Qt::WA_DeleteOnClose, false);
  d->setMinimumWidth(360);
  return d;
}

QLabel* heading(QWidget* parent, const QString& text) {
  auto* label = new QLabel(text, parent);
  label->setObjectName(QStringLiteral("slashDialogTitle"));
  label->setTextFormat(Qt::PlainText);
  QFont font = label->font();
  font.setPointSizeF(font.pointSizeF() * 1.2);
  font.setWeight(QFont::DemiBold);
  label->setFont(font);
  return label;
}

// Cancel (Escape) and the action; a destructive action reads red.
QDialogButtonBox* buttons(QDialog* d, const QString& action, bool destructive) {
  const auto& l = AppLocalizations::current();
  auto* box = new QDialogButtonBox(d);
  auto* cancel = box->addButton(l.slashCancel(), QDialogButtonBox::RejectRole);
  cancel->setObjectName(QStringLiteral("slashDialogCancel"));
  if (!action.isEmpty()) {
    auto* ok = box->addButton(action, QDialogButtonBox::AcceptRole);
    ok->setObjectName(QStringLiteral("slashDialogAction"));
    ok->setDefault(true);
    if (destructive) ok->setStyleSheet(QStringLiteral("QPushButton{color:#d32f2f;font-weight:600;}"));
  }
  QObject::connect(box, &QDialogButtonBox::accepted, d, &QDialog::accept);
  QObject::connect(box, &QDialogButtonBox::rejected, d, &QDialog::reject);
  return box;
}

bool confirmDialog(QWidget* parent, const QString& title, const QString& text, const QString& action) {
  QPointer<QDialog> d = dialog(parent, QStringLiteral("slashConfirmDialog"), title);
  auto* layout = new QVBoxLayout(d);
  layout->addWidget(heading(d, title));
  auto* body = new QLabel(text, d);
  body->setTextFormat(Qt::PlainText);
  body->setWordWrap(true);
  layout->addWidget(body);
  layout->addWidget(buttons(d, action, true));
  const bool yes = d->exec() == QDialog::Accepted;
  delete d;
  return yes;
}

std::optional<QString> textDialog(QWidget* parent, const QString& title, const QString& hint, const QString& action) {
  QPointer<QDialog> d = dialog(parent, QStringLiteral("slashTextDialog"), title);
  auto* layout = new QVBoxLayout(d);
  layout->addWidget(heading(d, title));
  auto* field = new QLineEdit(d);
  field->setObjectName(QStringLiteral("slashDialogField"));
  field->setPlaceholderText(hint);
  field->setMaxLength(500);
  layout->addWidget(field);
  layout->addWidget(buttons(d, action, false));
  QObject::connect(field, &QLineEdit::returnPressed, d, &QDialog::accept);
  field->setFocus();
  std::optional<QString> answer;
  if (d->exec() == QDialog::Accepted) answer = field->text();
  delete d;
  return answer;
}

std::optional<SlashExportChoice> exportDialog(QWidget* parent) {
  const auto& l = AppLocalizations::current();
  QPointer<QDialog> d = dialog(parent, QStringLiteral("slashExportDialog"), l.slashExportTitle());
  auto* layout = new QVBoxLayout(d);
  layout->addWidget(heading(d, l.slashExportTitle()));
  std::optional<SlashExportChoice> choice;
  const struct {
    const char* id;
    QString title;
    QString hint;
    SlashExportChoice value;
  } rows[] = {
      {"text", l.slashExportText(), l.slashExportTextHint(), SlashExportChoice::Text},
      {"markdown", l.slashExportMarkdown(), l.slashExportMarkdownHint(), SlashExportChoice::Markdown},
      {"share", l.slashExportShare(), l.slashExportShareHint(), SlashExportChoice::Share},
  };
  for (const auto& row : rows) {
    auto* button = new QPushButton(d);
    button->setObjectName(QStringLiteral("slashExport_") + QString::fromLatin1(row.id));
    button->setAccessibleName(row.title);
    button->setMinimumHeight(52);
    auto* lines = new QVBoxLayout(button);
    lines->setContentsMargins(12, 4, 12, 4);
    auto* name = new QLabel(row.title, button);
    QFont bold = name->font();
    bold.setWeight(QFont::DemiBold);
    name->setFont(bold);
    auto* hint = new QLabel(row.hint, button);
    for (auto* label : {name, hint}) {
      label->setTextFormat(Qt::PlainText);
      label->setAttribute(Qt::WA_TransparentForMouseEvents);
      lines->addWidget(label);
    }
    const SlashExportChoice value = row.value;
    QObject::connect(button, &QPushButton::clicked, d, [&choice, value, d]() {
      choice = value;
      d->accept();
    });
    layout->addWidget(button);
  }
  layout->addWidget(buttons(d, QString(), false));
  d->exec();
  delete d;
  return choice;
}

void helpDialog(QWidget* parent, const QList<SlashCommand>& commands) {
  const auto& l = AppLocalizations::current();
  QPointer<QDialog> d = dialog(parent, QStringLiteral("slashHelpDialog"), l.slashHelpTitle());
  d->resize(460, 520);
  auto* layout = new QVBoxLayout(d);
  layout->addWidget(heading(d, l.slashHelpTitle()));
  auto* scroll = new QScrollArea(d);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setWidgetResizable(true);
  auto* list = new QWidget(scroll);
  auto* rows = new QVBoxLayout(list);
  rows->setContentsMargins(0, 0, 0, 0);
  rows->setSpacing(6);
  for (const auto& command : commands) {
    auto* row = new QWidget(list);
    row->setObjectName(QStringLiteral("slashHelp_") + command.name);
    auto* line = new QHBoxLayout(row);
    line->setContentsMargins(0, 0, 0, 0);
    auto* text = new QVBoxLayout;
    // A left-to-right mark keeps the "/" in front of the word in right-to-left languages.
    auto* name = new QLabel(QStringLiteral("\u200E/") + command.name, row);
    QFont bold = name->font();
    bold.setWeight(QFont::DemiBold);
    name->setFont(bold);
    auto* description = new QLabel(command.description ? command.description() : QString(), row);
    description->setWordWrap(true);
    text->addWidget(name);
    text->addWidget(description);
    line->addLayout(text, 1);
    QStringList aliases;
    for (const auto& alias : command.aliases) aliases << QStringLiteral("\u200E/") + alias;
    if (!aliases.isEmpty()) {
      auto* small = new QLabel(aliases.join(QStringLiteral(", ")), row);
      small->setEnabled(false);
      line->addWidget(small, 0, Qt::AlignTop);
    }
    for (auto* label : row->findChildren<QLabel*>()) label->setTextFormat(Qt::PlainText);
    rows->addWidget(row);
  }
  rows->addStretch(1);
  scroll->setWidget(list);
  layout->addWidget(scroll, 1);
  auto* box = new QDialogButtonBox(d);
  box->addButton(l.slashClose(), QDialogButtonBox::RejectRole)->setObjectName(QStringLiteral("slashDialogClose"));
  QObject::connect(box, &QDialogButtonBox::rejected, d, &QDialog::reject);
  layout->addWidget(box);
  d->exec();
  delete d;
}

void statsDialog(QWidget* parent, const SlashChatStats& stats) {
  const auto& l = AppLocalizations::current();
  QPointer<QDialog> d = dialog(parent, QStringLiteral("slashStatsDialog"), l.slashStatsTitle());
  auto* layout = new QVBoxLayout(d);
  layout->addWidget(heading(d, l.slashStatsTitle()));
  auto* form = new QFormLayout;
  // Each value beside its label, also when a number sets its own direction.
  form->setFieldGrowthPolicy(QFormLayout::FieldsStayAtSizeHint);
  auto add = [&](const char* id, const QString& label, const QString& value) {
    auto* v = new QLabel(value, d);
    v->setObjectName(QStringLiteral("slashStat_") + QString::fromLatin1(id));
    v->setTextFormat(Qt::PlainText);
    v->setTextInteractionFlags(Qt::TextSelectableByMouse);
    auto* k = new QLabel(label + QStringLiteral(":"), d);
    QFont bold = k->font();
    bold.setWeight(QFont::Medium);
    k->setFont(bold);
    form->addRow(k, v);
  };
  auto divider = [&]() {
    auto* line = new QFrame(d);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    form->addRow(line);
  };
  add("model", l.slashStatsModel(), stats.model.value_or(l.slashStatsNotSelected()));
  add("server", l.slashStatsServer(), stats.server.value_or(l.slashStatsNotConfigured()));
  divider();
  add("total", l.slashStatsTotal(), slashFormatNumber(stats.total));
  add("yours", l.slashStatsYours(), slashFormatNumber(stats.yours));
  add("others", l.slashStatsOthers(), slashFormatNumber(stats.others));
  add("characters", l.slashStatsCharacters(), slashFormatNumber(stats.characters));
  if (stats.tokensPerSecond || stats.timeToFirstTokenMs) divider();
  if (stats.tokensPerSecond)
    add("speed", l.slashStatsSpeed(), l.slashStatsSpeedValue(QString::number(*stats.tokensPerSecond, 'f', 1)));
  if (stats.timeToFirstTokenMs)
    add("ttft", l.slashStatsTtft(), l.slashStatsTtftValue(QString::number(*stats.timeToFirstTokenMs)));
  layout->addLayout(form);
  auto* box = new QDialogButtonBox(d);
  box->addButton(l.slashClose(), QDialogButtonBox::RejectRole)->setObjectName(QStringLiteral("slashDialogClose"));
  QObject::connect(box, &QDialogButtonBox::rejected, d, &QDialog::reject);
  layout->addWidget(box);
  d->exec();
  delete d;
}

}  // namespace

void installSlashCommandRoutes(ChatColumn& column, SlashCommandContext context) {
  initializeSlashCommands();
  // Dialogs sit over the composer's window; hooks the caller set stay as they are.
  QPointer<QWidget> anchor = column.composer();
  if (!context.confirm)
    context.confirm = [anchor](const QString& title, const QString& text, const QString& action) {
      return confirmDialog(anchor, title, text, action);
    };
  if (!context.askText)
    context.askText = [anchor](const QString& title, const QString& hint, const QString& action) {
      return textDialog(anchor, title, hint, action);
    };
  if (!context.chooseExport) context.chooseExport = [anchor]() { return exportDialog(anchor); };
  if (!context.showHelp)
    context.showHelp = [anchor](const QList<SlashCommand>& commands) { helpDialog(anchor, commands); };
  if (!context.showStats) context.showStats = [anchor](const SlashChatStats& stats) { statsDialog(anchor, stats); };
  if (!context.copyText)
    context.copyText = [anchor](const QString& text) {
      auto* clipboard = QGuiApplication::clipboard();
      if (!clipboard) throw std::runtime_error(AppLocalizations::current().slashClipboardUnavailable().toStdString());
      clipboard->setText(text);
      if (anchor) showCopiedBubble(anchor, AppLocalizations::current().slashCopied());
    };

  auto& routes = column.router().routes();
  routes.isSlashCommand = [](const QString& text) { return slashCommandHandler().isSlashCommand(text); };
  // The route calls a free coroutine: the frame keeps its own copy of the context.
  routes.runSlashCommand = [context](QString text) { return runCommand(context, std::move(text)); };
  routes.slashSuggestions = [](const QString& text) {
    QStringList names;
    for (const auto& command : slashCommandHandler().getSuggestions(text)) names.append(command.name);
    return names;
  };
  routes.slashCommandDescription = [](const QString& name) {
    const auto* command = SlashCommandRegistry::instance().find(name);
    return command && command->description ? command->description() : QString();
  };
  routes.slashCommandAlias = [](const QString& name) {
    const auto* command = SlashCommandRegistry::instance().find(name);
    return command && !command->aliases.isEmpty() ? command->aliases.first() : QString();
  };
}

}  // namespace corvelle::app
