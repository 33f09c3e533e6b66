/*
 * Fills the export texts from the catalogue and runs the settings page for exporting, importing,
 * backing up and restoring chats. The page is a list of rows that rebuild() makes from the current
 * language and backup settings. A click starts a coroutine that asks through the replaceable
 * functions in dialogs(), lets BackupManager or a converter do the work, and ends in notify(). A
 * cancelled dialog ends an action silently, while failures are reported with their reason.
 */
#include "export/ui/screen_settings_export.h"

#include "export/auto_backup.h"
#include "export/backup_manager.h"
#include "export/chat_pdf_export.h"
#include "export/markdown_export.h"
#include "export/ui/export_texts.h"
#include "l10n/localization.h"
#include "platform/atomic_file.h"
#include "platform/detach.h"
#include "telemetry/firebase_analytics_manager.h"
#include "widgets/desktop_surfaces.h"
#include "widgets/file_opener.h"
#include "widgets/navigator.h"
#include "widgets/settings_page.h"

#include <QApplication>
#include <QCheckBox>
#include <QDateTime>
#include <QDesktopServices>
#include <QDir>
#include <QEvent>
#include <QFile>
#include <QFileDialog>
#include <QInputDialog>
#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QUrl>
#include <QVBoxLayout>

namespace corvelle::app {

// A field with no line here stays an empty string and its label shows blank, so a new field in
// ExportTexts needs its line in this function too.
ExportTexts exportTexts() {
  const auto& l = AppLocalizations::current();
  // Texts with values keep %1/%2 in place of them; the screens fill them with arg().
  const QString a1 = QStringLiteral("%1");
  const QString a2 = QStringLiteral("%2");
  ExportTexts t;
  t.title = l.settingsTitleExport();
  t.exportChats = l.settingsExportChats();
  t.importChats = l.settingsImportChats();
  t.exportInfo = l.settingsExportInfo();
  t.exportWarning = l.settingsExportWarning();
  t.importTitle = l.settingsImportChatsTitle();
  t.importDescription = l.settingsImportChatsDescription();
  t.importAction = l.settingsImportChatsImport();
  t.importDone = l.settingsImportChatsSuccess();
  t.jsonDone = l.settingsExportChatsSuccess();
  // Borrowed from another dialog's catalogue entry, so rewording that entry changes the cancel
  // button here as well.
  t.cancel = l.modelDialogAddAssuranceCancel();
  t.exportMarkdown = l.exportChatsMarkdown();
  t.exportPdf = l.exportChatsPdf();
  t.backupSection = l.exportBackupSection();
  t.createBackup = l.exportCreateBackup();
  t.createBackupInfo = l.exportCreateBackupInfo();
  t.restoreBackup = l.exportRestoreBackup();
  t.restoreBackupInfo = l.exportRestoreBackupInfo();
  t.autoBackup = l.exportAutoBackup();
  t.frequencyRow = l.exportFrequencyRow(a1);
  t.frequencyInfo = l.exportFrequencyInfo();
  t.frequencyTitle = l.exportFrequencyTitle();
  t.daily = l.exportDaily();
  t.weekly = l.exportWeekly();
  t.monthly = l.exportMonthly();
  t.markdownDone = l.exportMarkdownDone();
  t.pdfDone = l.exportPdfDone();
  // The order of the two arguments fixes the meaning: callers fill the count first and the titles
  // second.
  t.pdfSkipped = l.exportPdfSkipped(a1, a2);
  t.pdfError = l.exportPdfError(a1);
  t.writeError = l.exportWriteError(a1);
  t.open = l.exportOpen();
  t.backupDone = l.exportBackupDone();
  t.backupError = l.exportBackupError(a1);
  t.restoreTitle = l.exportRestoreTitle();
  t.restoreQuestion = l.exportRestoreQuestion();
  t.restoreAction = l.exportRestoreAction();
  t.restoreDone = l.exportRestoreDone();
  t.restoreError = l.exportRestoreError(a1);
  t.restoreNoticeTitle = l.exportRestoreNoticeTitle();
  t.restoreLeftOut = l.exportRestoreLeftOut(a1);
  t.restoreMcpServers = l.exportRestoreMcpServers();
  t.restoreAddresses = l.exportRestoreAddresses();
  t.jsonFileType = l.exportJsonFileType();
  t.markdownFileType = l.exportMarkdownFileType();
  t.pdfFileType = l.exportPdfFileType();
  t.podcastTitle = l.exportPodcastTitle();
  t.podcastMessages = l.exportPodcastMessages(a1);
  t.podcastAbout = l.exportPodcastAbout();
  t.podcastAboutText = l.exportPodcastAboutText();
  t.podcastBullet1 = l.exportPodcastBullet1();
  t.podcastBullet2 = l.exportPodcastBullet2();
  t.podcastBullet3 = l.exportPodcastBullet3();
  t.podcastReady = l.exportPodcastReady();
  t.podcastPlay = l.exportPodcastPlay();
  t.podcastStop = l.exportPodcastStop();
  t.podcastExport = l.exportPodcastExport();
  t.podcastExporting = l.exportPodcastExporting();
  t.podcastFootnote = l.exportPodcastFootnote();
  t.podcastFileReady = l.exportPodcastFileReady();
  t.podcastShare = l.exportPodcastShare();
  t.podcastProgress = l.exportPodcastProgress(a1, a2);
  t.podcastPreparing = l.exportPodcastPreparing();
  t.podcastStarting = l.exportPodcastStarting();
  t.podcastPlayingMessage = l.exportPodcastPlayingMessage(a1, a2);
  t.podcastPlaybackComplete = l.exportPodcastPlaybackComplete();
  t.podcastComplete = l.exportPodcastComplete();
  t.podcastExportComplete = l.exportPodcastExportComplete();
  t.podcastExported = l.exportPodcastExported();
  t.podcastExportFailed = l.exportPodcastExportFailed(a1);
  t.podcastExportError = l.exportPodcastExportError(a1);
  t.podcastStopped = l.exportPodcastStopped();
  t.podcastError = l.exportPodcastError(a1);
  t.podcastFileMissing = l.exportPodcastFileMissing();
  t.podcastYouSaid = l.exportPodcastYouSaid();
  t.podcastAiSaid = l.exportPodcastAiSaid();
  t.saveFiles = l.exportSaveFiles(a1);
  // The catalogue receives the text "%1" here and not a number, so it cannot choose the plural
  // form itself. That is why there are two entries and the sheet chooses between them.
  t.saveFilesPlural = l.exportSaveFilesPlural(a1);
  t.saveFile = l.exportSaveFile();
  t.saveZip = l.exportSaveZip();
  t.selectionTooLarge = l.exportSelectionTooLarge(a1);
  t.tooLarge = l.exportTooLarge(a1);
  t.saveFailed = l.exportSaveFailed(a1);
  return t;
}

namespace {

// The dialogs the running app uses. Path functions answer an empty string when cancelled, confirm
// answers false and chooseFrequency answers 0, and the page's methods rely on these values.
ScreenSettingsExport::Dialogs defaultDialogs() {
  ScreenSettingsExport::Dialogs d;
  d.savePath = [](QWidget* parent, const QString& name, const QString& type, const QString& ext) {
    // The extension also goes into the filter: a type text T with "json" gives "T (*.json)".
    return QFileDialog::getSaveFileName(parent, QString(), QDir(QDir::homePath()).filePath(name),
                                        QStringLiteral("%1 (*.%2)").arg(type, ext));
  };
  d.openPath = [](QWidget* parent, const QString& type, const QString& ext) {
    return QFileDialog::getOpenFileName(parent, QString(), QDir::homePath(),
                                        QStringLiteral("%1 (*.%2)").arg(type, ext));
  };
  d.confirm = [](QWidget* parent, const QString& title, const QString& text, const QString& action) {
    // Starts with no standard buttons so that only the two added below appear. Closing the box
    // with Escape counts as the reject button, so it answers false.
    QMessageBox box(QMessageBox::Question, title, text, QMessageBox::NoButton, parent);
    QPushButton* yes = box.addButton(action, QMessageBox::AcceptRole);
    box.addButton(exportTexts().cancel, QMessageBox::RejectRole);
    box.exec();
    return box.clickedButton() == yes;
  };
  d.chooseFrequency = [](QWidget* parent, int current) {
    const ExportTexts t = exportTexts();
    const QStringList items = {t.daily, t.weekly, t.monthly};
    // Turns days into a list position: 1 gives 0 (daily), 30 gives 2 (monthly), and everything
    // else, 7 included, gives 1 (weekly).
    const int index = current == 1 ? 0 : current == 30 ? 2 : 1;
    bool ok = false;
    const QString chosen = QInputDialog::getItem(parent, t.frequencyTitle, t.frequencyTitle, items, index, false, &ok);
    if (!ok) return 0;
    // Maps the chosen label back to days: daily 1, monthly 30, otherwise 7. The comparison is on
    // translated text, so it must use the same snapshot as the list, and the three labels must
    // differ in every language.
    return chosen == t.daily ? 1 : chosen == t.monthly ? 30 : 7;
  };
  // Says so when nothing opens it, where the person is looking.
  d.openFile = [](const QString& path) { openFileOrSay(QApplication::activeWindow(), path); };
  d.inform = [](QWidget* parent, const QString& title, const QString& text) {
    QMessageBox::information(parent, title, text);
  };
  return d;
}

// One set for the whole process, made on first use and shared by all pages. It is returned by
// reference so that the test hooks below can replace it.
ScreenSettingsExport::Dialogs& dialogs() {
  static ScreenSettingsExport::Dialogs d = defaultDialogs();
  return d;
}

// Hour, minute and second carry no leading zeros: 09:04:07 becomes "9-4-7". The parts are joined
// with hyphens because a colon is not allowed in file names on every platform. Names from the same
// day do not sort by time, since "10" comes before "9" as text.
QString suggestedName(const QString& extension) {
  return QStringLiteral("corvelle-export-") +
         QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd-H-m-s")) + QLatin1Char('.') + extension;
}

// Label and description share one button, split by a line break, so the whole row is clickable.
// The object name stays the same in every language and so can be used to find the row.
QPushButton* row(QWidget* parent, const QString& name, const QString& label, const QString& description = {}) {
  auto* button = new QPushButton(description.isEmpty() ? label : label + QLatin1Char('\n') + description, parent);
  button->setObjectName(name);
  button->setFlat(true);
  button->setStyleSheet(QStringLiteral("text-align: left; padding: 10px;"));
  button->setCursor(Qt::PointingHandCursor);
  return button;
}

}  // namespace

// Replaces the set for every page until resetDialogs() is called. Of these functions only inform
// may be left empty, because the others are called without a check.
void ScreenSettingsExport::setDialogsForTesting(Dialogs d) { dialogs() = std::move(d); }
void ScreenSettingsExport::resetDialogs() { dialogs() = defaultDialogs(); }

ScreenSettingsExport::ScreenSettingsExport(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("screenSettingsExport"));
  _frame = new SettingsPageFrame(this, exportTexts().title);
  QWidget* body = _frame->showBody(1000);
  // rebuild() works on this layout without a null check, so the body must come with a QVBoxLayout
  // and the pointer has to be set before the call below.
  _list = qobject_cast<QVBoxLayout*>(body->layout());
  rebuild();
}

