#pragma once

#include <QString>

namespace corvelle::app {

// The texts of the message views, read from the catalogue each time (the language can
// change while the app runs). Texts with a place for a value hold "%1" there.
struct MessageTexts {
  QString copy;
  QString saveFiles;
  QString regenerate;
  QString readAloud;
  QString stopReading;
  QString share;
  QString helpful;
  QString notHelpful;
  QString quickActions;
  QString continueLabel;
  QString messageCopied;
  QString copiedShareUnavailable;
  QString emptyResponse;
  QString stopped;  // a reply stopped before any text
  QString thinking;
  QString run;
  QString stop;
  QString download;
  QString copyCode;
  QString codeCopied;
  QString preview;
  QString showCode;
  QString running;
  QString output;
  QString copyOutput;
  QString clearOutput;
  QString outputCopied;
  QString timedOutAfter;
  QString cancelled;
  QString runTitle;
  QString runBody;
  QString alwaysAllow;
  QString alwaysAllowSubtitle;
  QString deny;
  QString allow;
  QString svgError;
  QString htmlError;
  QString openLinkTitle;
  QString openLinkBody;
  QString open;
  QString cancel;
  QString invalidUrl;
  QString explainThis;
  QString simplify;
  QString expand;
  QString translate;
  QString summarize;
  QString bookmark;
  QString editMessage;
  QString react;
  QString branchFromHere;
  QString copyToClipboard;
  QString bookmarked;
  QString waitForResponse;
  QString usingTool;
  QString tool;
  QString saveChatFirst;
  QString branchUnable;
  QString branchFailed;
  QString branchName;
  QString branchDefault;
  QString branchCreated;
  QString maximize;
  QString close;
};

const MessageTexts& messageTexts();

}  // namespace corvelle::app
