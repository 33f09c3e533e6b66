/*
 * Lets the person tick and rename code files, then writes the chosen ones to disk. The sheet keeps
 * parallel vectors of files, checkboxes, editors and names, where one index means the same file in
 * all of them. Each tick or edit runs refresh(), which derives the button and the size error from
 * selected(). exportCodeFiles() is the separate second step: it checks the cap, plans the bytes,
 * asks for a path, writes and reports.
 */
#include "export/ui/file_export_sheet.h"

#include "export/code_file_export.h"
#include "export/ui/export_texts.h"
#include "platform/atomic_file.h"
#include "telemetry/firebase_analytics_manager.h"
#include "widgets/desktop_surfaces.h"

#include <QCheckBox>
#include <QDir>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace corvelle::app {

namespace {
// Whole MiB for the messages only, with any remainder cut off. The size decision itself is left to
// exceedsExportCap().
constexpr int kCapMiB = int(kCodeExportCapBytes / (1024 * 1024));
}

FileExportSheet::FileExportSheet(std::vector<InferredFile> files, QWidget* parent)
    : QDialog(parent), _files(std::move(files)) {
  const ExportTexts t = exportTexts();
  setObjectName(QStringLiteral("fileExportSheet"));
  auto* layout = new QVBoxLayout(this);
  auto* title = new QLabel((_files.size() == 1 ? t.saveFiles : t.saveFilesPlural).arg(_files.size()), this);
  title->setObjectName(QStringLiteral("title"));
  title->setStyleSheet(QStringLiteral("font-size: 16px; font-weight: bold;"));
  layout->addWidget(title);
  for (size_t i = 0; i < _files.size(); ++i) {
    auto* row = new QHBoxLayout();
    auto* check = new QCheckBox(this);
    check->setChecked(true);
    auto* editor = new QLineEdit(_files[i].name, this);
    editor->setObjectName(QStringLiteral("name%1").arg(i));
    _checks.push_back(check);
    _editors.push_back(editor);
    // The starting name goes in as given. It passes through sanitizeFileName() only once the
    // person edits it.
    _names.push_back(_files[i].name);
    connect(check, &QCheckBox::toggled, this, [this] { refresh(); });
    // The index is captured by value because the loop variable is gone when the signal fires. The
    // cleaned name goes to _names while the editor keeps the typed text, so the cursor does not
    // jump. The last argument is the position counted from one: the first file passes 1.
    connect(editor, &QLineEdit::textChanged, this, [this, i](const QString& text) {
      _names[i] = sanitizeFileName(text, extensionForLanguage(_files[i].language), int(i) + 1);
      refresh();
    });
    row->addWidget(check);
    row->addWidget(editor, 1);
    layout->addLayout(row);
  }
  _error = new QLabel(t.selectionTooLarge.arg(kCapMiB), this);
  _error->setStyleSheet(QStringLiteral("color: #D32F2F;"));
  layout->addWidget(_error);
  _save = new QPushButton(this);
  _save->setObjectName(QStringLiteral("save"));
  _save->setDefault(true);
  connect(_save, &QPushButton::clicked, this, &QDialog::accept);
  layout->addWidget(_save);
  // Has to come last, since refresh() uses both _error and _save.
  refresh();
}

std::vector<InferredFile> FileExportSheet::selected() const {
  std::vector<InferredFile> out;
  for (size_t i = 0; i < _files.size(); ++i) {
    if (!_checks[i]->isChecked()) continue;
    InferredFile f = _files[i];
    f.name = _names[i];
    out.push_back(std::move(f));
  }
  return out;
}

void FileExportSheet::refresh() {
  const ExportTexts t = exportTexts();
  const auto chosen = selected();
  const bool tooLarge = exceedsExportCap(chosen);
  _error->setVisible(tooLarge);
  // With nothing ticked the single-file label shows too, but the button is then disabled. Two or
  // more ticked files switch it to the zip label.
  _save->setText(chosen.size() < 2 ? t.saveFile : t.saveZip);
  _save->setEnabled(!chosen.empty() && !tooLarge);
}

std::optional<std::vector<InferredFile>> FileExportSheet::show(QWidget* context, std::vector<InferredFile> files) {
  FileExportSheet sheet(std::move(files), context);
  // exec() blocks in its own event loop, and the choice is copied out before the sheet on the
  // stack is destroyed.
  if (sheet.exec() != QDialog::Accepted) return std::nullopt;
  return sheet.selected();
}

bool exportCodeFiles(QWidget* context, const std::vector<InferredFile>& files,
                     const std::function<QString(const QString&, const QString&)>& pickPath, QString* notice) {
  const ExportTexts t = exportTexts();
  auto say = [&](const QString& text) {
    if (notice) *notice = text;
    SnackBar bar;
    bar.text = text;
    bar.durationMs = 3000;
    showSnackBarIfPossible(context, bar);
  };
  // An empty list ends silently and leaves the caller's notice untouched, as does a cancelled path
  // below.
  if (files.empty()) return false;
  // The cap is checked again here because callers can pass files that never went through the
  // sheet.
  if (exceedsExportCap(files)) {
    say(t.tooLarge.arg(kCapMiB));
    return false;
  }
  QString error;
  const auto plan = planCodeExport(files, &error);
  if (!plan) {
    say(t.saveFailed.arg(error));
    return false;
  }
  const QString path =
      pickPath ? pickPath(plan->suggestedName, plan->type)
               : QFileDialog::getSaveFileName(context, QString(), QDir(QDir::homePath()).filePath(plan->suggestedName),
                                              QStringLiteral("%1 (*.%2)").arg(plan->type.toUpper(), plan->type));
  if (path.isEmpty()) return false;
  if (!platform::writeFileAtomically(path, plan->bytes, &error)) {
    say(t.saveFailed.arg(error));
    return false;
  }
  // Counted only after the write succeeded, so cancelled and failed saves are not logged.
  FirebaseAnalyticsManager::instance().logCodeExport(plan->fileCount);
  say(codeExportSavedNotice(*plan));
  return true;
}

}  // namespace corvelle::app