// Empties the list and fills it again from the stored settings, which spares the page from
// updating single rows. It runs at construction, on a language change and after a backup setting
// changes, so nothing outside may keep a pointer to a row.
void ScreenSettingsExport::rebuild() {
  // takeAt() hands over the layout item but not the widget in it, so each is disposed of
  // separately.
  while (QLayoutItem* item = _list->takeAt(0)) {
    if (QWidget* old = item->widget()) {
      old->hide();  // gone from the page now; deleted once its own click handler has returned
      old->deleteLater();
    }
    delete item;
  }
  QWidget* body = _list->parentWidget();
  const ExportTexts t = exportTexts();
  // The page is the context of each connection, and the old connections vanish with their deleted
  // buttons, so repeated rebuilds do not pile up handlers.
  auto add = [&](QPushButton* button, auto action) {
    connect(button, &QPushButton::clicked, this, action);
    _list->addWidget(button);
  };
  add(row(body, QStringLiteral("exportJson"), t.exportChats), [this] { platform::detach(exportJson(), "exportJson"); });
  add(row(body, QStringLiteral("exportMarkdown"), t.exportMarkdown),
      [this] { platform::detach(exportMarkdown(), "exportMarkdown"); });
  add(row(body, QStringLiteral("exportPdf"), t.exportPdf), [this] { platform::detach(exportPdf(), "exportPdf"); });
  add(row(body, QStringLiteral("importChats"), t.importChats),
      [this] { platform::detach(importChats(), "importChats"); });
  _list->addWidget(settingsHeading(t.backupSection, body));
  add(row(body, QStringLiteral("createBackup"), t.createBackup, t.createBackupInfo),
      [this] { platform::detach(createBackup(), "createBackup"); });
  add(row(body, QStringLiteral("restoreBackup"), t.restoreBackup, t.restoreBackupInfo),
      [this] { platform::detach(restoreBackup(), "restoreBackup"); });
  auto* autoBackup = new QCheckBox(t.autoBackup, body);
  autoBackup->setObjectName(QStringLiteral("autoBackup"));
  // Set before the signal is connected. The other way round, filling the box from the stored
  // setting would call setAutoBackup(), which rebuilds the page again from inside this rebuild.
  autoBackup->setChecked(BackupManager::isAutoBackupEnabled());
  connect(autoBackup, &QCheckBox::toggled, this, [this](bool on) { setAutoBackup(on); });
  _list->addWidget(autoBackup);
  // The frequency row exists only while automatic backup is on, and its label shows the stored
  // number of days.
  if (BackupManager::isAutoBackupEnabled())
    add(row(body, QStringLiteral("backupFrequency"), t.frequencyRow.arg(BackupManager::getAutoBackupFrequency()),
            t.frequencyInfo),
        [this] { chooseFrequency(); });
  _list->addWidget(settingsHelpText(t.exportInfo, body));
  auto* warning = settingsHelpText(t.exportWarning, body);
  warning->setStyleSheet(QStringLiteral("color: #C62828;"));
  _list->addWidget(warning);
  _list->addStretch(1);
}

