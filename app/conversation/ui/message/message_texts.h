#pragma once

#include <QString>

namespace corvelle::app {

// The texts of the message views, in English; app/l10n/catalogue/en/conversation_message.arb
// holds the same under their catalogue keys for when the fragments reach the catalogue.
struct MessageTexts {
  QString copy = QStringLiteral("Copy");
  QString saveFiles = QStringLiteral("Save files (%1)");
  QString regenerate = QStringLiteral("Regenerate");
  QString readAloud = QStringLiteral("Read aloud");
  QString stopReading = QStringLiteral("Stop reading");
  QString share = QStringLiteral("Share");
  QString helpful = QStringLiteral("Helpful");
  QString notHelpful = QStringLiteral("Not helpful");
  QString quickActions = QStringLiteral("Quick Actions");
  QString continueLabel = QStringLiteral("Continue");
  QString messageCopied = QStringLiteral("Message copied to clipboard");
  QString copiedShareUnavailable = QStringLiteral("Copied to clipboard (share unavailable)");
  QString emptyResponse = QStringLiteral("_Empty AI response, try restarting conversation_");
  QString thinking = QStringLiteral("Thinking");
  QString run = QStringLiteral("Run");
  QString stop = QStringLiteral("Stop");
  QString download = QStringLiteral("Download");
  QString copyCode = QStringLiteral("Copy code");
  QString codeCopied = QStringLiteral("Code copied to clipboard");
  QString preview = QStringLiteral("Preview");
  QString showCode = QStringLiteral("Show code");
  QString running = QStringLiteral("Running...");
  QString output = QStringLiteral("Output");
  QString copyOutput = QStringLiteral("Copy output");
  QString clearOutput = QStringLiteral("Clear output");
  QString outputCopied = QStringLiteral("Output copied");
  QString timedOutAfter = QStringLiteral("Timed out after %1s");
  QString cancelled = QStringLiteral("Cancelled");
  QString runTitle = QStringLiteral("Run %1 Code?");
  QString runBody = QStringLiteral(
      "This will run the code on your device with the local %1 interpreter, with your user's rights: it can read "
      "and change your files and reach the network. It is not sandboxed.");
  QString alwaysAllow = QStringLiteral("Always allow %1 execution");
  QString alwaysAllowSubtitle = QStringLiteral("You can change this in Settings > Tools");
  QString deny = QStringLiteral("Deny");
  QString allow = QStringLiteral("Allow");
  QString svgError = QStringLiteral("SVG rendering error: %1");
  QString htmlError = QStringLiteral("HTML rendering error: %1");
  QString openLinkTitle = QStringLiteral("Open this link?");
  QString openLinkBody = QStringLiteral("The reply links to \"%1\", which opens another program. Open it?");
  QString open = QStringLiteral("Open");
  QString cancel = QStringLiteral("Cancel");
  QString invalidUrl = QStringLiteral("Issue: Invalid URL");
  QString explainThis = QStringLiteral("Explain This");
  QString simplify = QStringLiteral("Simplify");
  QString expand = QStringLiteral("Expand / Add Detail");
  QString translate = QStringLiteral("Translate");
  QString summarize = QStringLiteral("Summarize");
  QString bookmark = QStringLiteral("Bookmark Message");
  QString editMessage = QStringLiteral("Edit Message");
  QString react = QStringLiteral("React to Message");
  QString branchFromHere = QStringLiteral("Branch from Here");
  QString copyToClipboard = QStringLiteral("Copy to Clipboard");
  QString bookmarked = QStringLiteral("Message bookmarked");
  QString waitForResponse = QStringLiteral("Please wait for the current response to finish");
  QString usingTool = QStringLiteral("Using %1...");
  QString tool = QStringLiteral("Tool");
};

inline const MessageTexts& messageTexts() {
  static const MessageTexts texts;
  return texts;
}

}  // namespace corvelle::app
