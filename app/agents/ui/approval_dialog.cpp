#include "agents/ui/approval_dialog.h"

#include "agents/agent_runtime.h"
#include "l10n/gen/app_localizations.h"

#include <QApplication>
#include <QDialog>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPromise>
#include <QPushButton>
#include <QTextBlockFormat>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextEdit>
#include <QTimer>
#include <QVBoxLayout>

#include <QCoroFuture>

#include <memory>

namespace corvelle::app {

namespace {

bool isDirectionControl(char16_t u) {
  return (u >= 0x202A && u <= 0x202E) || (u >= 0x2066 && u <= 0x2069) || u == 0x200E || u == 0x200F || u == 0x061C;
}

// A model-written name cannot reorder how the line reads: its direction controls show as code points.
QString showDirectionControls(const QString& text) {
  QString out;
  out.reserve(text.size());
  for (const QChar c : text) {
    if (isDirectionControl(c.unicode()))
      out += QStringLiteral("<U+%1>").arg(c.unicode(), 4, 16, QLatin1Char('0')).toUpper();
    else
      out += c;
  }
  return out;
}

// At most `units` UTF-16 units of a UTF-8 text (one more tells that it goes on), decoding only
// that much: three bytes hold at least one unit.
QString utf8Head(const std::string& text, qsizetype units) {
  const std::size_t bytes = std::size_t(std::max<qsizetype>(0, units + 1)) * 3;
  if (text.size() <= bytes) return QString::fromStdString(text);
  std::size_t end = bytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return QString::fromUtf8(text.data(), qsizetype(end));
}

QString cutHead(const QString& text, qsizetype limit) {
  if (text.size() <= limit) return text;
  qsizetype at = limit;
  if (at > 0 && text.at(at - 1).isHighSurrogate()) --at;
  return text.left(at) + QChar(0x2026);
}

}  // namespace

QString approvalArgumentsHead(const ToolArgs& arguments, qsizetype limit) {
  if (arguments.is_null()) return QStringLiteral("{}");
  if (!arguments.is_object()) return showDirectionControls(cutHead(utf8Head(arguments.dump(), limit), limit));
  QString target;
  const ToolArgs ordered = agentTargetFirst(arguments, &target);
  QString out = QStringLiteral("{");
  bool first = true;
  for (auto it = ordered.begin(); it != ordered.end() && out.size() <= limit; ++it) {
    if (!first) out += QStringLiteral(", ");
    first = false;
    out += QString::fromStdString(it.key()) + QStringLiteral(": ");
    const qsizetype left = limit - out.size();
    out += utf8Head(it->is_string() ? it->get_ref<const std::string&>() : it->dump(), left);
  }
  out += QLatin1Char('}');
  // The closing brace belongs to a whole map only.
  if (out.size() > limit + 1) out = cutHead(out, limit);
  return showDirectionControls(out);
}

ApprovalOutcome approvalOutcomeOf(int dialogResult) {
  switch (dialogResult - kApprovalDialogCodeBase) {
    case int(ApprovalOutcome::allowOnce):
      return ApprovalOutcome::allowOnce;
    case int(ApprovalOutcome::allowAllInTask):
      return ApprovalOutcome::allowAllInTask;
    case int(ApprovalOutcome::allowAlways):
      return ApprovalOutcome::allowAlways;
    default:
      return ApprovalOutcome::deny;
  }
}

QDialog* buildApprovalDialog(QWidget* parent, const ToolCall& call, const QString& reason) {
  const auto& texts = AppLocalizations::current();
  const QString toolName = showDirectionControls(call.toolName.left(200));
  auto* dialog = new QDialog(parent);
  dialog->setObjectName(QStringLiteral("agentApprovalDialog"));
  dialog->setModal(true);
  dialog->setWindowTitle(texts.agentApprovalTitle());
  auto* layout = new QVBoxLayout(dialog);
  layout->setContentsMargins(20, 18, 20, 16);
  layout->setSpacing(10);

  auto* heading = new QLabel(texts.agentApprovalTitle(), dialog);
  heading->setObjectName(QStringLiteral("agentApprovalHeading"));
  QFont large = heading->font();
  large.setBold(true);
  if (large.pointSizeF() > 0) large.setPointSizeF(large.pointSizeF() * 1.35);
  heading->setFont(large);
  layout->addWidget(heading);

  // One selectable, scrolling text: it wraps anywhere, so a value without blanks cannot widen
  // the dialog, and it is filled as plain text, so nothing the model wrote is taken as markup.
  auto* body = new QTextEdit(dialog);
  body->setObjectName(QStringLiteral("agentApprovalText"));
  body->setReadOnly(true);
  body->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  body->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  body->setFrameShape(QFrame::NoFrame);
  body->setFocusPolicy(Qt::ClickFocus);
  body->viewport()->setAutoFillBackground(false);
  QTextCursor cursor(body->document());
  QTextCharFormat plain;
  QTextBlockFormat spaced;
  spaced.setBottomMargin(6);
  cursor.setBlockFormat(spaced);
  cursor.insertText(reason.left(2000), plain);
  cursor.insertBlock(spaced);
  // The label's own words around the name, the name in bold wherever the language puts it.
  const QChar slot(0xFFFC);
  const QString toolLine = texts.agentApprovalTool(QString(slot));
  const qsizetype at = toolLine.indexOf(slot);
  QTextCharFormat bold;
  bold.setFontWeight(QFont::Bold);
  cursor.insertText(toolLine.left(at), plain);
  cursor.insertText(toolName, bold);
  cursor.insertText(toolLine.mid(at + 1), plain);
  // Code reads left to right in every language: braces and paths keep their places.
  QTextBlockFormat codeBlock = spaced;
  codeBlock.setLayoutDirection(Qt::LeftToRight);
  cursor.insertBlock(codeBlock);
  QTextCharFormat code;
  QFont fixed = QFontDatabase::systemFont(QFontDatabase::FixedFont);
  const qreal basePoints = body->font().pointSizeF() > 0 ? body->font().pointSizeF() : 10;
  fixed.setPointSizeF(basePoints * 0.88);
  code.setFont(fixed);
  cursor.insertText(texts.agentApprovalArgs(approvalArgumentsHead(call.arguments)), code);
  body->moveCursor(QTextCursor::Start);
  // Only the height it needs, up to where the answers would leave the window.
  constexpr int kWidth = 520;
  const int margins = layout->contentsMargins().left() + layout->contentsMargins().right();
  body->document()->setTextWidth(kWidth - margins - 2 * body->document()->documentMargin());
  const int needed = int(body->document()->size().height()) + 8;
  const int window = parent ? parent->window()->height() : 700;
  body->setMinimumHeight(std::min(needed, 80));
  body->setMaximumHeight(std::max(120, std::min(needed, int(window * 0.55))));
  layout->addWidget(body, 1);

  auto addButton = [dialog](const QString& text, const char* name, ApprovalOutcome outcome) {
    // An "&" the text holds is a character, not a shortcut mark.
    auto* button = new QPushButton(QString(text).replace(QLatin1Char('&'), QStringLiteral("&&")), dialog);
    button->setObjectName(QLatin1String(name));
    button->setAutoDefault(false);
    QObject::connect(button, &QPushButton::clicked, dialog,
                     [dialog, outcome]() { dialog->done(kApprovalDialogCodeBase + int(outcome)); });
    return button;
  };
  auto* once = addButton(texts.agentApprovalAllow(), "agentApprovalAllow", ApprovalOutcome::allowOnce);
  once->setProperty("emphasis", QStringLiteral("primary"));
  once->setMinimumHeight(34);
  layout->addWidget(once);
  auto* always = addButton(texts.agentApprovalAlwaysAllow(), "agentApprovalAlwaysAllow", ApprovalOutcome::allowAlways);
  always->setMinimumHeight(34);
  layout->addWidget(always);
  auto* note = new QLabel(texts.agentApprovalAlwaysNote(toolName), dialog);
  note->setObjectName(QStringLiteral("agentApprovalNote"));
  note->setTextFormat(Qt::PlainText);
  note->setWordWrap(true);
  note->setAlignment(Qt::AlignHCenter);
  QFont small = note->font();
  if (small.pointSizeF() > 0) small.setPointSizeF(small.pointSizeF() * 0.85);
  note->setFont(small);
  // Quieter than the text around it, in whatever colours the theme gives.
  QPalette quiet = note->palette();
  const QColor text = quiet.color(QPalette::WindowText);
  const QColor back = quiet.color(QPalette::Window);
  quiet.setColor(QPalette::WindowText,
                 QColor::fromRgbF(text.redF() * 0.7f + back.redF() * 0.3f, text.greenF() * 0.7f + back.greenF() * 0.3f,
                                  text.blueF() * 0.7f + back.blueF() * 0.3f));
  note->setPalette(quiet);
  layout->addWidget(note);
  auto* row = new QHBoxLayout();
  // Enter, or a stray key press, denies: a call runs only when the person picks an Allow.
  auto* deny = addButton(texts.agentApprovalDeny(), "agentApprovalDeny", ApprovalOutcome::deny);
  deny->setFlat(true);
  deny->setDefault(true);
  auto* all = addButton(texts.agentApprovalAllowAll(), "agentApprovalAllowAll", ApprovalOutcome::allowAllInTask);
  all->setFlat(true);
  row->addWidget(deny, 1);
  row->addWidget(all, 1);
  layout->addLayout(row);
  dialog->setFixedWidth(kWidth);
  deny->setFocus();
  return dialog;
}

QCoro::Task<ApprovalOutcome> showApprovalDialog(QWidget* context, ToolCall call, QString reason,
                                                ApprovalDialogOptions options) {
  if (!context) co_return ApprovalOutcome::deny;
  QPointer<QDialog> dialog = buildApprovalDialog(context->window(), call, reason);
  // The answer comes when the dialog ends or when it goes with the window it belongs to; the
  // connections live on the application, so neither can leave the call waiting.
  auto promise = std::make_shared<QPromise<int>>();
  promise->start();
  QFuture<int> answered = promise->future();
  const auto settle = [promise](int result) {
    if (promise->future().isFinished()) return;
    promise->addResult(result);
    promise->finish();
  };
  QObject::connect(dialog, &QDialog::finished, qApp, [dialog, settle](int result) {
    settle(result);
    if (dialog) dialog->deleteLater();
  });
  QObject::connect(dialog, &QObject::destroyed, qApp, [settle]() { settle(QDialog::Rejected); });
  if (options.stillAsked) {
    auto* withdrawn = new QTimer(dialog);
    QObject::connect(withdrawn, &QTimer::timeout, dialog, [dialog, stillAsked = options.stillAsked]() {
      if (dialog && !stillAsked()) dialog->reject();
    });
    QObject::connect(dialog, &QDialog::finished, withdrawn, &QTimer::stop);
    withdrawn->start(200);
  }
  dialog->open();
  const int result = co_await answered;
  co_return approvalOutcomeOf(result);
}

}  // namespace corvelle::app