void ScreenSettingsExport::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  // Qt sends this event when a translator is installed or removed. The title belongs to the frame
  // and not to the list, so rebuild() would not reach it.
  if (event->type() == QEvent::LanguageChange) {
    _frame->title()->setText(exportTexts().title);
    rebuild();
  }
}

// Keeps the text in _lastNotice even if no snack bar can be shown. A path adds the open action,
// and an empty one leaves a plain message.
void ScreenSettingsExport::notify(const QString& text, const QString& openPath) {
  _lastNotice = text;
  SnackBar bar;
  bar.text = text;
  if (!openPath.isEmpty()) {
    bar.actionLabel = exportTexts().open;
    bar.durationMs = 0;
    // Captures only the path, so the action still works after the page has closed. The open
    // function is looked up at the press, not when the notice is made.
    bar.action = [openPath] { dialogs().openFile(openPath); };
  }
  showSnackBarIfPossible(this, bar);
}

// A false answer means the failure has already been reported, so callers just return.
bool ScreenSettingsExport::writeExport(const QString& path, const QByteArray& bytes) {
  QString error;
  if (platform::writeFileAtomically(path, bytes, &error)) return true;
  notify(exportTexts().writeError.arg(error));
  return false;
}

// The shared end of the three exports. The parameters are taken by value so that the coroutine
// owns them for as long as it runs. The content is complete before the path is asked for, so it
// shows the chats as they were when the row was pressed.
QCoro::Task<> ScreenSettingsExport::saveExport(QByteArray bytes, QString extension, QString fileType,
                                               QString doneText) {
  const QString path = dialogs().savePath(this, suggestedName(extension), fileType, extension);
  if (path.isEmpty()) co_return;
  if (!writeExport(path, bytes)) co_return;
  // Markdown and PDF files get an open action in the notice, while a JSON export is only
  // confirmed.
  notify(doneText, extension == QStringLiteral("json") ? QString() : path);
}

