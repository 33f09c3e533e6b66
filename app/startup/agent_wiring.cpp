#include "startup/agent_wiring.h"

#include "agents/agent_model_facts.h"
#include "agents/agent_runtime.h"
#include "agents/drivers/react_driver.h"
#include "agents/model/agent_invoker_factory.h"
#include "agents/model/goal_extraction.h"
#include "agents/tools/fs_scope.h"
#include "l10n/gen/app_localizations.h"
#include "startup/agent_tools_wiring.h"
#include "widgets/navigator.h"

#include <QCoroSignal>
#include <QDebug>
#include <QDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include <stdexcept>

namespace corvelle::app {

namespace {

// The dialog's result codes; closing it any other way is a denial.
constexpr int kAllowOnce = 10;
constexpr int kAllowAll = 11;
constexpr int kAllowAlways = 12;

// The arguments as the dialog shows them: what the call acts on first (the runtime ordered
// them so) and whole, so its file name or address is in sight; any other long value (a file's
// whole content) cut.
QString approvalArgumentsText(const ToolArgs& arguments, bool wholeFirst) {
  constexpr qsizetype kShownChars = 40;
  // Beyond any real path or address: only then is the target cut too.
  constexpr qsizetype kTargetChars = 4096;
  auto cut = [](QString text, qsizetype limit) {
    if (text.size() <= limit) return text;
    qsizetype at = limit;
    if (text.at(at - 1).isHighSurrogate()) --at;
    return text.left(at) + QChar(0x2026);
  };
  if (!arguments.is_object()) return cut(QString::fromStdString(arguments.dump()), kShownChars);
  ToolArgs shown = ToolArgs::object();
  bool first = true;
  for (auto it = arguments.begin(); it != arguments.end(); ++it) {
    const qsizetype limit = first && wholeFirst ? kTargetChars : kShownChars;
    first = false;
    const QString text = QString::fromStdString(it->is_string() ? it->get<std::string>() : it->dump());
    if (text.size() <= limit)
      shown[it.key()] = it.value();
    else
      shown[it.key()] = cut(text, limit).toStdString();
  }
  return QString::fromStdString(shown.dump());
}

QDialog* approvalDialog(QWidget* parent, const PendingApproval& pending) {
  const auto& texts = AppLocalizations::current();
  auto* dialog = new QDialog(parent);
  dialog->setObjectName(QStringLiteral("agentApprovalDialog"));
  dialog->setModal(true);
  dialog->setWindowTitle(texts.agentApprovalTitle());
  auto* layout = new QVBoxLayout(dialog);
  auto* title = new QLabel(texts.agentApprovalTitle(), dialog);
  QFont bold = title->font();
  bold.setBold(true);
  if (bold.pointSizeF() > 0) bold.setPointSizeF(bold.pointSizeF() * 1.2);
  title->setFont(bold);
  const bool ordered = !pending.arguments.is_null();
  const QString arguments =
      approvalArgumentsText(ordered ? pending.arguments : pending.call.arguments, ordered && !pending.target.isEmpty());
  // The target on a line of its own, whole, with direction controls shown as code points so
  // a model-written name cannot reorder how the line reads.
  QString target;
  for (const QChar c : pending.target.left(4096)) {
    const ushort u = c.unicode();
    if ((u >= 0x202A && u <= 0x202E) || (u >= 0x2066 && u <= 0x2069) || u == 0x200E || u == 0x200F)
      target += QStringLiteral("<U+%1>").arg(u, 4, 16, QLatin1Char('0')).toUpper();
    else
      target += c;
  }
  auto* body =
      new QLabel(pending.reason + QLatin1Char('\n') + (target.isEmpty() ? QString() : target + QLatin1Char('\n')) +
                     texts.agentApprovalTool(pending.call.toolName, arguments),
                 dialog);
  body->setObjectName(QStringLiteral("agentApprovalText"));
  body->setTextFormat(Qt::PlainText);
  body->setWordWrap(true);
  body->setTextInteractionFlags(Qt::TextSelectableByMouse);
  layout->addWidget(title);
  layout->addWidget(body);
  auto* row = new QHBoxLayout();
  row->addStretch(1);
  auto addButton = [dialog, row](const QString& text, const char* name, int code) {
    auto* button = new QPushButton(text, dialog);
    button->setObjectName(QLatin1String(name));
    button->setAutoDefault(false);
    QObject::connect(button, &QPushButton::clicked, dialog, [dialog, code]() { dialog->done(code); });
    row->addWidget(button);
    return button;
  };
  // Enter, or a stray key press, denies: a call runs only when the person picks an Allow.
  auto* deny = addButton(texts.agentApprovalDeny(), "agentApprovalDeny", QDialog::Rejected);
  deny->setDefault(true);
  deny->setFocus();
  addButton(texts.agentApprovalAllowAll(), "agentApprovalAllowAll", kAllowAll);
  addButton(texts.agentApprovalAlwaysAllow(), "agentApprovalAlwaysAllow", kAllowAlways);
  addButton(texts.agentApprovalAllow(), "agentApprovalAllow", kAllowOnce);
  layout->addLayout(row);
  dialog->setMinimumWidth(420);
  return dialog;
}

}  // namespace

AgentApprovalPresenter agentApprovalPresenter() {
  return [](QString taskId, int approvalIndex) -> QCoro::Task<ApprovalOutcome> {
    Navigator* root = Navigator::rootNavigator();
    if (!root) co_return ApprovalOutcome::deny;
    const auto pending = AgentRuntime::instance().pendingApprovalFor(taskId, approvalIndex);
    if (!pending) co_return ApprovalOutcome::deny;
    QDialog* dialog = approvalDialog(root->window(), *pending);
    // A question the runtime no longer waits for (its task was cancelled) closes by itself.
    auto* withdrawn = new QTimer(dialog);
    QObject::connect(withdrawn, &QTimer::timeout, dialog, [dialog, taskId, approvalIndex]() {
      if (!AgentRuntime::instance().pendingApprovalFor(taskId, approvalIndex)) dialog->reject();
    });
    QObject::connect(dialog, &QDialog::finished, withdrawn, &QTimer::stop);
    withdrawn->start(200);
    dialog->open();
    // Deleted only after the answer arrived: a dialog gone first would never deliver it.
    const int result = co_await qCoro(dialog, &QDialog::finished);
    dialog->deleteLater();
    switch (result) {
      case kAllowOnce:
        co_return ApprovalOutcome::allowOnce;
      case kAllowAll:
        co_return ApprovalOutcome::allowAllInTask;
      case kAllowAlways:
        co_return ApprovalOutcome::allowAlways;
      default:
        co_return ApprovalOutcome::deny;
    }
  };
}

Goal narrowAgentGoal(Goal goal, const nlohmann::ordered_json& scope, const QString& request) {
  FsScope folders = FsScope::empty();
  if (scope.is_object()) {
    try {
      folders = FsScope::fromJson(scope);
    } catch (const std::exception& e) {
      qWarning().noquote() << "agent task scope unreadable:" << e.what();
    }
  }
  const auto canCreate = [&folders](const QString& path) { return folders.resolve(path, FsOperation::create).allowed; };
  return goal_scope::withAnswerCheck(goal_scope::fitGoalToScope(goal, canCreate, request), request);
}

void wireAgentRuntime() {
  auto& runtime = AgentRuntime::instance();
  runtime.hydrateOnStartup();
  runtime.configure(agentApprovalPresenter(), &AgentInvokerFactory::dispatchingJson);
  runtime.setDriverFactory(agentDriverFactory());
  runtime.setModelFacts([](QString ref) { return lookUpAgentModelFacts(std::move(ref)); });
  runtime.setGoalNarrowing([](Goal goal, nlohmann::ordered_json scope, QString request) {
    return narrowAgentGoal(std::move(goal), scope, request);
  });
  wireAgentTools();
}

}  // namespace corvelle::app
