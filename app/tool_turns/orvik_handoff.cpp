#include "tool_turns/orvik_handoff.h"

#include "agents/untrusted_content.h"
#include "l10n/gen/app_localizations.h"

#include <QRegularExpression>

#include <exception>
#include <memory>

namespace corvelle::app {

QString OrvikHandoff::stopText(const QStringList& ran) {
  if (ran.isEmpty()) return QStringLiteral("Stopped.");
  return QStringLiteral("Stopped. ") + ran.join(QStringLiteral(", ")) + QStringLiteral(" had already run.");
}

QString OrvikHandoff::failureText(const QString& error, const QStringList& ran) {
  const QString shown = cleanError(error);
  return AppLocalizations::current().persona67FailedAfterTools(
      ran.join(QStringLiteral(", ")), shown.isEmpty() ? AppLocalizations::current().persona67UnknownError() : shown);
}

QString OrvikHandoff::cleanError(const QString& error) {
  static const QRegularExpression head(QStringLiteral("^(Invalid argument\\(s\\)|Bad state): "));
  // A failure of an untrusted tool reaches the model fenced; the person reads it plain.
  return UntrustedContent::unwrapForDisplay(QString(error).remove(head)).trimmed();
}

QCoro::Task<OrvikHandoffEnding> OrvikHandoff::run(Turn turn, ChatTurnCallbacks callbacks) {
  auto ran = std::make_shared<QStringList>();
  const auto onToolEvent = callbacks.onToolEvent;
  callbacks.onToolEvent = [ran, onToolEvent](ToolCall call, ToolEventOutcome outcome) {
    if (std::holds_alternative<ToolEventOutput>(outcome) && !ran->contains(call.toolName)) ran->append(call.toolName);
    if (onToolEvent) onToolEvent(std::move(call), std::move(outcome));
  };
  const auto isCancelled = callbacks.isCancelled;
  std::optional<ChatTurnResult> result;
  QString error;
  bool failed = false;
  try {
    auto running = turn(std::move(callbacks));
    result = co_await std::move(running);
  } catch (const std::exception& e) {
    failed = true;
    error = QString::fromUtf8(e.what());
  } catch (...) {
    failed = true;
  }
  for (const ToolCall& call : result ? result->toolCalls : QList<ToolCall>())
    if (!ran->contains(call.toolName)) ran->append(call.toolName);

  OrvikHandoffEnding ending;
  ending.ran = *ran;
  const bool cancelled = isCancelled && isCancelled();
  // Stop ends the turn as stopped whatever came back: a model stopped while it wrote hands
  // back the start of an answer, which must not stand as the reply.
  if ((result && result->stopped) || cancelled) {
    ending.kind = OrvikHandoffEnding::Kind::Stopped;
    ending.text = stopText(ending.ran);
    co_return ending;
  }
  if (failed || !result || result->reply.trimmed().isEmpty()) {
    // Nothing ran: the plain turn may answer as if the persona had never been asked.
    if (ending.ran.isEmpty()) co_return ending;
    ending.kind = OrvikHandoffEnding::Kind::Failed;
    ending.text = failureText(failed ? error : QString(), ending.ran);
    co_return ending;
  }
  ending.kind = OrvikHandoffEnding::Kind::Reply;
  ending.text = result->reply;
  ending.notice = result->notice;
  co_return ending;
}

}  // namespace corvelle::app