QCoro::Task<> ScreenSettingsExport::exportJson() {
  const ExportTexts t = exportTexts();
  co_await saveExport(BackupManager::chatExportDocument(), QStringLiteral("json"), t.jsonFileType, t.jsonDone);
}

QCoro::Task<> ScreenSettingsExport::exportMarkdown() {
  const ExportTexts t = exportTexts();
  co_await saveExport(chatToMarkdown(BackupManager::storedChats()).toUtf8(), QStringLiteral("md"), t.markdownFileType,
                      t.markdownDone);
}

QCoro::Task<> ScreenSettingsExport::exportPdf() {
  const ExportTexts t = exportTexts();
  const ChatPdfResult result = chatToPdf(BackupManager::storedChats());
  // A failed conversion ends here, before the person is asked for a path that would not be used.
  if (!result.ok) {
    notify(t.pdfError.arg(result.error));
    co_return;
  }
  QString done = t.pdfDone;
  // With two chats skipped, titled A and B, the done text is followed by ". " and the skipped text
  // filled with 2 and "A; B". The titles go in last, so a percent sign in a title is not taken for
  // a placeholder.
  if (!result.skippedChats.isEmpty())
    done += QStringLiteral(". ") +
            t.pdfSkipped.arg(result.skippedChats.size()).arg(result.skippedChats.join(QStringLiteral("; ")));
  co_await saveExport(result.pdf, QStringLiteral("pdf"), t.pdfFileType, done);
}

