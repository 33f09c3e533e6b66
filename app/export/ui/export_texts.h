#pragma once

#include <QString>

namespace corvelle::app {

// The screen texts of the export area. Those the message catalogue holds come from it in the
// current language (exportTexts() reads them each time); the rest are English until the
// catalogue carries them too.
struct ExportTexts {
  QString title = QStringLiteral("Export");
  QString exportChats = QStringLiteral("Export chats");
  QString exportMarkdown = QStringLiteral("Export Chats as Markdown");
  QString exportPdf = QStringLiteral("Export Chats as PDF");
  QString importChats = QStringLiteral("Import chats");
  QString backupSection = QStringLiteral("Backup & Restore");
  QString createBackup = QStringLiteral("Create Backup");
  QString createBackupInfo = QStringLiteral("Create a complete backup of chats, settings, and profiles");
  QString restoreBackup = QStringLiteral("Restore from Backup");
  QString restoreBackupInfo = QStringLiteral("Restore chats, settings, and profiles from a backup file");
  QString autoBackup = QStringLiteral("Auto-Backup");
  QString frequencyRow = QStringLiteral("Backup Frequency: %1 days");
  QString frequencyInfo = QStringLiteral("How often automatic backups are created");
  QString frequencyTitle = QStringLiteral("Backup Frequency");
  QString daily = QStringLiteral("Daily");
  QString weekly = QStringLiteral("Weekly");
  QString monthly = QStringLiteral("Monthly");
  QString exportInfo = QStringLiteral(
      "This option allows you to export and import your chat history. This can be useful if you want to transfer "
      "your chat history to another device or backup your chat history");
  QString exportWarning = QStringLiteral(
      "Multiple chat histories won't be merged! You'll lose your current chat history if you import a new one");
  QString jsonDone = QStringLiteral("Chats exported successfully");
  QString markdownDone = QStringLiteral("Chats exported as Markdown successfully");
  QString pdfDone = QStringLiteral("Chats exported as PDF successfully");
  QString pdfSkipped = QStringLiteral("%1 chat(s) could not be exported: %2");
  QString pdfError = QStringLiteral("Error exporting to PDF: %1");
  QString writeError = QStringLiteral("Could not write the file: %1");
  QString open = QStringLiteral("Open");
  QString importTitle = QStringLiteral("Import");
  QString importDescription = QStringLiteral(
      "The following step will import the chats from the selected file. This will overwrite all currently available "
      "chats.\nDo you want to continue?");
  QString importAction = QStringLiteral("Import and Erase");
  QString importDone = QStringLiteral("Chats imported successfully");
  QString cancel = QStringLiteral("Cancel");
  QString backupDone = QStringLiteral("Backup created successfully");
  QString backupError = QStringLiteral("Error creating backup: %1");
  QString restoreTitle = QStringLiteral("Restore Backup");
  QString restoreQuestion = QStringLiteral(
      "This will replace all current chats, settings, and profiles with the backup data. This action cannot be "
      "undone.\n\nDo you want to continue?");
  QString restoreAction = QStringLiteral("Restore");
  QString restoreDone = QStringLiteral("Backup restored successfully. Please restart the app.");
  QString restoreError = QStringLiteral("Error restoring backup: %1");
  QString restoreNoticeTitle = QStringLiteral("Not restored");
  QString restoreLeftOut = QStringLiteral("These entries of the backup were left out: %1");
  QString restoreMcpServers =
      QStringLiteral("MCP servers in the backup. Add them again on the MCP page if you trust the file:");
  QString restoreAddresses =
      QStringLiteral("Server addresses in the backup. Set them again in the settings if you trust the file:");
  QString jsonFileType = QStringLiteral("Corvelle File");
  QString markdownFileType = QStringLiteral("Markdown File");
  QString pdfFileType = QStringLiteral("PDF File");
  // Spoken export.
  QString podcastTitle = QStringLiteral("Export as Podcast");
  QString podcastMessages = QStringLiteral("%1 messages");
  QString podcastAbout = QStringLiteral("About Podcast Mode");
  QString podcastAboutText = QStringLiteral(
      "Podcast mode converts your chat messages to speech using text-to-speech (TTS). Listen to the conversation as "
      "if it were a podcast!");
  QString podcastBullet1 = QStringLiteral("Each message is read aloud with speaker labels");
  QString podcastBullet2 = QStringLiteral("Adjust speed and voice in Settings > Voice Mode");
  QString podcastBullet3 = QStringLiteral("Export to audio file and share with others");
  QString podcastReady = QStringLiteral("Ready to play podcast");
  QString podcastPlay = QStringLiteral("Play Podcast");
  QString podcastStop = QStringLiteral("Stop Playback");
  QString podcastExport = QStringLiteral("Export Audio File");
  QString podcastExporting = QStringLiteral("Exporting...");
  QString podcastFootnote = QStringLiteral("Audio files are saved in WAV format");
  QString podcastFileReady = QStringLiteral("Audio file ready");
  QString podcastShare = QStringLiteral("Share");
  QString podcastProgress = QStringLiteral("%1 of %2 messages");
  QString podcastPreparing = QStringLiteral("Preparing export...");
  QString podcastStarting = QStringLiteral("Starting podcast...");
  QString podcastPlayingMessage = QStringLiteral("Playing message %1 of %2");
  QString podcastPlaybackComplete = QStringLiteral("Podcast playback complete");
  QString podcastComplete = QStringLiteral("Podcast complete");
  QString podcastExportComplete = QStringLiteral("Export complete!");
  QString podcastExported = QStringLiteral("Audio file exported successfully!");
  QString podcastExportFailed = QStringLiteral("Export failed: %1");
  QString podcastExportError = QStringLiteral("Export error: %1");
  QString podcastStopped = QStringLiteral("Stopped");
  QString podcastError = QStringLiteral("Error: %1");
  QString podcastFileMissing = QStringLiteral("File not found. Please export again.");
  // Code files.
  QString saveFiles = QStringLiteral("Save %1 file");
  QString saveFilesPlural = QStringLiteral("Save %1 files");
  QString saveFile = QStringLiteral("Save file");
  QString saveZip = QStringLiteral("Save as .zip");
  QString selectionTooLarge = QStringLiteral("Selection is too large to save (limit %1 MB).");
  QString tooLarge = QStringLiteral("Too large to export (limit %1 MB)");
  QString saveFailed = QStringLiteral("Failed to save: %1");
};

ExportTexts exportTexts();

}  // namespace corvelle::app
