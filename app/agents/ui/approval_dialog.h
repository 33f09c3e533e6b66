#pragma once

#include "agents/agent_step.h"

#include <QCoroTask>
#include <QString>

#include <functional>

class QDialog;
class QWidget;

namespace corvelle::app {

// What the question shows of the arguments at most: a 5 MB file body must not freeze the window.
inline constexpr qsizetype kApprovalArgumentsHeadChars = 4000;

// The arguments as "{name: value, name: value}", what the call acts on first, text values as
// they are, direction controls written as code points; past `limit` characters cut with "…".
// Reads no more of a long value than it shows.
QString approvalArgumentsHead(const ToolArgs& arguments, qsizetype limit = kApprovalArgumentsHeadChars);

struct ApprovalDialogOptions {
  // Polled while the question is open; false closes it as a denial (its task was cancelled).
  std::function<bool()> stillAsked;
};

// The modal question for one tool call over `context`'s window: its reason, the tool and its
// arguments in a scroll region, and the four answers. Deny is the default button, so Enter
// denies; closing it, a context that goes away or no context at all answer deny.
QCoro::Task<ApprovalOutcome> showApprovalDialog(QWidget* context, ToolCall call, QString reason,
                                                ApprovalDialogOptions options = {});

// The dialog itself, not yet shown; its result codes are the outcomes' values plus
// kApprovalDialogCodeBase (anything else is a denial).
inline constexpr int kApprovalDialogCodeBase = 100;
QDialog* buildApprovalDialog(QWidget* parent, const ToolCall& call, const QString& reason);
ApprovalOutcome approvalOutcomeOf(int dialogResult);

}  // namespace corvelle::app