QCoro::Task<> ScreenSettingsExport::importChats() {
  const ExportTexts t = exportTexts();
  // Asks before the file is chosen, since this question does not depend on it. restoreBackup()
  // does it the other way round.
  if (!dialogs().confirm(this, t.importTitle, t.importDescription, t.importAction)) co_return;
  const QString path = dialogs().openPath(this, t.jsonFileType, QStringLiteral("json"));
  if (path.isEmpty()) co_return;
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) {
    notify(t.writeError.arg(file.errorString()));
    co_return;
  }
  const ChatImportOutcome outcome = BackupManager::importChatExport(QString::fromUtf8(file.readAll()));
  // On failure the importer's own message is shown as it is, without a surrounding text.
  notify(outcome.ok ? t.importDone : outcome.message);
}

QCoro::Task<> ScreenSettingsExport::createBackup() {
  const ExportTexts t = exportTexts();
  QString error;
  // No save dialog appears here: BackupManager decides where the backup goes and answers with its
  // path, which the notice then offers to open.
  const auto path = BackupManager::createBackup(&error);
  if (!path) {
    notify(t.backupError.arg(error));
    co_return;
  }
  // Stored only after success, so a failed attempt leaves the time of the last good backup in
  // place.
  BackupManager::setLastBackupTime(QDateTime::currentDateTime());
  FirebaseAnalyticsManager::instance().logDataExported();
  notify(t.backupDone, *path);
}

QCoro::Task<> ScreenSettingsExport::restoreBackup() {
  const ExportTexts t = exportTexts();
  const QString path = dialogs().openPath(this, t.jsonFileType, QStringLiteral("json"));
  if (path.isEmpty()) co_return;
  // The last point at which the person can back out. After it the restore starts and this method
  // offers no cancel.
  if (!dialogs().confirm(this, t.restoreTitle, t.restoreQuestion, t.restoreAction)) co_return;
  QPointer<ScreenSettingsExport> self(this);
  auto restoring = BackupManager::restoreBackupAsync(path);
  const RestoreResult result = co_await std::move(restoring);
  // The page can be closed while the restore runs. Its result then goes unreported, because
  // notify() and the dialogs below need the page.
  if (!self) co_return;
  if (!result.ok) {
    notify(t.restoreError.arg(result.error));
    co_return;
  }
  notify(t.restoreDone);
  // What the file held but this machine keeps: the person decides whether to add it again.
  QStringList parts;
  // Each kind of left-out content adds one paragraph, and kinds with nothing to tell add none.
  // Left-out names and servers together give two paragraphs with a blank line between them.
  if (!result.leftOut.isEmpty()) parts << t.restoreLeftOut.arg(result.leftOut.join(QStringLiteral(", ")));
  if (!result.mcpServers.isEmpty())
    parts << t.restoreMcpServers + QLatin1Char('\n') + result.mcpServers.join(QLatin1Char('\n'));
  if (!result.addresses.isEmpty())
    parts << t.restoreAddresses + QLatin1Char('\n') + result.addresses.join(QLatin1Char('\n'));
  // Shown after the success notice because the default box blocks until it is closed. Nothing
  // appears when the whole file was taken over.
  if (!parts.isEmpty() && dialogs().inform)
    dialogs().inform(this, t.restoreNoticeTitle, parts.join(QStringLiteral("\n\n")));
}

void ScreenSettingsExport::setAutoBackup(bool on) {
  BackupManager::setAutoBackupEnabled(on);
  // Started after the setting is stored, so the service finds automatic backup already enabled.
  // Switching it off only changes the stored setting here.
  if (on) AutoBackup::instance().start();
  // Adds or removes the frequency row. This runs inside the checkbox's own signal, which is why
  // rebuild() deletes old widgets later and not at once.
  rebuild();
}

void ScreenSettingsExport::chooseFrequency() {
  const int days = dialogs().chooseFrequency(this, BackupManager::getAutoBackupFrequency());
  // Zero stands for a cancelled dialog and keeps the stored frequency.
  if (days <= 0) return;
  BackupManager::setAutoBackupFrequency(days);
  rebuild();
}

}  // namespace corvelle::app
