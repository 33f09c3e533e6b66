#include "conversation/ui/message/message_texts.h"

#include "l10n/localization.h"

namespace corvelle::app {

const MessageTexts& messageTexts() {
  static MessageTexts t;
  const AppLocalizations& l = AppLocalizations::current();
  t.copy = l.conversationMsgCopy();
  t.saveFiles = l.conversationMsgSaveFiles(QStringLiteral("%1"));
  t.regenerate = l.conversationMsgRegenerate();
  t.readAloud = l.conversationMsgReadAloud();
  t.stopReading = l.conversationMsgStopReading();
  t.share = l.conversationMsgShare();
  t.helpful = l.conversationMsgHelpful();
  t.notHelpful = l.conversationMsgNotHelpful();
  t.quickActions = l.conversationMsgQuickActions();
  t.continueLabel = l.conversationMsgContinueLabel();
  t.messageCopied = l.conversationMsgMessageCopied();
  t.copiedShareUnavailable = l.conversationMsgCopiedShareUnavailable();
  t.emptyResponse = l.conversationMsgEmptyResponse();
  t.stopped = l.chatStopStopped();
  t.thinking = l.conversationMsgThinking();
  t.run = l.conversationMsgRun();
  t.stop = l.conversationMsgStop();
  t.download = l.conversationMsgDownload();
  t.copyCode = l.conversationMsgCopyCode();
  t.codeCopied = l.conversationMsgCodeCopied();
  t.preview = l.conversationMsgPreview();
  t.showCode = l.conversationMsgShowCode();
  t.running = l.conversationMsgRunning();
  t.output = l.conversationMsgOutput();
  t.copyOutput = l.conversationMsgCopyOutput();
  t.clearOutput = l.conversationMsgClearOutput();
  t.outputCopied = l.conversationMsgOutputCopied();
  t.timedOutAfter = l.conversationMsgTimedOutAfter(QStringLiteral("%1"));
  t.cancelled = l.conversationMsgCancelled();
  t.runTitle = l.conversationMsgRunTitle(QStringLiteral("%1"));
  t.runBody = l.conversationMsgRunBody(QStringLiteral("%1"));
  t.alwaysAllow = l.conversationMsgAlwaysAllow(QStringLiteral("%1"));
  t.alwaysAllowSubtitle = l.conversationMsgAlwaysAllowSubtitle();
  t.deny = l.conversationMsgDeny();
  t.allow = l.conversationMsgAllow();
  t.svgError = l.conversationMsgSvgError(QStringLiteral("%1"));
  t.htmlError = l.conversationMsgHtmlError(QStringLiteral("%1"));
  t.openLinkTitle = l.conversationMsgOpenLinkTitle();
  t.openLinkBody = l.conversationMsgOpenLinkBody(QStringLiteral("%1"));
  t.open = l.conversationMsgOpen();
  t.cancel = l.conversationMsgCancel();
  t.invalidUrl = l.settingsHostInvalid(QStringLiteral("url"));
  t.explainThis = l.conversationMsgExplainThis();
  t.simplify = l.conversationMsgSimplify();
  t.expand = l.conversationMsgExpand();
  t.translate = l.conversationMsgTranslate();
  t.summarize = l.conversationMsgSummarize();
  t.bookmark = l.conversationMsgBookmark();
  t.editMessage = l.conversationMsgEditMessage();
  t.react = l.conversationMsgReact();
  t.branchFromHere = l.conversationMsgBranchFromHere();
  t.copyToClipboard = l.conversationMsgCopyToClipboard();
  t.bookmarked = l.conversationMsgBookmarked();
  t.waitForResponse = l.conversationMsgWaitForResponse();
  t.usingTool = l.conversationMsgUsingTool(QStringLiteral("%1"));
  t.tool = l.conversationMsgTool();
  t.saveChatFirst = l.conversationMsgSaveChatFirst();
  t.branchUnable = l.conversationMsgBranchUnable();
  t.branchFailed = l.conversationMsgBranchFailed();
  t.branchName = l.conversationMsgBranchName();
  t.branchDefault = l.conversationMsgBranchDefault(QStringLiteral("%1"));
  t.branchCreated = l.conversationMsgBranchCreated(QStringLiteral("%1"));
  t.maximize = l.conversationMsgMaximize();
  t.close = l.conversationMsgClose();
  return t;
}

}  // namespace corvelle::app
