/*
 * Carries the wording of the export, backup, podcast and code-file screens as one plain value.
 * Callers take a snapshot with exportTexts(), pick the field they need and fill its placeholders
 * themselves. A snapshot does not follow a later language change, so code that redraws after one
 * has to ask for a new snapshot.
 */
#pragma once

#include <QString>

namespace corvelle::app {

// The screen texts of the export area in the current language (exportTexts() reads the
// catalogue each time). Texts with %1/%2 take their values with QString::arg.
struct ExportTexts {
  QString title;
  QString exportChats;
  QString exportMarkdown;
  QString exportPdf;
  QString importChats;
  QString backupSection;
  QString createBackup;
  QString createBackupInfo;
  QString restoreBackup;
  QString restoreBackupInfo;
  QString autoBackup;
  QString frequencyRow;
  QString frequencyInfo;
  QString frequencyTitle;
  QString daily;
  QString weekly;
  QString monthly;
  QString exportInfo;
  QString exportWarning;
  QString jsonDone;
  QString markdownDone;
  QString pdfDone;
  // Takes two values in this order: %1 is the number of chats left out, %2 their titles in one
  // string.
  QString pdfSkipped;
  QString pdfError;
  QString writeError;
  QString open;
  QString importTitle;
  QString importDescription;
  QString importAction;
  QString importDone;
  QString cancel;
  QString backupDone;
  QString backupError;
  QString restoreTitle;
  QString restoreQuestion;
  QString restoreAction;
  QString restoreDone;
  QString restoreError;
  QString restoreNoticeTitle;
  QString restoreLeftOut;
  QString restoreMcpServers;
  QString restoreAddresses;
  QString jsonFileType;
  QString markdownFileType;
  QString pdfFileType;
  // Spoken export.
  QString podcastTitle;
  QString podcastMessages;
  QString podcastAbout;
  QString podcastAboutText;
  QString podcastBullet1;
  QString podcastBullet2;
  QString podcastBullet3;
  QString podcastReady;
  QString podcastPlay;
  QString podcastStop;
  QString podcastExport;
  QString podcastExporting;
  QString podcastFootnote;
  QString podcastFileReady;
  QString podcastShare;
  QString podcastProgress;
  QString podcastPreparing;
  QString podcastStarting;
  QString podcastPlayingMessage;
  QString podcastPlaybackComplete;
  QString podcastComplete;
  QString podcastExportComplete;
  QString podcastExported;
  QString podcastExportFailed;
  QString podcastExportError;
  QString podcastStopped;
  QString podcastError;
  QString podcastFileMissing;
  QString podcastYouSaid;
  QString podcastAiSaid;
  // Code files.
  QString saveFiles;
  // Used for any count other than one. FileExportSheet picks between this and the text above by
  // the number of files.
  QString saveFilesPlural;
  QString saveFile;
  QString saveZip;
  QString selectionTooLarge;
  QString tooLarge;
  QString saveFailed;
};

// Builds the whole set on each call, so take one copy per method rather than calling it for each
// text.
ExportTexts exportTexts();

}  // namespace corvelle::app
